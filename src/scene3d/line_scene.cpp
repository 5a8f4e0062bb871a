/*
 * Turns indexed line segments into an encoded viewer scene: the segments in the chosen ranges are
 * walked once, their vertices renumbered densely in order of first use, and only those vertices
 * are bounded, normalised and encoded.
 */
#include "scene3d/line_scene.hpp"

#include "scene3d/triangle_scene.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestrova::viewer_scene {

Result<ViewerScene> line_scene(std::string_view label, std::vector<Vec3>&& positions_in,
                               std::vector<Segment>&& segments_in, std::uint64_t source_primitive_count) {
    // Both lists are moved out here, so the caller's vectors are consumed even when a check below
    // fails.
    const std::vector<Vec3> positions = std::move(positions_in);
    const std::vector<Segment> segments = std::move(segments_in);
    const std::string upper = label_upper(label);
    if (positions.empty() || segments.empty())
        return fail(fmt::format("{} enthält keine darstellbare Liniengeometrie.", upper));
    if (auto valid = validate_vertices(positions, label); !valid) return fail(valid.error());

    const std::size_t count = segments.size();
    constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
    // Maps a source vertex to its place in `kept`. Segments {5, 2} and {2, 7} keep positions 5, 2,
    // 7 and give indices 0, 1, 1, 2.
    std::vector<std::uint32_t> new_index(positions.size(), kUnset);
    std::vector<Vec3> kept;
    std::vector<std::uint32_t> indices;
    for (const auto& range : coherent_ranges(count)) {
        for (std::size_t s = range.start; s < range.end; ++s)
            for (const std::size_t end : segments[s]) {
                // Must precede the lookup in `new_index`, which has one slot per position.
                if (end >= positions.size())
                    return fail(fmt::format("{} enthält einen ungültigen Vertexverweis.", upper));
                std::uint32_t& slot = new_index[end];
                if (slot == kUnset) {
                    // A place equal to kUnset would read as not yet assigned.
                    if (kept.size() >= kUnset)
                        return fail(fmt::format("{} besitzt zu viele Viewer-Vertices.", upper));
                    slot = static_cast<std::uint32_t>(kept.size());
                    kept.push_back(positions[end]);
                }
                indices.push_back(slot);
            }
    }
    auto bounds = position_bounds(kept, label);
    if (!bounds) return fail(bounds.error());
    if (auto n = normalize_positions_with_bounds(kept, *bounds, label); !n) return fail(n.error());
    std::vector<Vec3> normals(kept.size(), Vec3{0, 0, 1});
    // The reported total is never below the segments passed in: 10 segments with a source count of
    // 0 report 10.
    return encode_scene(label, "lines", std::move(kept), std::move(normals), std::move(indices), 2,
                        std::max<std::uint64_t>(count, source_primitive_count), count > PRIMITIVE_BUDGET);
}

} // namespace kestrova::viewer_scene
