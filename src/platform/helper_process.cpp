#include "platform/helper_process.hpp"

#include "core/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrova::platform {

namespace {

// Only async-signal-safe calls between fork and exec: the parent has other threads.
[[noreturn]] void exec_child(const char* exe, char* const* argv, int out_fd, int null_fd,
                             const HelperLimits& limits, const int* inherited, size_t inherited_count) {
    ::setpgid(0, 0);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    // Moved above every target first, so a source that is itself 3 or 4 is not overwritten before use.
    const int base = 1024;
    for (size_t i = 0; i < inherited_count; ++i)
        if (::dup2(inherited[i], base + static_cast<int>(i)) < 0) ::_exit(126);
    for (size_t i = 0; i < inherited_count; ++i)
        if (::dup2(base + static_cast<int>(i), 3 + static_cast<int>(i)) < 0) ::_exit(126);
    ::close_range(3 + static_cast<unsigned>(inherited_count), ~0U, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (limits.file_size_bytes != 0) {
        const rlimit fsize{limits.file_size_bytes, limits.file_size_bytes};
        ::setrlimit(RLIMIT_FSIZE, &fsize);
    }
    const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds};
    ::setrlimit(RLIMIT_CPU, &cpu);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of shadow address space, so sanitized builds go without this limit.
    const rlimit as{limits.address_space_bytes, limits.address_space_bytes};
    ::setrlimit(RLIMIT_AS, &as);
#endif
    ::execv(exe, argv);
    ::_exit(127);
}

} // namespace

Result<HelperOutcome> run_helper(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args, const HelperLimits& limits,
                                 const std::vector<int>& inherited) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(fmt::format("Hilfsprozess konnte nicht gestartet werden: {}", std::strerror(errno)));
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd)
        return fail(fmt::format("Hilfsprozess konnte nicht gestartet werden: {}", std::strerror(errno)));
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(executable.c_str(), argv.data(), write_end.get(), null_fd.get(), limits, inherited.data(),
                   inherited.size());
    const int fork_errno = errno;
    // Only the child writes: the pipe reports its end once the child's copy is gone.
    write_end.reset();
    null_fd.reset();
    if (pid < 0) {
        return fail(fmt::format("Hilfsprozess konnte nicht gestartet werden: {}", std::strerror(fork_errno)));
    }
    // Set the group from this side too, so a kill right after the fork cannot miss it.
    ::setpgid(pid, pid);

    HelperOutcome outcome;
    const auto keep = [&](const char* data, ssize_t n) {
        const size_t room = kMaxHelperOutput - std::min(kMaxHelperOutput, outcome.output.size());
        outcome.output.append(data, std::min(room, static_cast<size_t>(n)));
    };
    char buffer[1024];
    bool pipe_open = true, exited = false;
    int status = 0;
    const auto deadline = started + limits.deadline;
    while (!exited) {
        rusage usage{};
        exited = ::wait4(pid, &status, WNOHANG, &usage) == pid;
        if (exited) outcome.peak_rss_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
        if (exited) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            outcome.kind = HelperOutcome::Kind::TimedOut;
            return outcome;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{pipe_open ? read_end.get() : -1, POLLIN, 0};
        // Short slices: the exit itself is noticed by waitpid, not by the pipe.
        if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 10))) > 0 && pipe_open) {
            const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
            if (n > 0)
                keep(buffer, n);
            else if (n == 0 || errno != EINTR)
                pipe_open = false;
        }
    }
    // The helper is gone; take what it left in the pipe without waiting for anyone else holding it.
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t n; pipe_open && (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
        keep(buffer, n);
    read_end.reset();
    if (WIFSIGNALED(status)) {
        outcome.kind = HelperOutcome::Kind::Signalled;
        outcome.signal = WTERMSIG(status);
    } else {
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return outcome;
}

} // namespace kestrova::platform
