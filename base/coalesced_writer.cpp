#include "base/coalesced_writer.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>

#include "base/uv/loop.h"
#include "base/uv/timer.h"

namespace qel::base {

namespace {

class LoopTimerImpl : public CoalescedWriter::ITimer {
public:
    explicit LoopTimerImpl(std::shared_ptr<uv::Loop> loop) : _loop(loop ? std::move(loop) : uv::Loop::GetDefault()) {}

    ~LoopTimerImpl() override {
        if (_timer && !_timer->Closing()) {
            _timer->Close();
        }
    }

    void Arm(CoalescedWriter::Clock::duration delay, std::function<void()> fire) override {
        if (!_timer || _timer->Closing()) {
            _timer = _loop->Resource<uv::Timer>();
            if (!_timer) {
                return;  // logged by the loop; the change waits for the next one or for Flush
            }
        }
        _timer->OnTimer(std::move(fire));
        // Rounded up: a timer that fires a little early would find the write not yet due.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
        _timer->Start(std::max(ms, std::chrono::milliseconds{0}));
    }

    void Disarm() override {
        if (_timer && !_timer->Closing()) {
            _timer->Stop();
        }
    }

private:
    std::shared_ptr<uv::Loop> _loop;
    std::shared_ptr<uv::Timer> _timer;
};

}  // namespace

std::unique_ptr<CoalescedWriter::ITimer> CoalescedWriter::LoopTimer(std::shared_ptr<uv::Loop> loop) {
    return std::make_unique<LoopTimerImpl>(std::move(loop));
}

CoalescedWriter::CoalescedWriter(std::function<bool()> write, Options options)
    : _write(std::move(write)),
      _what(std::move(options.what)),
      _spacing(options.spacing),
      _clock(std::move(options.clock)),
      _timer(options.timer ? std::move(options.timer) : LoopTimer()) {}

CoalescedWriter::~CoalescedWriter() {
    if (_timer) {
        _timer->Disarm();
    }
}

CoalescedWriter::Clock::time_point CoalescedWriter::_Now() const {
    return _clock ? _clock->Now() : Clock::now();
}

void CoalescedWriter::Changed() {
    _pending = true;
    if (_armed) {
        return;  // the write already due takes this change too
    }
    const Clock::time_point now = _Now();
    if (!_lastWrite || now - *_lastWrite >= _spacing) {
        _Write(now);
        return;
    }
    _ArmFor(*_lastWrite + _spacing, now);
}

bool CoalescedWriter::Flush() {
    if (_pending) {
        _Write(_Now());
    }
    return !_pending;
}

bool CoalescedWriter::_Write(Clock::time_point now) {
    if (_armed) {
        _timer->Disarm();
        _armed = false;
    }
    _lastWrite = now;
    _pending = false;
    if (_write()) {
        ++_writes;
        return true;
    }
    ++_failures;
    _pending = true;
    if (const size_t times = _failureLines.Add(now)) {
        LOG(ERROR) << "Could not write the " << _what << "; trying again in "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(_spacing).count() << " ms (" << times
                   << " failed writes since the last such line)";
    }
    _ArmFor(now + _spacing, now);
    return false;
}

void CoalescedWriter::_ArmFor(Clock::time_point due, Clock::time_point now) {
    if (!_timer) {
        return;
    }
    _armed = true;
    _timer->Arm(due - now, [this] { _OnTimer(); });
}

void CoalescedWriter::_OnTimer() {
    _armed = false;
    if (!_pending) {
        return;
    }
    const Clock::time_point now = _Now();
    if (_lastWrite && now - *_lastWrite < _spacing) {
        _ArmFor(*_lastWrite + _spacing, now);  // early (a clock that moved less than the timer)
        return;
    }
    _Write(now);
}

}  // namespace qel::base
