#pragma once

// DWG drawings as line geometry. The walk reads the model space of a document (the `Document` interface,
// filled by our own reader in dwg_reader.hpp), expands block references with their transforms, samples
// curves into polylines and keeps the output within fixed limits, so hostile nesting or arrays cannot
// multiply the work without bound. Geometry is gathered in doubles and centred before the conversion to
// floats, so drawings far from the origin keep their precision. No lock: one walker per call.

#include "core/result.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/model_preview.hpp"
#include "scene3d/viewer_scene.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::dwg_geometry {

using Point = std::array<double, 3>;

inline constexpr std::uint64_t kMinFileBytes = 128;
inline constexpr std::uint64_t kMaxFileBytes = 268'435'456;
inline constexpr std::size_t kMaxPositions = 4'000'000;
inline constexpr std::size_t kMaxSegments = 4'000'000;
inline constexpr std::uint64_t kMaxBlockReferences = 250'000;
inline constexpr std::uint64_t kMaxArrayCells = 10'000;
inline constexpr int kMaxDepth = 16;
inline constexpr double kMaxCoordinate = 1e15;

enum class EntityKind {
    Line,
    Circle,
    Arc,
    Ellipse,
    Polyline2d,
    Polyline3d,
    LwPolyline,
    Spline,
    Dimension,
    Solid,
    Face3d,
    Insert,
    Leader,
    PolyfaceMesh,
    PolygonMesh,
    Other,
};

struct Vertex {
    Point location{};
    double bulge = 0;
    std::uint8_t flags = 0; // 16: spline frame control point
};

// One record of the drawing; each kind uses the fields its drawing rule names.
struct Entity {
    EntityKind kind = EntityKind::Other;
    std::string layer = "0";
    bool invisible = false;
    // Line start and end; circle, arc and ellipse centre; solid and face corners; insertion point.
    std::array<Point, 4> points{};
    Point normal{0, 0, 1};
    Point major_axis{}; // ellipse
    double radius = 0;
    double start = 0; // arc angles, ellipse parameters
    double end = 0;
    double ratio = 1;
    double elevation = 0;
    double rotation = 0;
    std::uint16_t flags = 0; // polyline and mesh flags; invisible edges of a face
    bool closed = false;     // lightweight and 3D polylines
    std::vector<Vertex> vertices;
    std::vector<std::array<std::int16_t, 4>> faces; // polyface vertex numbers
    std::int16_t m_count = 0;
    std::int16_t n_count = 0;
    int degree = 0;
    std::vector<double> knots;
    std::vector<double> weights;
    std::vector<Point> control_points;
    std::vector<Point> fit_points;
    std::string block; // insert and dimension
    Point scale{1, 1, 1};
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    double column_spacing = 0;
    double row_spacing = 0;
};

struct Layer {
    bool frozen = false;
    bool off = false;
};

struct BlockRecord {
    bool not_expanded = false; // an external reference or overlay
    std::string xref_path;
    std::optional<Point> base_point; // of the record's block entity, when it has one
};

// Table keys compare ASCII upper-cased.
std::string normalise_name(std::string_view name);

class Document {
public:
    virtual ~Document() = default;
    // The entities of a block in drawing order; empty when the block is unknown.
    virtual std::span<const Entity> entities(std::string_view block_name) const = 0;
    virtual const Layer* layer(std::string_view name) const = 0;
    virtual const BlockRecord* block_record(std::string_view name) const = 0;
};

class MemoryDocument final : public Document {
public:
    std::span<const Entity> entities(std::string_view block_name) const override;
    const Layer* layer(std::string_view name) const override;
    const BlockRecord* block_record(std::string_view name) const override;

    // The entity list of a block, created empty on first use.
    std::vector<Entity>& block(std::string_view name);
    void set_layer(std::string_view name, Layer layer);
    void set_block_record(std::string_view name, BlockRecord record);

private:
    std::map<std::string, std::vector<Entity>, std::less<>> blocks_;
    std::map<std::string, Layer, std::less<>> layers_;
    std::map<std::string, BlockRecord, std::less<>> records_;
};

// An affine map by rows: p maps to (row · (x, y, z) + t) per row.
struct Transform {
    std::array<std::array<double, 4>, 3> m{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

    static Transform identity() { return {}; }
    static Transform translate(const Point& d);
    static Transform scale(const Point& s);
    static Transform rotate_z(double radians);
    // The arbitrary-axis rule: the entity coordinate system of a normal.
    static Transform ocs(const Point& normal);
    // This map after `other`: `other` applies first.
    Transform then(const Transform& other) const;
    Point apply(const Point& p) const;
};

struct Builder {
    std::vector<Point> positions;
    std::vector<viewer_scene::Segment> segments;
};

class Walker {
public:
    explicit Walker(const Document& document) : document_(document) {}

    Result<void> walk_block(std::string_view name, const Transform& t, std::string_view parent_layer,
                            int depth);
    Result<void> path(const Transform& t, std::vector<Point> points, bool closed);
    Result<void> arc_points(const Point& centre, const Point& normal, const Transform& t, bool closed,
                            double radius, double start, double sweep);

    Builder& builder() { return builder_; }

private:
    Result<void> draw(const Entity& e, const Transform& t, const std::string& layer, int depth);
    Result<void> insert(const Entity& e, const Transform& t, const std::string& layer, int depth);
    Result<void> ellipse(const Entity& e, const Transform& t);
    Result<void> spline(const Entity& e, const Transform& t);
    Result<void> polyface(const Entity& e, const Transform& t);
    Result<void> polygon_mesh(const Entity& e, const Transform& t);
    Result<void> count_reference();

    Builder builder_;
    std::uint64_t references_ = 0;
    const Document& document_;
    // Lookups by the name as stored, so names are normalised once per walk, not once per entity.
    std::map<std::string, std::span<const Entity>, std::less<>> blocks_;
    std::map<std::string, bool, std::less<>> layers_; // hidden (frozen or off)
};

struct BulgeVertex {
    Point point{};
    double bulge = 0;
};

std::vector<Point> bulged_path(const std::vector<BulgeVertex>& vertices, bool closed);
void bulge_points(const Point& a, const Point& b, std::vector<Point>& out, double bulge);

struct Lines {
    std::vector<viewer_scene::Vec3> positions;
    std::vector<viewer_scene::Segment> segments;
};

// The walk of a document's model space, shielded, centred.
Result<Lines> lines_from_document(const Document& document);
// A whole file's bytes, read strictly first and tolerantly when that fails.
Result<Lines> lines_from_bytes(std::span<const std::uint8_t> bytes);

Result<Lines> load_dwg_lines(const scene3d::ModelSource& source);
Result<viewer_scene::ViewerScene> load_dwg_viewer_scene(const std::filesystem::path& path);
// The CAD thumbnail of the drawing's lines, when the stored preview is missing.
Result<model_preview::RgbImage> render_dwg_thumbnail(const scene3d::ModelSource& source, std::uint32_t side);

} // namespace kestrova::dwg_geometry
