#pragma once

// The page's routes, served identically by the application's scheme handler and by the test host:
//   POST /__ipc/<command>     a command with its JSON argument object as body
//   GET  /__file/<encoded>    a library or thumbnail file (byte ranges), checked by file_access and read
//                             on threads of the route's own
//   GET  /__shell/config      what the bridge needs to know of this process (the media endpoint)
//   POST /__shell/dialog      the page's alert() and confirm() as native dialogs
//   GET  anything else        the embedded page files
// Every answer carries the page's Content-Security-Policy.

#include "shell/bridge/dispatcher.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::shell::routes {

struct Request {
    std::string method; // "GET", "HEAD", "POST"
    std::string path;   // from the page root, with a leading "/", possibly with a query
    std::string body;
    std::string range;  // the Range header, "" when absent
    std::string window; // label of the calling web view, never taken from the request body
};

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    // A command's raw bytes, handed on as they are: scene blobs reach 180 MB, a copy would double the peak.
    Bytes bytes;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string_view content() const {
        if (!bytes.empty()) return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
        return body;
    }
};

// A command's result as the page receives it: JSON, raw bytes (moved, not copied) or the error text.
Response answer_of(Result<Reply> r);

using Done = std::function<void(Response)>;

struct Context {
    const Dispatcher& dispatcher;
    std::string media_base;   // URL prefix of the media endpoint, "" when the page's own origin serves media
    std::string media_origin; // admitted by media-src besides 'self' and blob:
};

// Answers exactly once; command, dialog and file answers come from other threads.
void handle(const Context& context, Request request, Done done);

// How many threads read page file bodies at a time.
inline constexpr unsigned kFileReadsAtOnce = 4;

Response serve_asset(std::string_view path);
// A file by its decoded absolute path; HEAD answers the headers only.
Response serve_file(const AppContext& context, const std::string& path, const std::string& range, bool head);
std::string content_security_policy(std::string_view media_origin);
std::string content_type_for(std::string_view path);
std::string percent_decode(std::string_view text);
std::string percent_encode(std::string_view text);

} // namespace kestrova::shell::routes
