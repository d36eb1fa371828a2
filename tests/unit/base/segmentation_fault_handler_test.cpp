// SIGSEGV: a sent one becomes the orderly shutdown on the loop thread, bounded by its time-out; a real
// fault ends the process with status 1 after its report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/uv/loop.h"
#include "base/segmentation_fault_handler.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"

namespace qel::test {
namespace {

using ::testing::ExitedWithCode;

TEST(SegmentationFaultHandlerTest, SentSignalReachesTheLoopOnce) {
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    auto loop = base::uv::Loop::Create();
    int calls = 0;
    auto handler = base::SegmentationFaultHandler::Install(loop, [&calls] { ++calls; });
    ASSERT_NE(handler, nullptr);

    ASSERT_EQ(kill(getpid(), SIGSEGV), 0);
    EXPECT_TRUE(RunUntil(*loop, [&calls] { return calls > 0; }));
    EXPECT_EQ(calls, 1);

    // A second handler cannot be installed while one is; removing it restores the previous action.
    EXPECT_EQ(base::SegmentationFaultHandler::Install(loop, [] {}), nullptr);
    handler.reset();
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    loop->CloseAll();
}

TEST(SegmentationFaultHandlerDeathTest, RealFaultReportsAndEndsWithStatusOne) {
    EXPECT_EXIT(
        {
            auto loop = base::uv::Loop::Create();
            auto handler = base::SegmentationFaultHandler::Install(loop, [] {});
            // A page that may not be touched: writing to it faults (SEGV_ACCERR, code 2).
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
        },
        ExitedWithCode(1), "Segmentation fault at address 0x[0-9a-f]+ \\(code 2\\), the process ends. Backtrace:");
}

TEST(SegmentationFaultHandlerDeathTest, ShutdownThatHangsEndsWithStatusOneAfterTheTimeout) {
    EXPECT_EXIT(base::ShutDownAfterSegmentationFault([] { std::this_thread::sleep_for(std::chrono::seconds{30}); },
                                                       std::chrono::milliseconds{100}),
                ExitedWithCode(1), "");
}

TEST(SegmentationFaultHandlerTest, ShutdownThatCompletesLeavesTheProcessRunning) {
    LogCapture log;
    int stops = 0;
    base::ShutDownAfterSegmentationFault([&stops] { ++stops; }, std::chrono::milliseconds{20});
    std::this_thread::sleep_for(std::chrono::milliseconds{200});  // the time-out has passed: still here

    EXPECT_EQ(stops, 1);
    EXPECT_EQ(log.Count("Caught segmentation fault, cleaning up before exit!", "INFO"), 1U);
    EXPECT_EQ(log.Count("Starting shutdown timeout, in case the shutdown gets stuck.", "INFO"), 1U);
    EXPECT_FALSE(log.Contains("Timeout for segmentation fault shutdown reached."));
}

}  // namespace
}  // namespace qel::test
