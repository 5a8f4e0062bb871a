/*
 * Runs real shell commands through run_helper and checks what comes back: how the process ended,
 * its standard output and how the limits held. The tests rely on Linux features such as /proc and
 * memfd_create. A result that holds a value says only that an outcome was reported, so kind, exit
 * code or signal are looked at separately.
 */
#include "platform/helper_process.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

// A killed grandchild is reparented; where nobody reaps it, it lingers as a zombie, which is dead enough.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name in parentheses, as in "42 (sleep) Z 1", two places
    // after the closing bracket. Searching from the end copes with names that contain a bracket
    // themselves. A process that is gone leaves the line empty and gives false.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

Result<HelperOutcome> shell(const std::string& script, HelperLimits limits = {}) {
    return run_helper("/bin/sh", {"sh", "-c", script}, limits);
}

TEST(HelperProcess, OutcomesOfExitsSignalsAndDeadlines) {
    const struct {
        std::string script;
        HelperOutcome::Kind kind;
        int code_or_signal;
        std::string output;
    } cases[] = {
        {"printf done", HelperOutcome::Kind::Exited, 0, "done"},
        {"printf 'Datei defekt'; exit 3", HelperOutcome::Kind::Exited, 3, "Datei defekt"},
        {"echo noise >&2; exit 0", HelperOutcome::Kind::Exited, 0, ""},
        {"kill -SEGV $$", HelperOutcome::Kind::Signalled, SIGSEGV, ""},
        {"read line; printf \"[$line]\"", HelperOutcome::Kind::Exited, 0,
         "[]"}, // stdin is empty, never a terminal
    };
    for (const auto& k : cases) {
        const auto outcome = shell(k.script);
        ASSERT_TRUE(outcome) << k.script;
        EXPECT_EQ(outcome->kind, k.kind) << k.script;
        EXPECT_EQ(k.kind == HelperOutcome::Kind::Signalled ? outcome->signal : outcome->exit_code,
                  k.code_or_signal)
            << k.script;
        EXPECT_EQ(outcome->output, k.output) << k.script;
    }
    // A program that cannot be started is reported as an outcome with code 127, which shells use
    // for an unknown command, and not as an error.
    const auto missing = run_helper("/nonexistent/helper", {"helper"}, {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->exit_code, 127);
}

TEST(HelperProcess, OutputIsBounded) {
    const auto outcome = shell("head -c 100000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->output.size(), kMaxHelperOutput);
}

TEST(HelperProcess, DeadlineKillsTheWholeGroup) {
    const auto started = std::chrono::steady_clock::now();
    // The shell starts a grandchild and reports its pid; both must be gone after the deadline.
    const auto outcome = shell("sleep 30 & printf $!; wait", {.deadline = 400ms});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, HelperOutcome::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Output from before the deadline is still delivered. Empty output is turned into 0, which the
    // next check rejects; stoi would throw on it, and kill with pid 0 would address the test's own
    // process group.
    const pid_t grandchild = std::stoi(outcome->output.empty() ? "0" : outcome->output);
    ASSERT_GT(grandchild, 0);
    bool gone = false;
    // The kill may take effect a moment later, so this waits up to about one second, 100 times 10
    // ms.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0 || is_zombie(grandchild);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(HelperProcess, LimitsApplyInTheChild) {
    const auto outcome = shell("ulimit -t; ulimit -c", {.cpu_seconds = 7});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->output, "7\n0\n");
#if !defined(__SANITIZE_ADDRESS__)
    // The shell counts ulimit -v in units of 1024 bytes: 512 << 20 is 536870912, and divided by
    // 1024 that is 524288.
    const auto memory = shell("ulimit -v", {.address_space_bytes = uint64_t{512} << 20});
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->output, "524288\n");
#endif
}

TEST(HelperProcess, PassedDescriptorsArriveInOrderAndWritesAreBounded) {
    const int answer = ::memfd_create("answer", MFD_CLOEXEC);
    const int input = ::memfd_create("input", MFD_CLOEXEC);
    ASSERT_GE(answer, 0);
    ASSERT_GE(input, 0);
    ASSERT_EQ(::write(input, "model", 5), 5);
    // The listed descriptors become 3 and 4 in the child. Opening /proc/self/fd/4 starts reading
    // at the beginning, while the descriptor passed in stands after the five bytes written above.
    auto copied = run_helper("/bin/sh", {"sh", "-c", "cat /proc/self/fd/4 >&3"}, {}, {answer, input});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->exit_code, 0);
    char back[8] = {};
    EXPECT_EQ(::pread(answer, back, sizeof back, 0), 5);
    EXPECT_STREQ(back, "model");
    EXPECT_GT(copied->peak_rss_bytes, 0u);

    // A helper that writes past its answer's limit is stopped, not trusted.
    auto flood = run_helper("/bin/sh", {"sh", "-c", "head -c 100000 /dev/zero >&3"},
                            {.file_size_bytes = 4096}, {answer});
    ASSERT_TRUE(flood);
    EXPECT_FALSE(flood->kind == HelperOutcome::Kind::Exited && flood->exit_code == 0);
    struct stat st {};
    ASSERT_EQ(::fstat(answer, &st), 0);
    EXPECT_LE(st.st_size, 4096);
    ::close(answer);
    ::close(input);
}

} // namespace
} // namespace kestrova::platform
