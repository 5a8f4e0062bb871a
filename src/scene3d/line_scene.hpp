#pragma once

// Line scenes (CAD drawings): segments within the budget are drawn whole, otherwise up to 64 evenly spread
// runs of consecutive segments; the box is that of what is drawn. Every vertex has the normal (0, 0, 1).

#include "scene3d/viewer_scene.hpp"

namespace kestrova::viewer_scene {

Result<ViewerScene> line_scene(std::string_view label, std::vector<Vec3>&& positions,
                               std::vector<Segment>&& segments, std::uint64_t source_primitive_count);

} // namespace kestrova::viewer_scene
