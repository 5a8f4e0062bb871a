/*
 * Runs each tile request through one event loop: a fetch waits, takes a free slot and its path's
 * stripe, reads the cached file, and downloads when that copy is missing or stale, then writes or
 * deletes the file before answering. Blocking file work and transfers run elsewhere and hand their
 * results back as tasks in an inbox, so the queue, the stripes and the slot count need no lock. A
 * fetch's state is checked whenever a result arrives, because a cancellation may have ended it
 * meanwhile.
 */
#include "maps/tile_engine.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"
#include "maps/provider.hpp"
#include "maps/tile_cache.hpp"
#include "platform/http/transfer.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrova::map_tiles {
namespace {

// Guards the source, which may be set on one thread while the engine thread reads it for a
// download.
std::mutex source_mutex;
TileSource source;

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time
    // that makes every stored tile look expired.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string data_url(const std::string& base64) {
    return "data:image/png;base64," + base64;
}

// In the order a fetch passes through them; a fresh cache hit goes from Reading straight to Done,
// and a cancellation can lead to Done from any state.
enum class State { Waiting, Striped, Reading, Downloading, Writing, Done };

// Shared by the queue, its stripe and the callbacks in flight, so it outlives its own answer until
// the last late result has been dropped.
struct Fetch {
    FetchRequest request;
    std::size_t stripe = 0;
    State state = State::Waiting;
    std::optional<CachedTile> cached;
    http::CancelToken transfer; // aborts the download when the request is cancelled
};

// The tile request: https only, no redirects, no proxy, verified TLS, bounded time and size (the shared
// layer's rules), our user agent, no Accept header, and the validators of a stored tile.
http::Request tile_request(const Fetch& f, const TileSource& src) {
    static const std::string agent = user_agent();
    http::Request request;
    request.url = f.request.url;
    http::Options& o = request.options;
    o.protocols = "https";
    o.connect_timeout = std::chrono::milliseconds(5000);
    o.total_timeout = std::chrono::milliseconds(15000);
    o.body_limit = kMaxTileBytes;
    if (!src.ca_file.empty()) o.ca_file = src.ca_file;
    o.headers.push_back("Accept:");
    o.headers.push_back("User-Agent: " + agent);
    if (f.cached && f.cached->etag) o.headers.push_back("If-None-Match: " + *f.cached->etag);
    if (f.cached && f.cached->modified) o.headers.push_back("If-Modified-Since: " + *f.cached->modified);
    return request;
}

// What a finished download becomes: the new tile and whether it may be stored, or "map_unavailable".
struct Outcome {
    CachedTile tile;
    bool store = true;
};

// A 200 must carry a valid tile PNG and builds a new record; a 304 keeps the stored image and
// refreshes its headers, so it is useless without a stored tile. Any other status, redirects
// included, fails.
Result<Outcome> evaluate(const Fetch& f, const http::Outcome<http::Response>& reply) {
    if (!reply) return fail(kMapUnavailable);
    const long status = reply->status;
    Headers working;
    if (status == 200)
        working = reply->headers;
    else if (status == 304)
        working = response_cache_headers(reply->headers, f.cached ? &*f.cached : nullptr);
    else
        return fail(kMapUnavailable);
    // Computed from the completed headers, so a 304 that omits Cache-Control is judged by the
    // stored values.
    const CachePolicy policy = cache_policy(working, now_seconds());

    // A value with control characters or non-ASCII bytes is dropped: the validators are sent back
    // as request header lines later, where a line break would start another header.
    auto visible = [](std::optional<std::string_view> v) -> std::optional<std::string> {
        if (!v || !visible_ascii(*v)) return std::nullopt;
        return std::string(*v);
    };
    CachedTile tile;
    if (status == 304) {
        if (!f.cached) return fail(kMapUnavailable);
        tile = *f.cached;
        // A 304 that repeats no validator leaves the stored one valid, whereas a 200 below
        // replaces both even with nothing, since the old ones described another image.
        if (auto etag = visible(first_header(working, "ETag"))) tile.etag = etag;
        if (auto modified = visible(first_header(working, "Last-Modified"))) tile.modified = modified;
    } else {
        if (!png_check(reply->body)) return fail(kMapUnavailable);
        tile.etag = visible(first_header(working, "ETag"));
        tile.modified = visible(first_header(working, "Last-Modified"));
        tile.data = ids::base64_encode(reply->body);
    }
    tile.expires = policy.expires;
    // The copied tile still holds its old values; the completed headers already contain them where
    // the answer had none, so keeping them would double the list.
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
        thread_ = std::jthread([this] { run(); });
    }

    void submit(FetchRequest request) {
        auto f = std::make_shared<Fetch>();
        // Taken before the request is moved from, which would leave its path unspecified.
        f->stripe = stripe_of(request.cache_path);
        f->request = std::move(request);
        post([this, f] {
            waiting_.push_back(f);
            admit();
        });
    }

    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        wakeup_.notify_one();
    }

private:
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(task));
        }
        wakeup_.notify_one();
    }

    // Every state change of a fetch happens on this thread; transfers and file work report back via post().
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wakeup_.wait(lock, [this] { return woken_ || !inbox_.empty(); });
            woken_ = false;
            std::deque<std::function<void()>> tasks;
            // Tasks run without the mutex because they may post again, and taking it twice on this
            // thread would deadlock. Tasks posted meanwhile wait for the next round.
            tasks.swap(inbox_);
            lock.unlock();
            for (auto& task : tasks)
                task();
            drop_cancelled();
            lock.lock();
        }
    }

    // A request without a listener counts as cancelled.
    static bool cancelled(const Fetch& f) { return !f.request.cancel || f.request.cancel->cancelled.load(); }

    // A fetch whose stripe is busy waits in arrival order without taking a budget slot: counted as active
    // it would leave fewer than BUDGET downloads running while its stripe's head is slow.
    void admit() {
        // Skips over fetches with a busy stripe instead of stopping at them: with three active, a
        // first fetch on busy stripe 5 and a second on free stripe 2, the second takes the fourth
        // slot. A done callback may call fetch_tile here, as that only fills the inbox and leaves
        // the iterator valid.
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
                // The fetch may have been cancelled and answered during the read; going on would
                // start a download for a finished fetch.
                if (f->state != State::Reading) return;
                if (cancelled(*f)) return finish(f, fail(kMapCancelled));
                f->cached = std::move(cached);
                // With expires at 1000, a tile is served at 999 and revalidated at 1000. A stale
                // tile stays in the fetch, so its validators go out with the request and a 304 can
                // reuse its image.
                if (f->cached && now_seconds() < f->cached->expires)
                    return finish(f, data_url(f->cached->data));
                start_download(f);
            });
        });
    }

    void start_download(const std::shared_ptr<Fetch>& f) {
        f->state = State::Downloading;
        http::Engine::shared().start(tile_request(*f, tile_source()), f->transfer,
                                     [this, f](http::Outcome<http::Response> reply) {
                                         // The reply is only queued here, so it is evaluated on
                                         // the engine thread like every other step.
                                         post([this, f, reply = std::move(reply)] { downloaded(f, reply); });
                                     });
    }

    void downloaded(const std::shared_ptr<Fetch>& f, const http::Outcome<http::Response>& reply) {
        if (f->state != State::Downloading) return;
        if (cancelled(*f)) return finish(f, fail(kMapCancelled));
        auto outcome = evaluate(*f, reply);
        if (!outcome) return finish(f, fail(outcome.error()));
        f->state = State::Writing;
        // Built before the outcome is moved into the task below.
        std::string answer = data_url(outcome->tile.data);
        blocking_pool().post([this, f, outcome = std::move(*outcome), answer = std::move(answer)]() mutable {
            Result<std::string> result = answer;
            if (outcome.store) {
                // A tile that cannot be stored is answered as unavailable, although its image was
                // downloaded.
                if (!write_cache(f->request.cache_path, outcome.tile)) result = fail(kMapUnavailable);
            } else {
                // The policy forbids storing, so an older copy must not remain to be served by a
                // later fetch.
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

    // Answers once, frees the permit and the stripe, and lets the next fetches in.
    void finish(const std::shared_ptr<Fetch>& f, Result<std::string> answer) {
        // A waiting fetch holds no slot and a finished one has given its slot back; passing either
        // would lower the count twice.
        if (f->state == State::Done || f->state == State::Waiting) return;
        if (f->state == State::Downloading) f->transfer.cancel();
        f->state = State::Done;
        if (stripes_[f->stripe] == f) stripes_[f->stripe] = nullptr;
        --active_;
        // The freed slot is filled before the callback runs, so a slow callback does not delay the
        // next fetch's start.
        admit();
        f->request.done(std::move(answer));
    }

    void drop_cancelled() {
        // Waiting fetches are searched here too because admit stops looking once all slots are
        // taken, which would leave a cancelled one unanswered until a slot came free.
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
        // Collected first, since finish admits new fetches and so changes the stripes while they
        // would be walked.
        std::vector<std::shared_ptr<Fetch>> gone;
        for (auto& f : stripes_)
            if (f && cancelled(*f)) gone.push_back(f);
        for (auto& f : gone)
            finish(f, fail(kMapCancelled));
    }

    // Protects the inbox and the wake flag only; the members below them belong to the engine
    // thread.
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool woken_ = false; // a session was cancelled: look at every fetch
    std::deque<std::function<void()>> inbox_;
    std::deque<std::shared_ptr<Fetch>> waiting_;
    std::array<std::shared_ptr<Fetch>, LOCKS> stripes_; // the one fetch working on each stripe
    // Equals the number of occupied stripes between tasks: admit raises it as it fills one, finish
    // lowers it as it clears one.
    int active_ = 0;
    std::jthread thread_;
};

// Made on first use and kept to the end of the process, like the client it drives.
Engine& engine() {
    // Never deleted: the loop has no exit, so destroying the engine would wait for its thread
    // forever.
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
    // Returns a copy, so a download uses one consistent source; a swap affects only downloads
    // started after it.
    return source;
}

std::string user_agent() {
    return std::string("Kestrova/") + KESTROVA_VERSION + " (+https://www.kestrova.app/kestrova/)";
}

void fetch_tile(FetchRequest request) {
    engine().submit(std::move(request));
}

} // namespace kestrova::map_tiles
