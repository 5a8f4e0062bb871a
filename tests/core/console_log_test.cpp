#include "core/console_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

// Benchmarks and tests read these lines as they stand: no time, logger name or level around the message.
TEST(ConsoleLog, WritesTheBareMessageLineByLine) {
    testing::internal::CaptureStdout();
    console_log::out().info("[perf] run: files={} rate={:.0f}/s", 3, 12.4);
    console_log::out().warn("{}", "braces {} stay");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[perf] run: files=3 rate=12/s\nbraces {} stay\n");

    testing::internal::CaptureStderr();
    console_log::err().error("Kestrova: {}", "kein Display");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kestrova: kein Display\n");
}

} // namespace
} // namespace kestrova
