// The command lines a test program reads from stdin on its loop: each complete line is handed to
// the callback; at the end of input the watch stops, `onEnd` runs if given, and the program keeps
// running unless it stops itself there.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/uv/loop.h"
#include "base/uv/poll.h"

namespace qel::test {

class StdinLines {
public:
    StdinLines(const std::shared_ptr<base::uv::Loop>& loop, std::function<void(const std::string&)> onLine,
               std::function<void()> onEnd = nullptr)
        : _onLine(std::move(onLine)), _onEnd(std::move(onEnd)), _poll(loop->Resource<base::uv::Poll>(STDIN_FILENO)) {
        if (_poll) {
            _poll->OnPoll([this](int) { _Read(); });
            _poll->Start(base::uv::Poll::Readable);
        }
    }
    ~StdinLines() { Close(); }
    StdinLines(const StdinLines&) = delete;
    StdinLines& operator=(const StdinLines&) = delete;

    void Close() {
        if (_poll && !_poll->Closing()) {
            _poll->Close();
        }
    }

private:
    void _Read() {
        char buffer[1024];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (got <= 0) {
            _poll->Stop();
            if (_onEnd) {
                _onEnd();
            }
            return;
        }
        _pending.append(buffer, static_cast<size_t>(got));
        for (size_t end = _pending.find('\n'); end != std::string::npos; end = _pending.find('\n')) {
            const std::string line = _pending.substr(0, end);
            _pending.erase(0, end + 1);
            _onLine(line);
        }
    }

    std::function<void(const std::string&)> _onLine;
    std::function<void()> _onEnd;
    std::shared_ptr<base::uv::Poll> _poll;
    std::string _pending;
};

}  // namespace qel::test
