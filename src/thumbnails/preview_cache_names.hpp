#pragma once

// The names the preview cache accepts in a profile's thumbnail folder: thumbnails and model markers
// ("{hash}_{source mtime}_{size}[_...].jpg" or ".model-fallback"), the writer's temporaries and profile ids.
// Anything else in the folder is not the cache's and is never counted or removed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::preview_cache {

// The scan's test of a thumbnail or marker name: hash part, source time and kind, or nothing.
struct AcceptedName {
    std::string hash;
    std::uint64_t source_mtime = 0;
    bool is_jpeg = false;
};
std::optional<AcceptedName> accept_name(std::string_view name);
// A temporary file of the thumbnail writer ("{stem}.tmp{pid}-{n}").
bool is_temporary_name(std::string_view name);

// Single, already normal path component: no separators, not "." or "..".
bool valid_profile(std::string_view id);

} // namespace kestrova::preview_cache
