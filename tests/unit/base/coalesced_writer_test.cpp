// The coalesced writer: a flood of changes reaches storage at once, then at most once per spacing,
// always with the state of the moment of the write; a waiting change is written when its time
// comes, at Flush, and again after a failed write; no timer runs while nothing waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/coalesced_writer.h"
#include "base/uv/loop.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using base::CoalescedWriter;

// The writer's one timer, fired by the test.
class ManualTimer : public CoalescedWriter::ITimer {
public:
    void Arm(CoalescedWriter::Clock::duration delay, std::function<void()> fire) override {
        armed = true;
        this->delay = delay;
        due = clock->Now() + delay;
        _fire = std::move(fire);
        ++arms;
    }
    void Disarm() override { armed = false; }
    void Fire() {
        ASSERT_TRUE(armed);
        armed = false;
        _fire();
    }

    explicit ManualTimer(std::shared_ptr<FakeSystemTime> clock) : clock(std::move(clock)) {}

    std::shared_ptr<FakeSystemTime> clock;
    bool armed = false;
    CoalescedWriter::Clock::duration delay{};
    CoalescedWriter::Clock::time_point due{};
    int arms = 0;

private:
    std::function<void()> _fire;
};

// The state a test changes and the storage the writer writes it to.
struct Store {
    std::string state;
    std::vector<std::pair<CoalescedWriter::Clock::time_point, std::string>> written;
    bool fail = false;
};

class CoalescedWriterTest : public ::testing::Test {
protected:
    CoalescedWriterTest() {
        auto owned = std::make_unique<ManualTimer>(clock);
        timer = owned.get();
        CoalescedWriter::Options options;
        options.what = "test file";
        options.clock = clock;
        options.timer = std::move(owned);
        writer = std::make_unique<CoalescedWriter>(
            [this] {
                if (store.fail) {
                    return false;
                }
                store.written.emplace_back(clock->Now(), store.state);
                return true;
            },
            std::move(options));
    }

    void Change(const std::string& state) {
        store.state = state;
        writer->Changed();
    }

    // Moves the clock on by `step`, firing the timer when it is due within it.
    void Pass(std::chrono::milliseconds step) {
        const auto end = clock->Now() + step;
        while (timer->armed && timer->due <= end) {
            clock->SetNow(timer->due);
            timer->Fire();
        }
        clock->SetNow(end);
    }

    std::shared_ptr<FakeSystemTime> clock = std::make_shared<FakeSystemTime>();
    ManualTimer* timer = nullptr;
    Store store;
    std::unique_ptr<CoalescedWriter> writer;
};

// A minute of changes every 10 ms: one write at once, then one every 5 s, each with the state of
// its moment; the last state is on storage 5 s after the last write, and nothing runs afterwards.
TEST_F(CoalescedWriterTest, AFloodIsWrittenAtOnceThenOncePerSpacingWithTheLatestState) {
    const auto start = clock->Now();
    int changes = 0;
    for (; changes < 6000; ++changes) {
        Change("state " + std::to_string(changes));
        if (changes == 0) {
            ASSERT_EQ(store.written.size(), 1U);  // at once
            EXPECT_FALSE(timer->armed);
        }
        Pass(10ms);
    }
    // 60 s of changes: the first at once, then at 5, 10, ... 60 s.
    EXPECT_LE(store.written.size(), 13U);
    EXPECT_GE(store.written.size(), 12U);
    for (size_t i = 1; i < store.written.size(); ++i) {
        EXPECT_GE(store.written[i].first - store.written[i - 1].first, 5s) << "write " << i;
    }
    // Each write took the state of its moment: the last change made before it (change i is made
    // at i * 10 ms; a write due at that very moment comes before it).
    for (const auto& [when, state] : store.written) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - start).count();
        const auto latest = ms == 0 ? 0 : (ms + 9) / 10 - 1;
        EXPECT_EQ(state, "state " + std::to_string(latest)) << "written at " << ms << " ms";
    }

    // The flood stops: the last state reaches storage when its time comes, then no timer runs.
    Pass(6s);
    EXPECT_EQ(store.written.back().second, "state 5999");
    EXPECT_FALSE(writer->Pending());
    EXPECT_FALSE(timer->armed);
    const size_t writes = store.written.size();
    Pass(60s);
    EXPECT_EQ(store.written.size(), writes);
}

TEST_F(CoalescedWriterTest, AChangeAfterAQuietSpellIsWrittenAtOnceAndFlushWritesWhatWaits) {
    Change("a");
    ASSERT_EQ(store.written.size(), 1U);
    Pass(5s);
    Change("b");  // 5 s after the last write: at once
    ASSERT_EQ(store.written.size(), 2U);
    EXPECT_EQ(store.written.back().second, "b");

    Pass(1s);
    Change("c");  // 1 s after: waits 4 s
    EXPECT_EQ(store.written.size(), 2U);
    EXPECT_TRUE(timer->armed);
    EXPECT_EQ(timer->delay, 4s);
    Change("d");
    EXPECT_EQ(timer->arms, 1);  // one timer for all that waits

    // A clean stop: what waits is written now.
    EXPECT_TRUE(writer->Flush());
    ASSERT_EQ(store.written.size(), 3U);
    EXPECT_EQ(store.written.back().second, "d");
    EXPECT_FALSE(timer->armed);
    // Nothing waits: nothing written.
    EXPECT_TRUE(writer->Flush());
    EXPECT_EQ(store.written.size(), 3U);
}

TEST_F(CoalescedWriterTest, AFailedWriteIsLoggedAndTriedAgainWithTheStateOfThen) {
    LogCapture log;
    store.fail = true;
    Change("a");
    EXPECT_EQ(writer->Failures(), 1U);
    EXPECT_TRUE(writer->Pending());
    ASSERT_TRUE(timer->armed);
    EXPECT_EQ(timer->delay, 5s);
    EXPECT_EQ(log.Count("Could not write the test file; trying again in 5000 ms (1 failed writes", "ERROR"), 1U);

    Change("b");
    Pass(5s);  // the retry fails too
    EXPECT_EQ(writer->Failures(), 2U);
    ASSERT_TRUE(timer->armed);

    store.fail = false;
    Change("c");
    Pass(5s);
    ASSERT_EQ(store.written.size(), 1U);
    EXPECT_EQ(store.written.back().second, "c");
    EXPECT_FALSE(writer->Pending());
    EXPECT_FALSE(timer->armed);
    // Two failures within 10 s: one line.
    EXPECT_EQ(log.Count("Could not write the test file", "ERROR"), 1U);
}

// With the loop's timer: the waiting change is written when the timer fires.
TEST(CoalescedWriterLoopTest, TheLoopsTimerWritesWhatWaits) {
    auto loop = base::uv::Loop::Create();
    std::vector<std::string> written;
    std::string state;
    {
        CoalescedWriter::Options options;
        options.what = "test file";
        options.spacing = 50ms;
        options.timer = CoalescedWriter::LoopTimer(loop);
        CoalescedWriter writer(
            [&] {
                written.push_back(state);
                return true;
            },
            std::move(options));
        state = "a";
        writer.Changed();
        state = "b";
        writer.Changed();
        state = "c";
        writer.Changed();
        EXPECT_EQ(written, std::vector<std::string>{"a"});
        EXPECT_TRUE(RunUntil(*loop, [&] { return written.size() == 2; }));
        EXPECT_EQ(written.back(), "c");
        EXPECT_FALSE(writer.Pending());
    }
    EXPECT_EQ(loop->CloseAll(), 0);
}

}  // namespace
}  // namespace qel::test
