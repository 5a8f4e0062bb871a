#pragma once

// DXF drawings, ASCII or binary, as line geometry: the drawable entities of the ENTITIES section in the
// coordinates the file stores (blocks, layers, colours, text and extrusion are not interpreted). A group-code
// state machine keeps only the section, the entity under construction, an open old-style polyline and the
// growing drawing. No lock: nothing is shared between decodes.

#include "scene3d/model_preview.hpp"
#include "scene3d/viewer_scene.hpp"

#include <array>
#include <filesystem>
#include <optional>

namespace kestrova::dxf_preview {

using viewer_scene::Segment;
using viewer_scene::Vec3;

inline constexpr std::uint64_t kMinFileBytes = 16;
inline constexpr std::uint64_t kMaxFileBytes = 134'217'728;
inline constexpr std::uint64_t kMaxGroups = 4'000'000;
inline constexpr std::size_t kMaxBinaryText = 1'048'576;
inline constexpr std::uint64_t kMaxEntities = 1'000'000;
inline constexpr std::size_t kMaxEntityValues = 1'000'000;
inline constexpr std::size_t kMaxPolylineVertices = 1'000'000;

using Point = std::array<double, 3>;

struct Drawing {
    std::vector<Vec3> positions;
    std::vector<Segment> segments;

    // Appends both points (never shared); a segment shorter than the machine epsilon on every axis is
    // dropped.
    Result<void> push_segment(const Point& a, const Point& b);
};

struct Value {
    std::uint16_t code = 0;
    double value = 0;
};

struct Entity {
    std::string kind;
    std::vector<Value> values;

    // x from code c, y from c + 10, z from c + 20 (first occurrences; 0 when absent); none without code c.
    static Result<std::optional<Point>> point(const std::vector<Value>& values, std::uint16_t code);
    // Each code 10 starts a point; later 20 and 30 set its y and z.
    static Result<std::vector<Point>> repeated_points(const std::vector<Value>& values, double default_z);
};

// The group codes whose numbers an entity keeps.
constexpr bool kept_code(std::uint16_t c) {
    auto in = [c](std::uint16_t low, std::uint16_t high) { return c >= low && c <= high; };
    return in(10, 59) || in(70, 79) || in(90, 99) || in(170, 179) || in(210, 239) || in(270, 299);
}

// Inline, as the text reader calls these once per group.
class DxfParser {
public:
    Result<void> feed_text(std::uint16_t code, std::string_view text);
    Result<void> feed_number(std::uint16_t code, double value) {
        if (!in_entities() || !current_) return {};
        if (current_->values.size() >= kMaxEntityValues) return too_many_values();
        if (kept_code(code)) current_->values.push_back({code, value});
        return {};
    }
    Result<void> finish_current();
    Result<void> finish_polyline();
    Result<Drawing> finish() &&;
    Result<void> render_arc(const std::vector<Value>& values, bool full_circle);

    // Counts one group; fails above the limit.
    Result<void> count_group() {
        if (groups_ <= kMaxGroups) ++groups_;
        if (groups_ > kMaxGroups) return too_many_groups();
        return {};
    }
    bool in_entities() const { return in_entities_; }
    bool entity_open() const { return current_.has_value(); }
    bool names_section() const { return section_name_next_; }
    // Whether a numeric value of this code would be kept or could fail the entity's value limit.
    bool wants_number(std::uint16_t code) const {
        return kept_code(code) || (current_ && current_->values.size() >= kMaxEntityValues);
    }

private:
    [[gnu::cold]] static Result<void> too_many_groups();
    [[gnu::cold]] static Result<void> too_many_values();
    struct Polyline {
        std::vector<Point> vertices;
        bool closed = false;
    };
    Result<void> finish_entity(const Entity& entity);
    Result<void> draw(const Entity& entity);
    Result<void> chain(const std::vector<Point>& points, bool closed);
    Result<void> ellipse(const std::vector<Value>& values);

    Drawing drawing_;
    bool in_entities_ = false;
    bool section_name_next_ = false;
    std::optional<Entity> current_;
    std::vector<Value> spare_values_;
    std::uint64_t groups_ = 0;
    std::uint64_t entities_ = 0;
    std::optional<Polyline> polyline_;
};

Result<Drawing> decode_dxf(const std::filesystem::path& path);
// A whole file's bytes: binary after the sentinel, otherwise ASCII.
Result<Drawing> parse_dxf_bytes(std::string_view bytes);

Result<model_preview::RgbImage> render_dxf_thumbnail(const std::filesystem::path& path, std::uint32_t side);
Result<viewer_scene::ViewerScene> load_dxf_viewer_scene(const std::filesystem::path& path);

} // namespace kestrova::dxf_preview
