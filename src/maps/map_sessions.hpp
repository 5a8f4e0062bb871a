#pragma once

// Tile sessions: one per window, proof that the window passed the online gate. Ending, replacing or
// forgetting a session sets its cancel signal, which ends every tile request still holding it. At most 32
// tile requests are admitted at a time; the next is refused at once with "map_busy".

#include "core/host.hpp"
#include "core/result.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestrova::map_tiles {

inline constexpr const char* kMapCancelled = "map_cancelled";
inline constexpr const char* kMapBusy = "map_busy";
inline constexpr int QUEUE = 32;

// The session's cancel signal as its requests see it; set once, never cleared.
struct CancelSignal {
    std::atomic<bool> cancelled{false};
};
using Listener = std::shared_ptr<const CancelSignal>;

// One admitted tile request's share of QUEUE; returned when the permit is dropped.
class QueuePermit {
public:
    static std::optional<QueuePermit> try_take();
    QueuePermit(QueuePermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    QueuePermit& operator=(QueuePermit&&) = delete;
    ~QueuePermit();
    static int in_use(); // for tests

private:
    QueuePermit() = default;
    bool held_ = true;
};

// Called whenever a signal is set, so the tile engine looks at its requests (installed by the engine).
void set_cancel_waker(std::function<void()> wake);

// The gate first (its lock held while the session is made), then a new session for the window; an earlier one
// is cancelled. Only the raster provider has sessions: any other id answers "map_unavailable".
Result<std::string> start_map_session(const App& app, const std::string& window,
                                      const std::string& provider_id,
                                      const std::optional<std::string>& access_token);
// Ends the window's session only when `session_id` is its current one.
void end_map_session(const std::string& window, const std::string& session_id);
// Ends the window's session whatever its id (window closed, profile or folder switched, settings saved).
void forget(const std::string& window);
// A listener on the window's current session with that id, else "map_cancelled".
Result<Listener> subscribe(const std::string& window, const std::string& session_id);

// The tile command: session, key, URL, cache path and queue permit at once, then the download on the tile
// engine; `done` receives the data URL or the error code, exactly once, from the engine's or the caller's
// thread.
void get_map_tile(const App& app, const std::string& window, const std::string& session_id, std::uint32_t z,
                  std::uint32_t x, std::uint32_t y, std::function<void(Result<std::string>)> done);

void reset_sessions_for_test();

} // namespace kestrova::map_tiles
