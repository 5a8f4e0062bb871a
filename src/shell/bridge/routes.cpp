/*
 * Answers the page's requests, choosing by path between commands, files, shell configuration,
 * dialogs and the built-in page files. handle wraps the caller's callback so that every answer
 * gets the same security headers, then passes the work on: commands to the dispatcher, file bodies
 * to a small pool of their own, dialogs to the blocking pool. Refusals, configuration and page
 * files are answered before handle returns, the others possibly later and from another thread. The
 * context, app and dispatcher behind a request must therefore outlive it.
 */
#include "shell/bridge/routes.hpp"

#include "core/json.hpp"
#include "core/task_edge.hpp"
#include "core/thread_pool.hpp"
#include "shell/assets.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/bridge/served_files.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

namespace kestrova::shell::routes {
namespace {

// Built once, on first use; later calls only read it, so no lock is needed. The map holds views of
// the asset data, not copies.
const std::map<std::string_view, std::span<const unsigned char>, std::less<>>& asset_index() {
    static const auto index = [] {
        std::map<std::string_view, std::span<const unsigned char>, std::less<>> m;
        for (const auto& a : assets::all())
            m.emplace(a.path, a.brotli);
        return m;
    }();
    return index;
}

// Unpacks piece by piece through a 64 KiB buffer, because the unpacked size is not known
// beforehand.
Result<std::string> decompress(std::span<const unsigned char> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return fail("brotli: out of memory");
    std::string out;
    size_t avail_in = data.size();
    const uint8_t* next_in = data.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole input is offered at once, so a decoder that asks for more input has met a
    // truncated file. That ends the loop and is reported as damage, like any other result but
    // success.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t chunk[65536];
        size_t avail_out = sizeof chunk;
        uint8_t* next_out = chunk;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is what the decoder left unused, so only the filled part of the chunk is
        // appended.
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - avail_out);
    }
    // Released before the result is tested, so the failure return frees it too.
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: damaged page file");
    return out;
}

Response text(int status, std::string body) {
    return {.status = status,
            .content_type = "text/plain; charset=utf-8",
            .body = std::move(body),
            .headers = {}};
}

Response json_response(const Json& value) {
    return {.status = 200,
            .content_type = "application/json",
            .body = value.dump(-1, ' ', false, Json::error_handler_t::replace),
            .headers = {{"Cache-Control", "no-store"}}};
}

} // namespace

// Every command failure becomes a 400 with its plain text, including an unknown command name.
// Bytes and JSON that is already written are moved out unchanged; only a Json value is serialised
// here.
Response answer_of(Result<Reply> r) {
    if (!r) return text(400, r.error());
    if (auto* bytes = std::get_if<Bytes>(&*r))
        return {.status = 200,
                .content_type = "application/octet-stream",
                .bytes = std::move(*bytes),
                .headers = {{"Cache-Control", "no-store"}}};
    if (auto* written = std::get_if<JsonText>(&*r))
        return {.status = 200,
                .content_type = "application/json",
                .body = std::move(written->text),
                .headers = {{"Cache-Control", "no-store"}}};
    return json_response(std::get<Json>(*r));
}

namespace {

// find() gives npos, the largest value, for a missing mark, so the minimum is the first mark
// present and substr keeps the whole path when there is none. "/a?x#y" gives "/a".
std::string_view strip_query(std::string_view path) {
    return path.substr(0, std::min(path.find('?'), path.find('#')));
}

// 8 MiB, the most an open range "bytes=a-" is answered with. "bytes=0-" on a 20 MiB file yields
// bytes 0 to 8388607.
constexpr uint64_t kMaxOpenRange = 8u << 20;

// Both ends are inclusive, so the length is last - first + 1.
struct ByteRange {
    uint64_t first = 0, last = 0;
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n"; nullopt for a header we ignore (several ranges, other
// units), an error for one that cannot be satisfied.
Result<std::optional<ByteRange>> parse_range(std::string_view header, uint64_t size) {
    if (header.empty()) return std::nullopt;
    if (!header.starts_with("bytes=")) return std::nullopt;
    std::string_view spec = header.substr(6);
    if (spec.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // The whole text must be digits: an empty string, trailing characters or a number beyond 64
    // bits is refused, and the header is then ignored.
    auto number = [](std::string_view s, uint64_t& v) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && p == s.data() + s.size() && !s.empty();
    };
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    uint64_t first = 0, last = 0;
    // "bytes=-n" asks for the last n bytes: of 1000 bytes, "-200" gives 800 to 999, and "-5000" is
    // cut to the whole file.
    if (a.empty()) {
        uint64_t suffix = 0;
        if (!number(b, suffix)) return std::nullopt;
        if (suffix == 0 || size == 0) return fail("unsatisfiable");
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
    } else {
        if (!number(a, first)) return std::nullopt;
        if (b.empty())
            // Media elements ask "bytes=0-" for whole films: answer a bounded part, they ask for the rest.
            last = size == 0 ? 0 : std::min(size - 1, first + kMaxOpenRange - 1);
        else if (!number(b, last) || last < first)
            return std::nullopt;
        // Also catches an empty file, since first >= 0 always holds there; without it, size - 1 on
        // the next step would wrap around.
        if (first >= size) return fail("unsatisfiable");
        last = std::min(last, size - 1);
    }
    return ByteRange{first, last};
}

// Compares whole components, so "/a/../b" climbs but "/a..b" does not. The loop also visits the
// last component, which has no slash after it, and so catches "/a/..".
bool climbs(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Command arguments are small records; the bounds answer a hostile body at once, before it costs memory. A
// command that lists the files of a folder takes a library's worth: a duplicate search of 500,000 photos
// sends a path and a capture date for each.
struct ArgumentBounds {
    std::size_t bytes;
    std::size_t values;
};
// 4 MiB. The count of values matters as well as the bytes: a body of "0," pairs would fit some two
// million values into that size.
constexpr ArgumentBounds kSmallArguments{4u << 20, 100'000};
// For 500,000 photos this leaves about 335 bytes and 8 JSON values each.
constexpr ArgumentBounds kPerFileArguments{160u << 20, 4'000'000};

// Names that are not in the table get the small bounds; the dispatcher rejects them afterwards.
ArgumentBounds argument_bounds(std::string_view command) {
    for (const auto& spec : command_specs())
        if (spec.name == command)
            return spec.size == ArgumentSize::PerFile ? kPerFileArguments : kSmallArguments;
    return kSmallArguments;
}

// The strict reader within the bounds: an object, no duplicate keys. Empty means no arguments.
Result<Json> command_arguments(std::string_view body, ArgumentBounds bounds = kSmallArguments) {
    if (body.empty()) return Json::object();
    // Checked before parsing, so an oversized body costs no parsing work.
    if (body.size() > bounds.bytes) return fail("Befehlsargumente sind zu groß");
    auto parsed = json::parse(body, {.refuse_duplicate_keys = true, .max_values = bounds.values});
    if (!parsed || !parsed->is_object()) return fail("Befehlsargumente sind kein gültiges JSON");
    return parsed;
}

void dialog(const Context&, Request request, Done done, const App& app) {
    auto arguments = command_arguments(request.body);
    // A body that could not be read becomes a null value, which the next test refuses with the
    // same answer as a missing field.
    const Json parsed = arguments ? std::move(*arguments) : Json();
    // The object test must come first: value() throws on anything but an object. A missing key
    // yields null, which is not a string.
    if (!parsed.is_object() || !parsed.value("kind", Json()).is_string() ||
        !parsed.value("text", Json()).is_string()) {
        done(text(400, "Dialoganfrage ist ungültig"));
        return;
    }
    if (app.dialogs == nullptr) {
        done(text(400, "Kein Dialog verfügbar"));
        return;
    }
    // Dialogs block until the user answers: never on the thread that serves requests.
    blocking_pool().post([&app, parsed, window = request.window, done = std::move(done)] {
        // Runs on a pool thread with its own copies of the arguments and the window label, since
        // the request is gone by then. The app is only referenced.
        DialogRequest dr{.window_label = window, .title = "Kestrova"};
        const std::string kind = parsed["kind"].get<std::string>(),
                          message = parsed["text"].get<std::string>();
        // A confirm answers with the user's choice as a JSON value, a message with null once it is
        // closed.
        if (kind == "confirm") {
            auto r = app.dialogs->confirm(dr, message);
            done(r ? json_response(Json(*r)) : text(400, r.error()));
            return;
        }
        if (kind == "message") {
            auto r = app.dialogs->message(dr, message, MessageLevel::Info);
            done(r ? json_response(Json(nullptr)) : text(400, r.error()));
            return;
        }
        // An unknown kind is noticed only here, on the pool thread, but still gets its answer.
        done(text(400, "Dialoganfrage ist ungültig"));
    });
}

// Page file bodies are opened and read on a few threads of their own, never on the caller's: the app calls
// from its window thread, which a burst of thumbnails held up one body at a time. Not on the blocking pool:
// pre-generation and the EXIF index each hold one of its threads for a whole run, which on two cores is all
// of it, and the pictures in view would wait for them.
ThreadPool& file_reads() {
    // Created by the first file request and shared by all later ones.
    static ThreadPool pool("kv-files", kFileReadsAtOnce);
    return pool;
}

} // namespace

// The media endpoint has another origin than the page, so 'self' does not cover it and media-src
// must name it. With an empty origin nothing is added, and media may load only from the page's own
// origin and blob URLs.
std::string content_security_policy(std::string_view media_origin) {
    std::string media = media_origin.empty() ? "" : fmt::format(" {}", media_origin);
    return fmt::format(
        "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; media-src 'self' blob:{}; connect-src 'self'; "
        "font-src 'self' data:; worker-src 'self' blob:; manifest-src 'self'; object-src 'none'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
        media);
}

std::string content_type_for(std::string_view path) {
    static const std::map<std::string_view, std::string_view> types = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"geojson", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"heic", "image/heic"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
        {"ogv", "video/ogg"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"pdf", "application/pdf"},
        {"wasm", "application/wasm"},
    };
    // Takes the last path component first, so a dot in a folder name is not mistaken for an
    // extension: "/a.b/file" gets the default type.
    auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    // Makes "IMG.JPG" match "jpg". The cast matters because tolower is undefined for negative char
    // values, which bytes of UTF-8 text can be.
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(ext);
    return std::string(it == types.end() ? "application/octet-stream" : it->second);
}

// Decodes once and leaves malformed escapes as they stand: "%41" gives "A", "100%" and "%zz" stay
// unchanged, and "%2541" becomes "%41". A plus sign is not turned into a space.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Works byte by byte and escapes everything but letters, digits and "-_.~". Slashes are escaped
// too, so "/a b" becomes "%2Fa%20b" and fits into a single URL component.
std::string percent_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

Response serve_asset(std::string_view request_path) {
    std::string path(strip_query(request_path));
    if (path.empty() || path == "/") path = "/index.html";
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    const auto& index = asset_index();
    std::string found;
    // Exact name first, then the page forms: "/about" tries "/about", "/about.html" and
    // "/about/index.html".
    for (std::string candidate : {path, path + ".html", path + "/index.html"})
        if (index.contains(candidate)) {
            found = candidate;
            break;
        }
    if (found.empty()) {
        spdlog::debug("page file {} not found, serving index.html", path);
        // An unknown page path is answered with the start page and status 200; 404 appears only
        // when the start page itself is absent.
        found = "/index.html";
        if (!index.contains(found)) return text(404, "not found");
    }
    // found was confirmed in the index on both ways here, so find() cannot return the end.
    auto data = decompress(index.find(found)->second);
    if (!data) return text(500, data.error());
    return {.status = 200, .content_type = content_type_for(found), .body = std::move(*data), .headers = {}};
}

// Expects an absolute path that is already percent-decoded. Callers other than handle, such as the
// media endpoint, get the answer without the security headers and may add their own.
Response serve_file(const AppContext& app_context, const std::string& path, const std::string& range,
                    bool head) {
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) return text(403, "forbidden");
    // Refused by text before anything is opened, even when the ".." would lead back to an admitted
    // folder.
    if (climbs(path)) return text(403, "forbidden");
    auto file = served_files::open(app_context, path);
    // Only a file that does not exist gives 404; every other failure to open it is a 403.
    if (!file) return file.error().code == ENOENT ? text(404, "not found") : text(403, "forbidden");
    const uint64_t size = static_cast<uint64_t>(file->st.st_size);
    auto r = parse_range(range, size);
    if (!r) {
        auto resp = text(416, "range not satisfiable");
        // Tells the client the real size, so it can ask again with a range that fits.
        resp.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return resp;
    }
    Response resp{.status = 200,
                  .content_type = content_type_for(path),
                  .body = {},
                  .headers = {{"Accept-Ranges", "bytes"}}};
    uint64_t first = 0, count = size;
    // An ignored or empty range header leaves this empty and the whole file goes out with 200. For
    // "bytes=200-299" of 1000 bytes, count is 100 and the header reads "bytes 200-299/1000".
    if (*r) {
        first = (*r)->first;
        count = (*r)->last - first + 1;
        resp.status = 206;
        resp.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, (*r)->last, size));
    }
    // A HEAD request skips the read but keeps the status and range headers of the matching GET.
    if (!head) {
        auto bytes = file_access::read_at(file->fd.get(), first, count);
        if (!bytes) return text(500, bytes.error());
        // The headers already promise count bytes of the size taken at opening, so a shorter read
        // is answered as an error, not as a truncated body.
        if (bytes->size() != count) return text(500, "file shrank while reading");
        resp.body = std::move(*bytes);
    }
    return resp;
}

void handle(const Context& context, Request request, Done done) {
    // Each route must answer through finish, not done, or its response lacks these headers. It is
    // copied into the callbacks that answer later.
    auto finish = [csp = content_security_policy(context.media_origin), done = std::move(done)](Response r) {
        r.headers.emplace_back("Content-Security-Policy", csp);
        r.headers.emplace_back("X-Content-Type-Options", "nosniff");
        done(std::move(r));
    };
    // Cut off before any decoding, so a "?" written as %3F in a file name stays part of the name.
    const std::string path(strip_query(request.path));

    if (path.starts_with("/__ipc/")) {
        if (request.method != "POST") return finish(text(405, "method not allowed"));
        // 7 is the length of "/__ipc/". The name is decoded before the bounds are looked up,
        // because the table holds plain names.
        std::string command = percent_decode(path.substr(7));
        auto args = command_arguments(request.body, argument_bounds(command));
        if (!args) return finish(text(400, args.error()));
        Invocation inv{std::move(command), request.window, std::move(*args)};
        context.dispatcher.dispatch_or_reject(std::move(inv),
                                              [finish](Result<Reply> r) { finish(answer_of(std::move(r))); });
        return;
    }
    if (path.starts_with("/__file/")) {
        if (request.method != "GET" && request.method != "HEAD")
            return finish(text(405, "method not allowed"));
        // 8 is the length of "/__file/"; what follows must decode to an absolute path, as in
        // "/__file/%2Fhome%2Fa.jpg". The method is read into head here because the request does
        // not reach the pool thread.
        file_reads().post([&app_context = context.dispatcher.context(), file = percent_decode(path.substr(8)),
                           range = std::move(request.range), head = request.method == "HEAD", finish] {
            auto served = at_task_edge(
                "", [&]() -> Result<Response> { return serve_file(app_context, file, range, head); });
            // serve_file reports its own refusals as responses, so an error here comes from the
            // task edge around it and is answered with 500.
            finish(served ? std::move(*served) : text(500, served.error()));
        });
        return;
    }
    if (path == "/__shell/config") return finish(json_response(Json{{"mediaBase", context.media_base}}));
    if (path == "/__shell/dialog") {
        if (request.method != "POST") return finish(text(405, "method not allowed"));
        // Passing finish as the callback gives the dialog's late answers the same headers.
        return dialog(context, std::move(request), finish, context.dispatcher.app());
    }
    if (request.method != "GET" && request.method != "HEAD") return finish(text(405, "method not allowed"));
    auto r = serve_asset(path);
    // The page file is still looked up and unpacked, so HEAD reports the same status and content
    // type as GET.
    if (request.method == "HEAD") r.body.clear();
    finish(std::move(r));
}

} // namespace kestrova::shell::routes
