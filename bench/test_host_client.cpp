/*
 * Runs a host program as a child process and times HTTP requests against it. start spawns it with
 * its output going to a file, polls that file for the address line and keeps the port and path
 * prefix, which post puts into each request. post opens a new loopback connection per call and
 * reads until the declared length or the final chunk is there, because a keep-alive connection
 * need not close after the answer. The write end of the child's input pipe ties the two lifetimes
 * together: the destructor closes it, then waits for the child.
 */
#include "test_host_client.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

namespace kestrova::bench {
namespace {

// send may take only part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
// turns a closed connection into an error return; without it SIGPIPE would end the bench.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The search starts at the first line break, which skips the status line. Only the header's side
// is lowercased, so `name` must be given in lowercase. A missing header and an empty one both give
// "".
std::string header_value(std::string_view head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        const std::size_t end = head.find("\r\n", at);
        // The head is passed without its closing blank line, so the last header has no line break
        // after it and runs to the end.
        std::string_view line = head.substr(at, end == std::string_view::npos ? head.size() - at : end - at);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (!same) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        return std::string(value);
    }
    return {};
}

// A chunked body decoded into its bytes; false while it is not complete.
bool dechunk(std::string_view raw, std::string& out) {
    out.clear();
    std::size_t at = 0;
    // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3 and the next
    // size line at 3 + 5 + 2 = 10; there the size 0 and the line break after it finish the body.
    while (true) {
        const std::size_t eol = raw.find("\r\n", at);
        if (eol == std::string_view::npos) return false;
        const std::size_t size = std::strtoull(std::string(raw.substr(at, eol - at)).c_str(), nullptr, 16);
        at = eol + 2;
        if (size == 0) return raw.find("\r\n", at) != std::string_view::npos;
        if (raw.size() < at + size + 2) return false;
        out.append(raw.substr(at, size));
        at += size + 2;
    }
}

} // namespace

std::optional<TestHost> TestHost::start(const fs::path& executable, const fs::path& work) {
    // Everything under `work` is deleted, including the last run's host.out, so an old address
    // line cannot be taken for the new one.
    fs::remove_all(work);
    fs::create_directories(work / "config");
    fs::create_directories(work / "cache");
    const fs::path out = work / "host.out";
    int input[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, its input
    // would never reach end of file when the parent closes its own.
    if (::pipe2(input, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string exe = executable.string(), config = (work / "config").string(),
                      cache = (work / "cache").string();
    // These pointers refer to the strings above, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv{const_cast<char*>(exe.c_str()),    const_cast<char*>("--config-dir"),
                            const_cast<char*>(config.c_str()), const_cast<char*>("--cache-dir"),
                            const_cast<char*>(cache.c_str()),  nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        // posix_spawn returns the error number itself, so the message comes from that value and
        // not from errno.
        fmt::print(stderr, "cannot start {}: {}\n", exe, std::strerror(spawned));
        return std::nullopt;
    }
    // The host prints its address once it listens; its log lines may come first.
    static const std::regex address(R"(^http://127\.0\.0\.1:(\d+)(/[0-9a-f]+/)$)");
    // 3000 tries with 20 ms between them give the host about a minute. The file is read from its
    // start each time, and a half-written address does not match until its closing slash is there.
    for (int tries = 0; tries < 3000; ++tries) {
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, address)) return TestHost(pid, input[1], std::stoi(m[1]), m[2]);
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fmt::print(stderr, "the test host printed no address\n");
    ::close(input[1]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// The source is left with -1 in both fields, so its destructor neither closes the pipe nor waits
// for a child that now belongs to the new object.
TestHost::TestHost(TestHost&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::exchange(other.input_, -1)), port_(other.port_),
      prefix_(std::move(other.prefix_)) {}

TestHost::~TestHost() {
    // The pipe must be closed before the wait: the host runs until its input ends, so the other
    // order would block.
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::optional<HostAnswer> TestHost::post(const std::string& route, const std::string& json,
                                         std::string_view accept_encoding) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // What headless Chromium sends for the bridge's fetch (its encodings decide the host's answer).
    const std::string origin = fmt::format("http://127.0.0.1:{}", port_);
    const std::string request = fmt::format(
        "POST {0}{1} HTTP/1.1\r\nHost: 127.0.0.1:{2}\r\nConnection: keep-alive\r\nContent-Length: {3}\r\n"
        "Content-Type: application/json\r\nAccept: */*\r\nOrigin: {4}\r\nSec-Fetch-Site: same-origin\r\n"
        "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nReferer: {4}{0}w/main/\r\n"
        "Accept-Encoding: {5}\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n{6}",
        prefix_, route, port_, json.size(), origin, accept_encoding, json);
    // The clock starts after connect, so connection set-up is not part of last_byte_ms.
    const auto sent = std::chrono::steady_clock::now();
    if (!send_all(fd, request)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string raw;
    std::size_t head_end = std::string::npos, want = std::string::npos;
    bool chunked = false, complete = false;
    HostAnswer answer;
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        raw.append(buffer.data(), static_cast<std::size_t>(n));
        if (head_end == std::string::npos) {
            head_end = raw.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            const std::string_view head(raw.data(), head_end);
            answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
            answer.content_encoding = header_value(head, "content-encoding");
            chunked = header_value(head, "transfer-encoding") == "chunked";
            if (!chunked) {
                const std::string length = header_value(head, "content-length");
                // Without a length and without chunks `want` stays npos, the answer never counts
                // as complete, and post returns nullopt once the connection ends.
                want = length.empty() ? std::string::npos : std::strtoull(length.c_str(), nullptr, 10);
                if (want != std::string::npos) raw.reserve(head_end + 4 + want);
            }
        }
        // The view is built anew each round because append may have moved the bytes of `raw`.
        const std::string_view body = std::string_view(raw).substr(head_end + 4);
        // The cheap test of the ending comes first, since dechunk decodes from the start each
        // time. The same bytes can also occur inside a chunk, so dechunk has the last word.
        if (chunked ? raw.ends_with("0\r\n\r\n") && dechunk(body, answer.body)
                    : want != std::string::npos && body.size() >= want) {
            answer.last_byte_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
            if (!chunked) answer.body.assign(body.substr(0, want));
            complete = true;
            break;
        }
    }
    ::close(fd);
    if (!complete) return std::nullopt; // the connection ended before the answer's last byte
    return answer;
}

} // namespace kestrova::bench
