/*
 * Runs HTTP transfers on one background thread that drives a curl multi handle. A start() call
 * queues a transfer under the engine's mutex and wakes the thread, which builds a curl easy handle
 * for it, lets the header and body callbacks fill its Response, and passes the result or an Error
 * to its done callback. Cancelling a token sets a flag and wakes the same loop, so a curl handle
 * is torn down on the engine thread alone. Shutdown sets a flag, wakes and joins that thread, and
 * only then frees the multi handle.
 */
#include "platform/http/transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

namespace kestrova::http {

// The switch has no default, so a compiler can warn about an enumerator left out; a value outside
// the enum falls through to "transport".
std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Timeout:
        return "timeout";
    case ErrorKind::Connect:
        return "connect";
    case ErrorKind::Transport:
        return "transport";
    case ErrorKind::Decoding:
        return "decoding";
    case ErrorKind::Cancelled:
        return "cancelled";
    }
    return "transport";
}

std::string_view reason_phrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

std::string status_line(long status) {
    auto phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// Copies of a token share this one State, so cancelling through one copy is seen by the engine
// through its own.
CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    // The flag is set before the lock is taken. If the engine has not registered its wake callback
    // yet, it will still see the flag in the check that follows the registration; otherwise the
    // callback is found here. Either way the cancel is not lost.
    state_->cancelled.store(true);
    std::lock_guard lock(state_->mutex);
    if (state_->wake) state_->wake();
}

bool CancelToken::cancelled() const {
    return state_->cancelled.load();
}

namespace {

// State of one transfer. curl holds raw pointers to this object, its error buffer and its request
// body, so it must stay at one address until finish() has released the handle; that is why it is
// passed around in a unique_ptr.
struct Transfer {
    Request request;
    CancelToken cancel;
    std::function<void(Outcome<Response>)> done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Response response;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool over_limit = false;
    bool head_done = false;
};

// curl calls this once for each complete header line, line ending included and without a
// terminating NUL. Returning anything but n makes curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new head (after a 100 Continue): only the final one counts.
        t.response.headers.clear();
        // For "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9
        // give 404. A status line without a space, or without digits there, gives 0.
        const auto space = line.find(' ');
        t.response.status =
            space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return n;
    }
    // The empty line ends a head. An interim head such as 100 is below 200 and does not count, so
    // a head_only transfer goes on to the final one.
    if (line.empty()) {
        if (t.response.status >= 200 && t.request.options.head_only) {
            // Returning 0 makes curl report a write error; this flag lets run() treat that as
            // success.
            t.head_done = true;
            return 0; // ends the transfer: the body is not wanted
        }
        return n;
    }
    // Only the first colon separates name and value, so "Host: a:80" keeps "a:80" as its value. A
    // line without a colon is skipped.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        // Optional white space around a field value is not part of it.
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Checked before appending, so the stored body never passes the limit. With a limit of
    // 4194304, a body of exactly that size is accepted and one more byte aborts the transfer.
    if (t.response.body.size() + n > t.request.options.body_limit) {
        // curl reports only a generic write error for the abort; this flag lets run() name the
        // limit instead.
        t.over_limit = true;
        return 0;
    }
    t.response.body.append(data, n);
    return n;
}

Error error_of(const Transfer& t, CURLcode code) {
    std::string text = curl_easy_strerror(code);
    // The error buffer often holds more detail than the generic text; it is added in parentheses
    // unless it is empty or says the same.
    if (t.errbuf[0] != '\0' && text != t.errbuf) text += fmt::format(" ({})", t.errbuf);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return {ErrorKind::Timeout, std::move(text)};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
        return {ErrorKind::Connect, std::move(text)};
    default:
        return {ErrorKind::Transport, std::move(text)};
    }
}

} // namespace

struct Engine::Impl {
    CURLM* multi = nullptr;
    std::mutex mutex;
    // Guarded by mutex, like stopping: the hand-over point between callers and the engine thread.
    std::deque<std::unique_ptr<Transfer>> incoming;
    bool stopping = false;
    // Touched by the engine thread only, hence without a lock. It owns each Transfer while curl
    // points to it.
    std::vector<std::unique_ptr<Transfer>> active;
    std::jthread thread;

    // curl_multi_wakeup may be called from any thread. If the loop is not polling at that moment,
    // its next poll returns at once, so a wake between two polls is not lost.
    void wake() { curl_multi_wakeup(multi); }

    // Releases the curl side, then reports the outcome. The Transfer itself stays alive until the
    // caller erases it from active.
    void finish(Transfer& t, Outcome<Response> outcome) {
        {
            // The callback holds a pointer to this Impl. Clearing it under the token's mutex makes
            // a concurrent cancel() either complete its call first or find no callback.
            std::lock_guard lock(t.cancel.state_->mutex);
            t.cancel.state_->wake = nullptr;
        }
        // The handle must leave the multi handle before it is cleaned up, and the header list may
        // be freed only once no handle uses it.
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        curl_slist_free_all(t.headers);
        t.easy = nullptr;
        t.headers = nullptr;
        t.done(std::move(outcome));
    }

    // Fails only when curl gives no handle. Nothing has been allocated then, so run() calls done
    // directly instead of going through finish().
    bool setup(Transfer& t) {
        const Options& o = t.request.options;
        t.easy = curl_easy_init();
        if (!t.easy) return false;
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str());
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (o.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
        // An announced length over the limit fails before the body; the write callback catches the rest.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.body_limit));
        // Keeps curl from using signals for time-outs, which would be unsuitable in a process with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // Bodies are bounded after decoding, so a compressed reply cannot grow past the limit unnoticed.
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
        // curl_slist_append copies each string, so temporaries are fine here. The list itself is
        // not copied by curl and must live until finish().
        t.headers = curl_slist_append(t.headers, "Expect:");
        for (const auto& h : o.headers)
            t.headers = curl_slist_append(t.headers, h.c_str());
        if (t.request.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            // The explicit size lets the body contain NUL bytes. curl does not copy POSTFIELDS, so
            // the body stays in t.request for the whole transfer.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
            if (!t.request.content_type.empty())
                t.headers = curl_slist_append(t.headers, ("Content-Type: " + t.request.content_type).c_str());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        // Lets run() get from a finished easy handle back to its Transfer.
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        return true;
    }

    void run(const std::stop_token&) {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            bool stop;
            {
                // The queue and the stop flag are read under one lock, which is released before
                // any setup or callback. A done callback may therefore call start() without
                // deadlocking.
                std::lock_guard lock(mutex);
                fresh.swap(incoming);
                stop = stopping;
            }
            for (auto& t : fresh) {
                if (!setup(*t)) {
                    t->done(std::unexpected(Error{ErrorKind::Transport, "failed to build HTTP client"}));
                    continue;
                }
                {
                    std::lock_guard lock(t->cancel.state_->mutex);
                    // Registered before the cancelled() check below; the reverse order could miss
                    // a cancel that falls between the two.
                    t->cancel.state_->wake = [this] { wake(); };
                }
                curl_multi_add_handle(multi, t->easy);
                active.push_back(std::move(t));
            }
            // Cancelled (or shutting down): abort without waiting for curl to notice.
            std::erase_if(active, [&](std::unique_ptr<Transfer>& t) {
                if (!stop && !t->cancel.cancelled()) return false;
                finish(*t, std::unexpected(Error{ErrorKind::Cancelled, "Transfer cancelled"}));
                return true;
            });
            // By now the active transfers, those just taken from the queue included, have been
            // finished as Cancelled.
            if (stop) return;
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                // Copied now because msg is no longer valid once finish() removes the handle.
                const CURLcode code = msg->data.result;
                Outcome<Response> outcome = std::unexpected(Error{});
                // head_done comes first: a deliberate stop after the head carries an error code
                // but is a success.
                if (code == CURLE_OK || t->head_done)
                    outcome = std::move(t->response);
                else if (t->over_limit || code == CURLE_FILESIZE_EXCEEDED)
                    outcome = std::unexpected(
                        Error{ErrorKind::Decoding, fmt::format("reply body exceeds the limit of {} bytes",
                                                               t->request.options.body_limit)});
                else
                    outcome = std::unexpected(error_of(*t, code));
                finish(*t, std::move(outcome));
                // Only here is the Transfer destroyed, after finish() has made its last use of it.
                std::erase_if(active, [t](const std::unique_ptr<Transfer>& a) { return a.get() == t; });
            }
            // Returns early on socket activity, a curl timer or wake(). Without any transfers it
            // still sleeps, so an idle engine does not spin.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The multi handle must exist before the thread starts, since run() uses it at once. The
    // thread keeps the Impl's address, which is stable on the heap.
    impl_->multi = curl_multi_init();
    impl_->thread = std::jthread([impl = impl_.get()](std::stop_token st) { impl->run(st); });
}

// Must not run on the engine thread, for example from a done callback, because the join would be
// waiting for itself.
Engine::~Engine() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    impl_->thread.join();
    // Transfers handed in after the last loop turn.
    for (auto& t : impl_->incoming)
        t->done(std::unexpected(Error{ErrorKind::Cancelled, "Transfer cancelled"}));
    curl_multi_cleanup(impl_->multi);
}

std::future<Outcome<Response>> Engine::start(Request request, CancelToken cancel) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Outcome<Response>>>();
    auto future = promise->get_future();
    start(std::move(request), std::move(cancel),
          [promise](Outcome<Response> outcome) { promise->set_value(std::move(outcome)); });
    return future;
}

void Engine::start(Request request, CancelToken cancel, std::function<void(Outcome<Response>)> done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->cancel = std::move(cancel);
    t->done = std::move(done);
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->stopping) {
            impl_->incoming.push_back(std::move(t));
            t = nullptr;
        }
    }
    // Still set only if the engine is stopping; done then runs right here, on the caller's thread.
    if (t) return t->done(std::unexpected(Error{ErrorKind::Cancelled, "Transfer cancelled"}));
    impl_->wake();
}

// Blocks the caller. Calling it from a done callback of the same running engine would deadlock,
// since the blocked thread is the one that has to deliver the result.
Outcome<Response> Engine::perform(Request request, CancelToken cancel) {
    return start(std::move(request), std::move(cancel)).get();
}

Engine& Engine::shared() {
    // Never destroyed: transfers may still be waited for while static objects go away at exit.
    static Engine* engine = new Engine();
    return *engine;
}

} // namespace kestrova::http
