#pragma once

// The loopback media endpoint: WebKitGTK's media engine reads only http(s) and blob URLs, so videos are
// served from 127.0.0.1 on a random port behind a random 128-bit token, GET and HEAD only, with byte ranges
// and the same per-request file checks as /__file/.

#include "core/result.hpp"
#include "shell/app_context.hpp"

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kestrova::shell {

std::string random_token_hex(); // 128 bits

class MediaServer {
public:
    explicit MediaServer(const AppContext& context);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    Result<void> start();
    std::string origin() const; // http://127.0.0.1:PORT
    std::string base() const;   // origin + "/TOKEN/"; a file's URL is base + its percent-encoded path

private:
    const AppContext& context_;
    std::unique_ptr<httplib::Server> server_;
    std::jthread thread_;
    int port_ = 0;
    std::string token_;
};

} // namespace kestrova::shell
