#pragma once

// A double of the online tile service: HTTPS on 127.0.0.1 with a certificate for "localhost" signed by a CA
// made when the double starts. Answers are scripted (a queue, then a default tile); a held answer waits until
// the test releases it. Every request is logged. Also a plain loopback listener that only counts connections,
// to prove that nothing reached it.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::test {

// A 256 x 256 (or other) PNG, optionally padded to exactly `size` bytes with an ancillary chunk.
std::string make_png(unsigned width = 256, unsigned height = 256, std::size_t size = 0);

struct TileAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false; // no Content-Length
    bool hold = false;    // waits for release_held()
};

struct LoggedRequest {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
};

class TileDouble {
public:
    explicit TileDouble(const std::filesystem::path& folder);
    ~TileDouble();

    // "https://localhost:PORT/{z}/{x}/{y}.png"; with `host` another name for the same listener.
    std::string url_template(const std::string& host = "localhost") const;
    const std::filesystem::path& ca_file() const { return ca_file_; }

    void script(TileAnswer answer);
    void release_held();                     // lets the answers held now go
    std::size_t held() const;                // answers waiting right now
    bool wait_held(std::size_t count) const; // until that many wait (false after 20 s)
    bool wait_none_held() const;             // until the released answers have gone (false after 20 s)
    std::vector<LoggedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::filesystem::path ca_file_;
};

class CountingListener {
public:
    CountingListener();
    ~CountingListener();
    int port() const { return port_; }
    int connections() const;

private:
    int fd_ = -1;
    int port_ = 0;
    std::jthread thread_;
    mutable std::mutex mutex_;
    int connections_ = 0;
};

} // namespace kestrova::test
