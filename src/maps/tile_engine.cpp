#include "maps/tile_engine.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"
#include "maps/provider.hpp"
#include "maps/tile_cache.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrova::map_tiles {
namespace {

std::mutex source_mutex;
TileSource source;

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string data_url(const std::string& base64) {
    return "data:image/png;base64," + base64;
}

enum class State { Waiting, Striped, Reading, Downloading, Writing, Done };

struct Fetch {
    FetchRequest request;
    std::size_t stripe = 0;
    State state = State::Waiting;
    std::optional<CachedTile> cached;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Headers response_headers;
    std::string body;
    bool body_too_large = false;

    ~Fetch() {
        if (headers != nullptr) curl_slist_free_all(headers);
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* f = static_cast<Fetch*>(user);
    const std::size_t n = size * count;
    // Stops at the first byte past the bound, also when no Content-Length announced the size.
    if (f->body.size() + n > kMaxTileBytes) {
        f->body_too_large = true;
        return 0;
    }
    f->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* f = static_cast<Fetch*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (line.ends_with('\n') || line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        f->response_headers.clear(); // a new response head begins
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    f->response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// The one place that sets the transfer's options: https only, no redirects, no proxy from the environment,
// verified TLS, bounded time and size. Kept narrow so it can move onto a shared HTTP layer.
CURL* tile_transfer(Fetch& f, const TileSource& src) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    f.headers = curl_slist_append(f.headers, "Accept:"); // no request header of our own but these
    if (f.cached && f.cached->etag)
        f.headers = curl_slist_append(f.headers, ("If-None-Match: " + *f.cached->etag).c_str());
    if (f.cached && f.cached->modified)
        f.headers = curl_slist_append(f.headers, ("If-Modified-Since: " + *f.cached->modified).c_str());
    static const std::string agent = user_agent();
    curl_easy_setopt(easy, CURLOPT_URL, f.request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, ""); // proxy variables of the environment are ignored
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!src.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, src.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxTileBytes));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, f.headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &f);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &f);
    return easy;
}

// What a finished download becomes: the new tile and whether it may be stored, or "map_unavailable".
struct Outcome {
    CachedTile tile;
    bool store = true;
};

Result<Outcome> evaluate(Fetch& f, CURLcode code) {
    if (code != CURLE_OK || f.body_too_large) return fail(kMapUnavailable);
    long status = 0;
    curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &status);
    Headers working;
    if (status == 200)
        working = f.response_headers;
    else if (status == 304)
        working = response_cache_headers(f.response_headers, f.cached ? &*f.cached : nullptr);
    else
        return fail(kMapUnavailable);
    const CachePolicy policy = cache_policy(working, now_seconds());

    auto visible = [](std::optional<std::string_view> v) -> std::optional<std::string> {
        if (!v || !visible_ascii(*v)) return std::nullopt;
        return std::string(*v);
    };
    CachedTile tile;
    if (status == 304) {
        if (!f.cached) return fail(kMapUnavailable);
        tile = *f.cached;
        if (auto etag = visible(first_header(working, "ETag"))) tile.etag = etag;
        if (auto modified = visible(first_header(working, "Last-Modified"))) tile.modified = modified;
    } else {
        if (!png_check(f.body)) return fail(kMapUnavailable);
        tile.etag = visible(first_header(working, "ETag"));
        tile.modified = visible(first_header(working, "Last-Modified"));
        tile.data = ids::base64_encode(f.body);
    }
    tile.expires = policy.expires;
    tile.cache_control.clear();
    for (const auto& [name, value] : working)
        if (text::ascii_iequals(name, "Cache-Control") && visible_ascii(value))
            tile.cache_control.push_back(value);
    tile.expires_header = visible(first_header(working, "Expires"));
    return Outcome{std::move(tile), policy.store};
}

class Engine {
public:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        thread_ = std::jthread([this] { run(); });
    }

    void submit(FetchRequest request) {
        auto f = std::make_shared<Fetch>();
        f->stripe = stripe_of(request.cache_path);
        f->request = std::move(request);
        post([this, f] {
            waiting_.push_back(f);
            admit();
        });
    }

    void wake() { curl_multi_wakeup(multi_); }

private:
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(task));
        }
        wake();
    }

    void run() {
        while (true) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Fetch* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                const CURLcode code = msg->data.result;
                if (auto f = find(raw)) downloaded(f, code);
            }
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(mutex_);
                tasks.swap(inbox_);
            }
            for (auto& task : tasks)
                task();
            drop_cancelled();
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    std::shared_ptr<Fetch> find(Fetch* raw) {
        for (auto& f : stripes_)
            if (f.get() == raw) return f;
        return nullptr;
    }

    static bool cancelled(const Fetch& f) { return !f.request.cancel || f.request.cancel->cancelled.load(); }

    // A fetch whose stripe is busy waits in arrival order without taking a budget slot: counted as active
    // it would leave fewer than BUDGET downloads running while its stripe's head is slow.
    void admit() {
        for (auto it = waiting_.begin(); it != waiting_.end() && active_ < BUDGET;) {
            auto f = *it;
            if (cancelled(*f)) {
                it = waiting_.erase(it);
                f->state = State::Done;
                f->request.done(fail(kMapCancelled));
                continue;
            }
            if (stripes_[f->stripe]) {
                ++it;
                continue;
            }
            it = waiting_.erase(it);
            ++active_;
            f->state = State::Striped;
            stripes_[f->stripe] = f;
            begin(f);
        }
    }

    void begin(const std::shared_ptr<Fetch>& f) {
        f->state = State::Reading;
        blocking_pool().post([this, f] {
            auto cached = read_cache(f->request.cache_path);
            post([this, f, cached = std::move(cached)]() mutable {
                if (f->state != State::Reading) return;
                if (cancelled(*f)) return finish(f, fail(kMapCancelled));
                f->cached = std::move(cached);
                if (f->cached && now_seconds() < f->cached->expires)
                    return finish(f, data_url(f->cached->data));
                start_download(f);
            });
        });
    }

    void start_download(const std::shared_ptr<Fetch>& f) {
        f->easy = tile_transfer(*f, tile_source());
        if (f->easy == nullptr || curl_multi_add_handle(multi_, f->easy) != CURLM_OK)
            return finish(f, fail(kMapUnavailable));
        f->state = State::Downloading;
    }

    void downloaded(const std::shared_ptr<Fetch>& f, CURLcode code) {
        if (f->state != State::Downloading) return;
        if (cancelled(*f)) return finish(f, fail(kMapCancelled));
        auto outcome = evaluate(*f, code);
        release_transfer(*f);
        if (!outcome) return finish(f, fail(outcome.error()));
        f->state = State::Writing;
        std::string answer = data_url(outcome->tile.data);
        blocking_pool().post([this, f, outcome = std::move(*outcome), answer = std::move(answer)]() mutable {
            Result<std::string> result = answer;
            if (outcome.store) {
                if (!write_cache(f->request.cache_path, outcome.tile)) result = fail(kMapUnavailable);
            } else {
                std::error_code ec;
                std::filesystem::remove(f->request.cache_path, ec); // a failed delete still answers the tile
            }
            post([this, f, result = std::move(result)]() mutable {
                if (f->state != State::Writing) return;
                if (cancelled(*f)) return finish(f, fail(kMapCancelled));
                finish(f, std::move(result));
            });
        });
    }

    void release_transfer(Fetch& f) {
        if (f.easy == nullptr) return;
        curl_multi_remove_handle(multi_, f.easy);
        curl_easy_cleanup(f.easy);
        f.easy = nullptr;
        f.body.clear();
        f.body.shrink_to_fit();
    }

    // Answers once, frees the permit and the stripe, and lets the next fetches in.
    void finish(const std::shared_ptr<Fetch>& f, Result<std::string> answer) {
        if (f->state == State::Done || f->state == State::Waiting) return;
        f->state = State::Done;
        release_transfer(*f);
        if (stripes_[f->stripe] == f) stripes_[f->stripe] = nullptr;
        --active_;
        admit();
        f->request.done(std::move(answer));
    }

    void drop_cancelled() {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (!cancelled(**it)) {
                ++it;
                continue;
            }
            auto f = *it;
            it = waiting_.erase(it);
            f->state = State::Done;
            f->request.done(fail(kMapCancelled));
        }
        std::vector<std::shared_ptr<Fetch>> gone;
        for (auto& f : stripes_)
            if (f && cancelled(*f)) gone.push_back(f);
        for (auto& f : gone)
            finish(f, fail(kMapCancelled));
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> inbox_;
    std::deque<std::shared_ptr<Fetch>> waiting_;
    std::array<std::shared_ptr<Fetch>, LOCKS> stripes_; // the one fetch working on each stripe
    int active_ = 0;
    std::jthread thread_;
};

// Made on first use and kept to the end of the process, like the client it drives.
Engine& engine() {
    static Engine* e = [] {
        auto* made = new Engine();
        set_cancel_waker([made] { made->wake(); });
        return made;
    }();
    return *e;
}

} // namespace

void set_tile_source(TileSource s) {
    std::lock_guard lock(source_mutex);
    source = std::move(s);
}

TileSource tile_source() {
    std::lock_guard lock(source_mutex);
    return source;
}

std::string user_agent() {
    return std::string("Kestrova/") + KESTROVA_VERSION + " (+https://www.kestrova.app/kestrova/)";
}

void fetch_tile(FetchRequest request) {
    engine().submit(std::move(request));
}

} // namespace kestrova::map_tiles
