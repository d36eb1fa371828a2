/*
 * Logs through the default Easylogging++ logger and one named "critical" while a LogCapture is
 * alive, then checks that the capture kept each line in order with its level and logger, can
 * search them, and can be emptied.
 */
#include "support/log_capture.h"

#include <easylogging++.h>
#include <gtest/gtest.h>

namespace qel::test {

TEST(LogCaptureTest, SeesEveryLevelOfBothLoggers) {
    LogCapture capture;
    LOG(ERROR) << "an error " << 7;
    LOG(DEBUG) << "a debug line";
    LOG(TRACE) << "a trace line";
    CLOG(WARNING, "critical") << "critical warning";

    ASSERT_EQ(capture.Lines().size(), 4u);
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{"an error 7"});
    EXPECT_TRUE(capture.Contains("a debug line", "DEBUG"));
    EXPECT_TRUE(capture.Contains("a trace line", "TRACE"));
    EXPECT_EQ(capture.Lines()[3].logger, "critical");
    EXPECT_EQ(capture.Count("line"), 2u);
    capture.Clear();
    EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace qel::test
