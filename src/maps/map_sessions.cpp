/*
 * Gives each window at most one current tile session: a random id paired with a shared cancel
 * signal. A tile request trades its window and id for a listener, builds its key, URL and cache
 * path, takes a permit from a count common to all windows and goes to the tile engine. Replacing,
 * ending or forgetting a session sets the signal and calls the installed waker.
 */
#include "maps/map_sessions.hpp"

#include "core/guarded.hpp"
#include "core/ids.hpp"
#include "maps/map_settings.hpp"
#include "maps/provider.hpp"
#include "maps/tile_cache.hpp"
#include "maps/tile_engine.hpp"

#include <map>
#include <mutex>

namespace kestrova::map_tiles {
namespace {

struct Session {
    std::string id;
    // Shared with the requests, so the signal outlives the table entry for as long as one still
    // holds it.
    std::shared_ptr<CancelSignal> signal;
};

Guarded<std::map<std::string, Session, std::less<>>>& sessions() {
    static Guarded<std::map<std::string, Session, std::less<>>> table("map_sessions");
    return table;
}

std::atomic<int> queue_used{0};

std::mutex waker_mutex;
std::function<void()> waker;

void cancel(Session& session) {
    // The flag is set before the wake call, so an engine that looks at once already sees it.
    session.signal->cancelled.store(true);
    std::function<void()> wake;
    {
        std::lock_guard lock(waker_mutex);
        // Copied so the call happens outside waker_mutex and the waker cannot block on it. The
        // session table's lock is still held by the callers here.
        wake = waker;
    }
    if (wake) wake();
}

} // namespace

std::optional<QueuePermit> QueuePermit::try_take() {
    int used = queue_used.load();
    do {
        if (used >= QUEUE) return std::nullopt;
    } while (!queue_used.compare_exchange_weak(used, used + 1));
    return QueuePermit{};
}

QueuePermit::~QueuePermit() {
    // A moved-from permit no longer holds its share, so each share is returned once however often
    // it moves.
    if (held_) queue_used.fetch_sub(1);
}

int QueuePermit::in_use() {
    return queue_used.load();
}

void set_cancel_waker(std::function<void()> wake) {
    std::lock_guard lock(waker_mutex);
    waker = std::move(wake);
}

Result<std::string> start_map_session(const App& app, const std::string& window,
                                      const std::string& provider_id,
                                      const std::optional<std::string>& access_token) {
    return map_settings::with_access(app, window, access_token, provider_id, [&]() -> Result<std::string> {
        if (provider_id != provider().id) return fail(kMapUnavailable);
        auto id = sessions().with([&](auto& table) {
            Session fresh{ids::new_uuid_v4(), std::make_shared<CancelSignal>()};
            std::string id = fresh.id;
            if (auto it = table.find(window); it != table.end()) {
                // Cancelled before being overwritten; afterwards the table would no longer hold
                // the signal its requests listen to.
                cancel(it->second);
                it->second = std::move(fresh);
            } else {
                table.emplace(window, std::move(fresh));
            }
            return id;
        });
        if (!id) return fail(kMapUnavailable);
        return *id;
    });
}

void end_map_session(const std::string& window, const std::string& session_id) {
    (void)sessions().with([&](auto& table) {
        auto it = table.find(window);
        // A late call with a replaced id does nothing, so ending session A after B has started
        // leaves B running.
        if (it == table.end() || it->second.id != session_id) return;
        cancel(it->second);
        table.erase(it);
    });
}

void forget(const std::string& window) {
    (void)sessions().with([&](auto& table) {
        auto it = table.find(window);
        if (it == table.end()) return;
        cancel(it->second);
        table.erase(it);
    });
}

Result<Listener> subscribe(const std::string& window, const std::string& session_id) {
    auto r = sessions().with([&](auto& table) -> Result<Listener> {
        auto it = table.find(window);
        if (it == table.end() || it->second.id != session_id) return fail(kMapCancelled);
        return Listener(it->second.signal);
    });
    if (!r) return fail(kMapCancelled);
    return std::move(*r);
}

void get_map_tile(const App& app, const std::string& window, const std::string& session_id, std::uint32_t z,
                  std::uint32_t x, std::uint32_t y, std::function<void(Result<std::string>)> done) {
    // An outdated id costs nothing: no permit, no disk, no network.
    auto listener = subscribe(window, session_id);
    if (!listener) return done(fail(kMapCancelled));
    const Provider& p = provider();
    auto key = tile_key(p, z, x, y);
    if (!key) return done(fail(kMapUnavailable));
    const TileSource source = tile_source();
    auto url = tile_url(p, z, x, y,
                        source.url_template.empty() ? std::nullopt
                                                    : std::optional<std::string_view>(source.url_template));
    if (!url) return done(fail(kMapUnavailable));
    if (app.paths.cache_dir.empty()) return done(fail(kMapUnavailable));
    auto path = app.paths.cache_dir / kCacheFolder / (*key + ".json");
    // Taken after the checks that can refuse the request, so a bad tile or missing cache folder
    // uses no place in the queue.
    auto permit = QueuePermit::try_take();
    if (!permit) return done(fail(kMapBusy));
    // The session may have ended since subscribe. Returning here drops the permit.
    if ((*listener)->cancelled.load()) return done(fail(kMapCancelled));
    // The permit goes back when the answer is given, however the fetch ends.
    auto held = std::make_shared<QueuePermit>(std::move(*permit));
    fetch_tile({.url = std::move(*url),
                .cache_path = std::move(path),
                .cancel = std::move(*listener),
                .done = [held, done = std::move(done)](Result<std::string> answer) mutable {
                    // The permit is released before `done` runs, so a request started from inside
                    // the callback can already use the place.
                    auto keep = std::move(held);
                    keep.reset();
                    done(std::move(answer));
                }});
}

void reset_sessions_for_test() {
    sessions().reset_for_test();
}

} // namespace kestrova::map_tiles
