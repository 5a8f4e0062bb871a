/*
 * Drives the shared HTTP engine against a scripted server on the loopback address and checks both
 * the replies and what the server received. A test sets up the server, scripts a reply for a path
 * where needed, sends a request through perform or start, and then compares status, error kind or
 * recorded requests. Where a reply is held back, release lets it go on. Listener takes the place
 * of a proxy that must not be contacted.
 */
#include "llm_double.hpp"
#include "platform/http/transfer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

namespace kestrova::http {
namespace {

using namespace std::chrono_literals;
using test::LlmDouble;
using test::ScriptedReply;

// A listening socket on 127.0.0.1 that never accepts: records whether anything tried to connect.
class Listener {
public:
    // Port 0 lets the system pick a free port, and getsockname then tells which one it was; a
    // fixed number could collide with other programs.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // A listening socket becomes readable once a connection is waiting to be accepted. The timeout
    // of 0 makes this a look at the present state without waiting.
    bool connection_pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on which nothing listens.
int closed_port() {
    // The listener closes its socket on return, so a port that was just in its hands is left
    // without anyone listening.
    Listener l;
    return l.port();
}

Request get(std::string url, Options options = {}) {
    options.protocols = "http";
    return Request{.method = "GET", .url = std::move(url), .options = std::move(options)};
}

TEST(HttpTransfer, PlainRequestCarriesNoIdentifyingOrProxyHeaders) {
    LlmDouble server;
    Request post{.method = "POST",
                 .url = server.origin() + "/v1/chat/completions",
                 .body = std::string(200000, 'x'), // large enough that curl would otherwise ask 100-continue
                 .content_type = "application/json",
                 .options = {.protocols = "http"}};
    auto r = Engine::shared().perform(post);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& q = requests[0];
    EXPECT_EQ(q.target, "/v1/chat/completions");
    EXPECT_EQ(q.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.body.size(), 200000u);
    for (const char* name :
         {"User-Agent", "Authorization", "Expect", "Proxy-Connection", "Proxy-Authorization"})
        EXPECT_FALSE(q.has_header(name)) << name;
}

TEST(HttpTransfer, EnvironmentProxiesAreIgnored) {
    LlmDouble server;
    Listener proxy;
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    // The no_proxy variables are cleared as well, because an entry for the loopback address would
    // keep the proxy out of use and let the test pass without showing anything.
    for (const char* n : names)
        ::setenv(n, proxy_url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto r = Engine::shared().perform(get(server.origin() + "/v1/models"));
    for (const char* n : names)
        ::unsetenv(n);
    // The variables are removed before this check, since a failed ASSERT returns at once and would
    // leave them set for later tests.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(server.count("/v1/models"), 1u);
    // The kernel completes connections to a listening socket without accept, so an attempt to use
    // the proxy would be waiting here.
    EXPECT_FALSE(proxy.connection_pending());
}

TEST(HttpTransfer, RepliesAndFailuresKeepTheirKind) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        Options options;
        std::optional<long> status;    // success with this status
        std::optional<ErrorKind> kind; // or this failure
        const char* text = "";         // part of the failure's text
    };
    // A 302 or 500 is a successful transfer; timeouts, resets and oversized bodies are errors. The
    // head-only case has 20 s but is done with status 200 once the head is there; waiting for its
    // stalled body would end in a timeout instead.
    const std::vector<Case> cases = {
        {"redirect handed back", {.status = 302, .body = "{}", .location = "/elsewhere"}, {}, 302},
        {"server error handed back", {.status = 500, .body = "{\"a\":1}"}, {}, 500},
        {"head never comes",
         {.hold_head = true},
         {.total_timeout = 300ms},
         {},
         ErrorKind::Timeout,
         "timed out"},
        {"body stalls",
         {.body = std::string(4000, 'b'), .stall_body = true},
         {.total_timeout = 300ms},
         {},
         ErrorKind::Timeout,
         "timed out"},
        {"connection reset", {.body = "{}", .reset = true}, {}, {}, ErrorKind::Transport},
        {"body over the limit",
         {.body = std::string(5000, 'x')},
         {.body_limit = 4096},
         {},
         ErrorKind::Decoding,
         "4096 bytes"},
        {"head only ends before a stalled body",
         {.body = std::string(4000, 'b'), .stall_body = true},
         {.total_timeout = 20s, .head_only = true},
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LlmDouble server;
        server.script("/x", c.reply);
        auto r = Engine::shared().perform(get(server.origin() + "/x", c.options));
        server.release();
        if (c.status) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->status, *c.status);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *c.kind) << r.error().message;
            EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
        }
        // One request means that a redirect was not followed and a failure not retried.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpTransfer, NothingListeningIsAConnectFailure) {
    auto r = Engine::shared().perform(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message;
}

TEST(HttpTransfer, SchemeOutsideTheAllowedProtocolsIsRefused) {
    LlmDouble server;
    // The URL is http but just https is allowed, so the refusal comes before any request reaches
    // the server.
    Request r{.url = server.origin() + "/v1/models", .options = {.protocols = "https"}};
    auto answer = Engine::shared().perform(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Transport);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(HttpTransfer, CancelAbortsAWaitingTransfer) {
    LlmDouble server;
    server.script("/slow", {.hold_head = true});
    CancelToken token;
    // A total timeout of 0 sets no time limit, so nothing but the cancel ends this transfer.
    auto pending = Engine::shared().start(get(server.origin() + "/slow", {.total_timeout = 0ms}), token);
    // Waiting for the request makes sure the cancel meets a running transfer and not one that has
    // yet to start.
    ASSERT_TRUE(server.wait_for_requests(1));
    token.cancel();
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(token.cancelled());
    server.release();
}

TEST(HttpTransfer, TransfersRunSideBySide) {
    // A held transfer does not delay another one on the same engine.
    LlmDouble server;
    server.script("/slow", {.hold_head = true});
    auto slow = Engine::shared().start(get(server.origin() + "/slow", {.total_timeout = 0ms}));
    ASSERT_TRUE(server.wait_for_requests(1));
    auto quick = Engine::shared().perform(get(server.origin() + "/v1/models"));
    ASSERT_TRUE(quick) << quick.error().message;
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    server.release();
    EXPECT_TRUE(slow.get());
}

TEST(HttpTransfer, StatusLines) {
    EXPECT_EQ(status_line(500), "500 Internal Server Error");
    EXPECT_EQ(status_line(503), "503 Service Unavailable");
    // A code without a known phrase gives the bare number, with no blank behind it.
    EXPECT_EQ(status_line(299), "299");
}

} // namespace
} // namespace kestrova::http
