#pragma once

// The test host as a bench talks to it: started as a child process, asked over loopback HTTP with the
// headers headless Chromium sends for the page's commands, each answer read to its last byte.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::bench {

struct HostAnswer {
    int status = 0;
    std::string content_encoding; // "" when the body came as it is
    std::string body;             // as it came over the wire (no decoding)
    double last_byte_ms = 0;      // from sending the request to the answer's last byte
};

class TestHost {
public:
    // Starts the host with fresh profile folders under `work`; nullopt (and a message) when it does not
    // print its address.
    static std::optional<TestHost> start(const std::filesystem::path& executable,
                                         const std::filesystem::path& work);
    TestHost(TestHost&&) noexcept;
    TestHost& operator=(TestHost&&) = delete;
    ~TestHost();

    // POST BASE/<route> with a JSON body, as the page's bridge sends it; the answer read to its last byte,
    // nullopt when the connection fails or ends before it.
    // The set-up steps ask for "identity" to read their small answers without a decoder.
    std::optional<HostAnswer> post(const std::string& route, const std::string& json,
                                   std::string_view accept_encoding = kPageEncodings) const;
    static constexpr std::string_view kPageEncodings = "gzip, deflate, br, zstd";

private:
    TestHost(pid_t pid, int input, int port, std::string prefix)
        : pid_(pid), input_(input), port_(port), prefix_(std::move(prefix)) {}
    pid_t pid_ = -1;
    int input_ = -1; // the host's standard input: closing it stops the host
    int port_ = 0;
    std::string prefix_; // "/TOKEN/"
};

} // namespace kestrova::bench
