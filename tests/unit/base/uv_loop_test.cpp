// The event-loop layer: loop, timer, idle, signal, async, closing rules and callback exceptions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/uv/async.h"
#include "base/uv/idle.h"
#include "base/uv/loop.h"
#include "base/uv/signal.h"
#include "base/uv/timer.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"

namespace qel::base::uv {
namespace {

using namespace std::chrono_literals;
using test::RunUntil;

// Counts handles on the loop at libuv's level, including those being closed, which stay listed
// until their close has completed. The lambda captures nothing, as uv_walk takes a plain C
// function, so the counter travels through the void pointer.
size_t OpenHandleCount(uv_loop_t* loop) {
    size_t count = 0;
    uv_walk(loop, [](uv_handle_t*, void* arg) { ++*static_cast<size_t*>(arg); }, &count);
    return count;
}

class UvLoopTest : public ::testing::Test {
protected:
    // Closes whatever a test left open, after its local pointers are gone; a result other than 0
    // means the loop could not be closed.
    void TearDown() override { EXPECT_EQ(loop->CloseAll(), 0); }

    std::shared_ptr<Loop> loop = Loop::Create();
};

TEST_F(UvLoopTest, RunEndsWhenNothingIsActive) {
    EXPECT_FALSE(loop->Alive());
    EXPECT_FALSE(loop->RunNoWait());
    loop->Run();  // returns at once

    auto timer = loop->Resource<Timer>();
    EXPECT_FALSE(loop->Alive());  // an idle handle does not keep the loop alive
    // No repeat period is given, so the timer fires once and is then inactive, which lets Run
    // return.
    ASSERT_EQ(timer->Start(1ms), 0);
    EXPECT_TRUE(loop->Alive());
    loop->Run();  // returns once the one-shot timer has fired
    EXPECT_FALSE(loop->Alive());
}

TEST_F(UvLoopTest, StopEndsRunFromACallback) {
    int fired = 0;
    auto timer = loop->Resource<Timer>();
    timer->OnTimer([&] {
        ++fired;
        loop->Stop();
    });
    // Due at once and then every millisecond: such a timer alone would keep Run going for ever, so
    // the return proves that Stop worked. Stop ends the run and leaves the timer active.
    ASSERT_EQ(timer->Start(0ms, 1ms), 0);
    loop->Run();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(timer->Active());
}

TEST_F(UvLoopTest, TimersFireInOrderOfTheirDueTime) {
    std::vector<std::string> order;
    std::vector<std::shared_ptr<Timer>> timers;
    // Started out of order on purpose (30, 0, 10 ms), so that firing in order of creation would
    // fail the test.
    for (auto [name, first] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
             {"late", 30ms}, {"now", 0ms}, {"soon", 10ms}}) {
        auto timer = loop->Resource<Timer>();
        // The name is copied into the lambda under the same name because a structured binding
        // cannot be captured directly in C++17.
        timer->OnTimer([&order, name = name] { order.push_back(name); });
        ASSERT_EQ(timer->Start(first), 0);
        timers.push_back(timer);
    }
    loop->Run();
    EXPECT_EQ(order, (std::vector<std::string>{"now", "soon", "late"}));
    for (auto& timer : timers) {
        EXPECT_FALSE(timer->Active());
    }
}

TEST_F(UvLoopTest, RepeatingTimerFiresUntilStopped) {
    int fired = 0;
    auto timer = loop->Resource<Timer>();
    timer->OnTimer([&] {
        if (++fired == 3) {
            EXPECT_EQ(timer->Stop(), 0);
        }
    });
    ASSERT_EQ(timer->Start(0ms, 1ms), 0);
    loop->Run();  // ends only because the timer stopped itself
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer->Active());
    // A timer that is not running reports zero, not the time left from its last start.
    EXPECT_EQ(timer->DueIn(), 0ms);
}

TEST_F(UvLoopTest, AgainRestartsWithTheRepeatPeriod) {
    auto timer = loop->Resource<Timer>();
    // Again needs an earlier Start, as there is no timeout to begin anew.
    EXPECT_EQ(timer->Again(), UV_EINVAL);  // never started

    int fired = 0;
    timer->OnTimer([&] {
        ++fired;
        // Needed since the repeat period set below turns the one-shot into a repeating timer.
        timer->Stop();
    });
    ASSERT_EQ(timer->Start(1h), 0);
    // A bound below the full hour leaves room for the time that passes between the two calls.
    EXPECT_GT(timer->DueIn(), 59min);
    // Setting the period does not move the timeout already pending; Again does that.
    timer->SetRepeat(1ms);
    ASSERT_EQ(timer->Again(), 0);  // now due after the repeat period instead of an hour
    EXPECT_LE(timer->DueIn(), 1ms);
    ASSERT_TRUE(RunUntil(*loop, [&] { return fired == 1; }));
    EXPECT_FALSE(timer->Active());
}

TEST_F(UvLoopTest, RestartReplacesThePendingTimeout) {
    int fired = 0;
    auto timer = loop->Resource<Timer>();
    timer->OnTimer([&] { ++fired; });
    ASSERT_EQ(timer->Start(1h), 0);
    // A handle holds one timeout. If the hour were kept beside the new one, Run would not return
    // until it was over.
    ASSERT_EQ(timer->Start(0ms), 0);
    loop->Run();
    EXPECT_EQ(fired, 1);
}

TEST_F(UvLoopTest, NegativeDurationsAreRefused) {
    auto timer = loop->Resource<Timer>();
    // libuv takes unsigned milliseconds, where -1 would become an enormous wait, so both the first
    // delay and the repeat period are checked beforehand.
    EXPECT_EQ(timer->Start(-1ms), UV_EINVAL);
    EXPECT_EQ(timer->Start(1ms, -1ms), UV_EINVAL);
    EXPECT_FALSE(timer->Active());
}

TEST_F(UvLoopTest, CloseIsIdempotentAndCallsOnCloseOnce) {
    int closed = 0;
    int fired = 0;
    auto timer = loop->Resource<Timer>();
    timer->OnTimer([&] { ++fired; });
    timer->OnClose([&] { ++closed; });
    ASSERT_EQ(timer->Start(0ms, 1ms), 0);
    EXPECT_FALSE(timer->Closing());

    timer->Close();
    timer->Close();
    EXPECT_TRUE(timer->Closing());
    // The handle is inactive from the call to Close on, though OnClose comes later from the loop;
    // fired stays 0 below although the timer was already due.
    EXPECT_FALSE(timer->Active());
    EXPECT_EQ(closed, 0);  // only from libuv's close callback
    // After Close a new start is an error, but a stop is harmless and returns 0, so clean-up code
    // need not ask first.
    EXPECT_EQ(timer->Start(0ms), UV_EINVAL);
    EXPECT_EQ(timer->Stop(), 0);

    loop->Run();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer->Closing());
    // A further Close after the close has completed must neither reach libuv again nor repeat the
    // callback.
    timer->Close();
    loop->Run();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(OpenHandleCount(loop->Raw()), 0u);
}

TEST_F(UvLoopTest, DroppingTheLastPointerOfAnIdleHandleClosesIt) {
    bool closeCalled = false;
    auto timer = loop->Resource<Timer>();
    timer->OnClose([&] { closeCalled = true; });
    ASSERT_EQ(timer->Start(1h), 0);
    // The stop matters: a timer still running would be kept alive by the layer, as the next test
    // shows, and the weak pointer would not expire.
    ASSERT_EQ(timer->Stop(), 0);
    std::weak_ptr<Timer> weak = timer;
    timer.reset();
    // The Timer object is gone at once while libuv still lists its handle, so the memory of the
    // libuv handle must outlive the object until the loop has finished the close.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(OpenHandleCount(loop->Raw()), 1u);  // closing
    loop->Run();
    EXPECT_EQ(OpenHandleCount(loop->Raw()), 0u);
    EXPECT_FALSE(closeCalled);  // the object was gone before the close completed
}

TEST_F(UvLoopTest, LayerKeepsARunningHandleAliveUntilItStops) {
    int fired = 0;
    auto timer = loop->Resource<Timer>();
    timer->OnTimer([&] { ++fired; });
    ASSERT_EQ(timer->Start(1ms), 0);
    std::weak_ptr<Timer> weak = timer;
    timer.reset();
    // The layer holds a reference of its own while the timer runs, so fire-and-forget timers work
    // without a stored pointer.
    EXPECT_FALSE(weak.expired());
    loop->Run();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(weak.expired());  // released after the one-shot, then closed
    // Losing the last reference starts a close, which the loop may still have to finish in another
    // run.
    loop->Run();
    EXPECT_EQ(OpenHandleCount(loop->Raw()), 0u);
}

TEST_F(UvLoopTest, ClosedHandleLivesUntilItsCloseCallback) {
    int fired = 0;
    int closed = 0;
    auto timer = loop->Resource<Timer>();
    timer->OnTimer([&] { ++fired; });
    timer->OnClose([&] { ++closed; });
    ASSERT_EQ(timer->Start(0ms, 1ms), 0);
    timer->Close();
    std::weak_ptr<Timer> weak = timer;
    timer.reset();
    // Unlike a stopped handle that is merely dropped, one closed explicitly is kept until its
    // close callback, so OnClose still runs.
    EXPECT_FALSE(weak.expired());
    loop->Run();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(fired, 0);
}

TEST_F(UvLoopTest, HandleMayCloseAndReplaceItselfInsideItsCallback) {
    int fired = 0;
    int closed = 0;
    std::weak_ptr<Timer> weak;
    {
        auto timer = loop->Resource<Timer>();
        Timer* raw = timer.get();
        // The raw pointer avoids a cycle in which the timer owns a callback that owns the timer.
        timer->OnTimer([&, raw] {
            ++fired;
            raw->OnTimer(nullptr);  // destroys the running callback's original
            // Still reads the captured pointer after the callback was replaced, so the layer has
            // to keep the running function alive until it returns.
            raw->Close();
        });
        timer->OnClose([&] { ++closed; });
        ASSERT_EQ(timer->Start(0ms, 1ms), 0);
        // The local pointer ends with this block, leaving just the layer's own reference while the
        // timer runs.
        weak = timer;
    }
    loop->Run();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(weak.expired());
}

TEST_F(UvLoopTest, ExceptionsInCallbacksAreLoggedAndTheLoopGoesOn) {
    test::LogCapture log;
    int fired = 0;
    auto throwing = loop->Resource<Timer>();
    throwing->OnTimer([&] {
        ++fired;
        // The timer goes through three firings: a standard exception is logged with its text, a
        // thrown int as "unknown exception", and the third firing closes the handle. That it is
        // reached shows that a throw stops neither the loop nor the repetition.
        if (fired == 1) {
            throw std::runtime_error("boom");
        }
        if (fired == 2) {
            throw 42;
        }
        throwing->Close();
    });
    // Close callbacks are guarded in the same way, hence the third log entry.
    throwing->OnClose([] { throw std::logic_error("closing failed"); });
    ASSERT_EQ(throwing->Start(0ms, 1ms), 0);
    loop->Run();

    EXPECT_EQ(fired, 3);
    EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{
                                         "Exception in event loop callback: boom",
                                         "Exception in event loop callback: unknown exception",
                                         "Exception in event loop callback: closing failed",
                                     }));
}

TEST_F(UvLoopTest, IdleRunsOncePerIterationUntilStopped) {
    int runs = 0;
    auto idle = loop->Resource<Idle>();
    idle->OnIdle([&] {
        if (++runs == 5) {
            idle->Stop();
        }
    });
    ASSERT_EQ(idle->Start(), 0);
    EXPECT_TRUE(idle->Active());
    // An active idle handle keeps the loop from blocking, and each RunNoWait is one iteration, so
    // the count grows by one a turn. Run then makes the remaining two, the fourth and the fifth.
    for (int i = 1; i <= 3; ++i) {
        loop->RunNoWait();
        EXPECT_EQ(runs, i);
    }
    loop->Run();
    EXPECT_EQ(runs, 5);
    EXPECT_FALSE(idle->Active());
}

TEST_F(UvLoopTest, AsyncFromAnotherThreadWakesTheLoop) {
    constexpr int kItems = 200;
    std::mutex mutex;
    std::deque<int> queue;
    std::vector<int> received;
    std::atomic<int> sendFailures{0};

    auto async = loop->Resource<Async>();
    async->OnAsync([&] {
        // Sends may be merged, so every wake-up drains the whole queue.
        std::lock_guard<std::mutex> lock(mutex);
        while (!queue.empty()) {
            received.push_back(queue.front());
            queue.pop_front();
        }
        if (received.size() == kItems) {
            async->Close();
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The item is queued before the send, so the wake-up that follows finds it; the
                // other way round, the loop could drain the queue too early and miss the last
                // item.
                queue.push_back(i);
            }
            if (async->Send() != 0) {
                ++sendFailures;
            }
        }
    });
    loop->Run();  // only the async handle keeps it alive; it ends once the handle is closed
    // The callback refers to locals shared with the producer, so the thread must be finished
    // before the results are checked and the locals go away.
    producer.join();

    ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
        // Merged wake-ups may change how many items one callback takes, but not their order.
        EXPECT_EQ(received[i], i);
    }
    EXPECT_EQ(sendFailures, 0);
    EXPECT_EQ(async->Send(), UV_EINVAL);
}

TEST_F(UvLoopTest, DroppingAnAsyncClosesIt) {
    int woken = 0;
    auto async = loop->Resource<Async>();
    async->OnAsync([&] { ++woken; });
    ASSERT_EQ(async->Send(), 0);
    // An async handle is active from its creation, yet dropping it closes it, unlike a running
    // timer; if the layer kept it, the loop would never end. The send already made is discarded
    // with it.
    async.reset();
    loop->Run();  // nothing keeps the loop alive any more
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(OpenHandleCount(loop->Raw()), 0u);
}

TEST_F(UvLoopTest, SignalsArriveAsLoopEvents) {
    std::vector<int> repeated;
    auto usr2 = loop->Resource<Signal>();
    usr2->OnSignal([&](int signum) { repeated.push_back(signum); });
    // Both handlers must be in place before the raises below, as the default action of these
    // signals ends the process.
    ASSERT_EQ(usr2->Start(SIGUSR2), 0);

    std::vector<int> once;
    auto usr1 = loop->Resource<Signal>();
    usr1->OnSignal([&](int signum) { once.push_back(signum); });
    ASSERT_EQ(usr1->OneShot(SIGUSR1), 0);

    raise(SIGUSR2);
    raise(SIGUSR1);
    ASSERT_TRUE(RunUntil(*loop, [&] { return repeated.size() == 1 && once.size() == 1; }));
    // SIGUSR1 is not raised again: its one-shot has stopped, which gives the signal back its
    // default action.
    raise(SIGUSR2);
    ASSERT_TRUE(RunUntil(*loop, [&] { return repeated.size() == 2; }));

    EXPECT_EQ(repeated, (std::vector<int>{SIGUSR2, SIGUSR2}));
    EXPECT_EQ(once, (std::vector<int>{SIGUSR1}));
    EXPECT_FALSE(usr1->Active());
    EXPECT_TRUE(usr2->Active());
    EXPECT_EQ(usr2->Stop(), 0);
    EXPECT_FALSE(usr2->Active());
    // There is no signal 0 to watch, so the number is refused.
    EXPECT_EQ(usr2->Start(0), UV_EINVAL);
}

TEST_F(UvLoopTest, CloseAllClosesEveryHandleAndTheLoopCanBeUsedAgain) {
    int closed = 0;
    auto repeating = loop->Resource<Timer>();
    repeating->Start(1ms, 1ms);
    auto idle = loop->Resource<Idle>();
    idle->Start();
    auto signal = loop->Resource<Signal>();
    signal->Start(SIGUSR2);
    auto async = loop->Resource<Async>();
    auto stopped = loop->Resource<Timer>();
    auto alreadyClosing = loop->Resource<Timer>();
    // One handle is already on its way out, to check that CloseAll waits for it and does not close
    // it twice.
    alreadyClosing->Close();
    for (auto* handle : std::vector<Handle*>{repeating.get(), idle.get(), signal.get(), async.get(),
                                             stopped.get(), alreadyClosing.get()}) {
        // Set on the closing handle as well: its callback comes from the loop, which has not run
        // yet, so it still counts.
        handle->OnClose([&] { ++closed; });
    }
    // A handle whose pointer was dropped while running.
    loop->Resource<Timer>()->Start(1h);

    EXPECT_EQ(loop->CloseAll(), 0);
    // Six handles have the callback; the seventh, dropped while running, has none, but CloseAll
    // could not return 0 if it were still open.
    EXPECT_EQ(closed, 6);
    EXPECT_TRUE(repeating->Closing());
    EXPECT_FALSE(loop->Alive());
    EXPECT_EQ(loop->CloseAll(), 0);  // nothing left to do

    // Using the loop again reopens it.
    int fired = 0;
    auto timer = loop->Resource<Timer>();
    timer->OnTimer([&] { ++fired; });
    ASSERT_EQ(timer->Start(0ms), 0);
    loop->Run();
    EXPECT_EQ(fired, 1);
}

TEST_F(UvLoopTest, CloseAllFollowsHandlesCreatedByCloseCallbacks) {
    std::shared_ptr<Timer> late;
    auto timer = loop->Resource<Timer>();
    timer->OnClose([&] {
        // This handle comes into being while CloseAll is at work, so a single pass over the open
        // handles would miss it, and its hour-long timer would hold up the loop. CloseAll has to
        // look again until none is left.
        late = loop->Resource<Timer>();
        late->Start(1h);
    });
    EXPECT_EQ(loop->CloseAll(), 0);
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(late->Closing());
}

TEST_F(UvLoopTest, CloseAllReportsHandlesOutsideTheLayer) {
    test::LogCapture log;
    uv_timer_t foreign;
    // Initialised directly through libuv, so the layer does not own it and leaves it open; libuv
    // then refuses to close the loop with UV_EBUSY.
    ASSERT_EQ(uv_timer_init(loop->Raw(), &foreign), 0);

    EXPECT_EQ(loop->CloseAll(), UV_EBUSY);
    EXPECT_TRUE(log.Contains("1 handle(s) of other code still open: timer", "WARNING"));
    EXPECT_TRUE(log.Contains("Cannot close the event loop: ", "ERROR"));

    // The owner closes the handle itself. It lives on this stack, so the CloseAll that follows
    // must also finish this close before the test returns; it shows as well that a refused
    // CloseAll can be repeated.
    uv_close(reinterpret_cast<uv_handle_t*>(&foreign), nullptr);
    EXPECT_EQ(loop->CloseAll(), 0);
}

TEST_F(UvLoopTest, ForkedChildCanKeepUsingTheLoop) {
    auto timer = loop->Resource<Timer>();
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int fired = 0;
        timer->OnTimer([&] { ++fired; });
        // Comes before any other use of the loop in the child, because the descriptors the loop
        // waits on are shared with the parent until libuv recreates them.
        int rc = loop->Fork();
        timer->Start(0ms);
        loop->Run();
        // The child's checks would not be seen by the parent's test run, so the result travels as
        // the exit code. _exit skips the fixture's clean-up and the exit handlers, which belong to
        // the parent.
        _exit(rc == 0 && fired == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Does without the fixture, as the default loop is shared by the whole process and is not created
// afresh for a test.
TEST(UvDefaultLoopTest, IsOneObjectOverLibuvsDefaultLoop) {
    auto loop = Loop::GetDefault();
    EXPECT_EQ(loop, Loop::GetDefault());
    EXPECT_EQ(loop->Raw(), uv_default_loop());

    // The second round works on a loop that the first has closed, so it passes only if asking for
    // a new handle reopens the default loop.
    for (int round = 0; round < 2; ++round) {
        int fired = 0;
        auto timer = loop->Resource<Timer>();
        timer->OnTimer([&] { ++fired; });
        ASSERT_EQ(timer->Start(0ms, 1ms), 0);
        ASSERT_TRUE(RunUntil(*loop, [&] { return fired == 2; }));
        EXPECT_EQ(loop->CloseAll(), 0);
        EXPECT_TRUE(timer->Closing());
        EXPECT_EQ(loop->Raw(), uv_default_loop());  // reopened in place
    }
    EXPECT_EQ(loop->CloseAll(), 0);
}

}  // namespace
}  // namespace qel::base::uv
