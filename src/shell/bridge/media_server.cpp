#include "shell/bridge/media_server.hpp"

#include "shell/bridge/routes.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <chrono>

namespace kestrova::shell {

std::string random_token_hex() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness for the media token");
    std::string hex;
    for (unsigned char b : bytes)
        hex += fmt::format("{:02x}", b);
    return hex;
}

MediaServer::MediaServer(const AppContext& context)
    : context_(context), server_(std::make_unique<httplib::Server>()) {}

MediaServer::~MediaServer() {
    if (server_) server_->stop();
}

Result<void> MediaServer::start() {
    token_ = random_token_hex();
    const std::string prefix = "/" + token_ + "/";
    server_->Get(".*", [prefix, &context = context_](const httplib::Request& req, httplib::Response& res) {
        if (!req.path.starts_with(prefix)) {
            res.status = 403;
            return res.set_content("forbidden", "text/plain");
        }
        // httplib has already decoded the path once; the rest is the file's absolute path.
        // httplib drops the body of a HEAD answer itself and reports its length.
        auto r =
            routes::serve_file(context, req.path.substr(prefix.size()), req.get_header_value("Range"), false);
        // The answer is already cut to the range; httplib must not cut it again.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = r.status;
        for (const auto& [k, v] : r.headers)
            res.set_header(k, v);
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(r.body), r.content_type);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return fail("Medienendpunkt konnte nicht gestartet werden");
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return {};
}

std::string MediaServer::origin() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}
std::string MediaServer::base() const {
    return fmt::format("{}/{}/", origin(), token_);
}

} // namespace kestrova::shell
