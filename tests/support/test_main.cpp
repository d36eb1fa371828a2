// Main of every unit-test program: GoogleTest with the loggers kept quiet unless asked for.
#include <easylogging++.h>
#include <gmock/gmock.h>

#include <cstdlib>

#include "support/log_capture.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (std::getenv("QEL_TEST_LOG") == nullptr) {
        el::Configurations conf;
        conf.setToDefault();
        conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        el::Loggers::reconfigureAllLoggers(conf);
    }
    qel::test::LogCapture::InstallDispatch();
    return RUN_ALL_TESTS();
}
