#pragma once

// The tile engine: one thread ordering every tile fetch of the process; downloads run on the shared HTTP
// layer. At most BUDGET fetches work at a time (cache hits included); fetches of paths on the same one of
// LOCKS stripes run one after another in arrival order, so a tile's read, revalidation and write never
// overlap another fetch of it. File work runs on the blocking pool. A cancelled request is dropped at once,
// its transfer aborted.

#include "core/result.hpp"
#include "maps/map_sessions.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace kestrova::map_tiles {

inline constexpr int BUDGET = 4;
inline constexpr int LOCKS = 16;

// Where tiles come from. Empty fields: the provider's template and the system's CA store. Only the test host
// swaps them, from its command line, never from the environment or settings.
struct TileSource {
    std::string url_template;
    std::string ca_file;
};
void set_tile_source(TileSource source);
TileSource tile_source();

// "Kestrova/{version} (+https://www.kestrova.app/kestrova/)"
std::string user_agent();

struct FetchRequest {
    std::string url;
    std::filesystem::path cache_path;
    Listener cancel;
    std::function<void(Result<std::string>)> done; // the data URL, "map_unavailable" or "map_cancelled"
};

// Queues the fetch; `done` is called exactly once on the engine thread.
void fetch_tile(FetchRequest request);

} // namespace kestrova::map_tiles
