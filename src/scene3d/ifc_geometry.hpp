#pragma once

// IFC geometry for the viewer, on our own STEP layer: placement chains, the "Body" representation (else the
// first 3D one), and the items the viewer needs: extrusions of parameter and arbitrary profiles (with voids;
// polylines, indexed poly curves, composite curves, trimmed circles), revolutions, faceted breps, surface
// models, triangulated and polygonal face sets, mapped items (each map meshed once) and clipping by half
// spaces. Any other item fails its element. Curves get at most 36 segments per turn; faces with holes are
// ear clipped under a work budget; reference chains deeper than 64 or cyclic fail the element.
//
// Meshes are in world coordinates in 64-bit floats, metres, IFC's Z up.

#include "scene3d/ifc_step.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrova::ifc_geometry {

using D3 = std::array<double, 3>;
using D2 = std::array<double, 2>;

inline constexpr int kSegmentsPerTurn = 36;
inline constexpr int kMaxReferenceDepth = 64;
// Point-in-triangle tests one load may spend on ear clipping (convex faces cost none).
inline constexpr std::uint64_t kEarClipBudget = 500'000'000;
// Plane and ray tests one opening subtraction may spend before the element is shown without it, and all
// subtractions of one load together: a file with thousands of openings per wall must still end.
inline constexpr std::uint64_t kSubtractBudget = 40'000'000;
inline constexpr std::uint64_t kCutBudget = 2'000'000'000;

// More vertices than the whole scene may hold fail the element before they are built.
inline constexpr std::size_t kMaxElementVertices = 8'000'000;

struct Mesh {
    std::vector<D3> positions;
    std::vector<std::uint32_t> indices; // three per triangle
    std::size_t triangle_count() const { return indices.size() / 3; }
    void append(const Mesh& other);
};

// p' = axes * p + origin; axes are columns.
struct Transform {
    std::array<D3, 3> axes{D3{1, 0, 0}, D3{0, 1, 0}, D3{0, 0, 1}};
    D3 origin{0, 0, 0};
    D3 apply(const D3& p) const;
    Transform then(const Transform& inner) const; // this * inner
};

// Triangles of a polygon with holes (outer loop first), as indices into the loops' points taken in order.
// Fails when the budget runs out or no ear can be found. `budget` is decremented by the point tests made.
Result<std::vector<std::uint32_t>> triangulate(const std::vector<std::vector<D2>>& loops,
                                               std::uint64_t& budget);

// Removes from `element` what lies inside `cutter` (a closed convex mesh) and adds the cutter's faces that
// lie inside the element, reversed. Fails for a cutter that is not convex, over kSubtractBudget or over
// what is left of `budget` (which it decrements); the element is then unchanged.
Result<void> subtract_convex(Mesh& element, const Mesh& cutter, std::uint64_t& budget);

// Drops triangles with repeated corners or no area.
void remove_degenerate(Mesh& mesh);

// Which element has which openings, and which entities are openings.
struct Openings {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> of_element;
    std::unordered_set<std::uint32_t> openings;
};
// From IFCRELVOIDSELEMENT records, carried down to the parts of elements through IFCRELAGGREGATES.
Openings index_openings(const ifc_step::Decoder& decoder, const std::vector<std::uint32_t>& voids,
                        const std::vector<std::uint32_t>& aggregates);

// Whether entities of this type (any letter case) are products that may carry a shape.
bool carries_geometry(std::string_view type);

class Producer {
public:
    Producer(const ifc_step::Decoder& decoder, ifc_step::UnitScales units)
        : decoder_(decoder), units_(units) {}

    // The element's mesh in world coordinates (metres) and its placement's origin. An element without a
    // 3D representation gives an empty mesh.
    // With `by_item`, also each Body item's mesh on its own: an opening of several convex solids is cut one
    // solid at a time, though their union is not convex.
    struct ElementResult {
        Mesh mesh;
        D3 origin{0, 0, 0};
        std::vector<Mesh> items;
    };
    Result<ElementResult> element(std::uint32_t id, bool by_item = false);

private:
    using Record = ifc_step::Decoder::Record;
    using Value = ifc_step::Value;

    Result<Record> record(std::uint32_t id) const;
    Result<Transform> placement(std::uint32_t id, int depth);
    Result<Transform> axis_placement(const Value& v) const;
    Result<D3> point(std::uint32_t id);
    Result<D3> direction(const Value& v) const;
    Result<Mesh> item(std::uint32_t id, int depth);
    Result<Mesh> items(const Record& representation, int depth, std::vector<Mesh>* each = nullptr);
    Result<Mesh> extrusion(const Record& r, int depth);
    Result<Mesh> revolution(const Record& r, int depth);
    Result<Mesh> brep(const Record& r);
    Result<Mesh> face_set(const Record& r, bool triangulated);
    Result<Mesh> mapped_item(const Record& r, int depth);
    Result<Mesh> clipping(const Record& r, int depth);
    Result<Mesh> half_space_cutter(std::uint32_t id, const Mesh& operand);
    Result<Mesh> shells(const Value& list);
    Result<void> face(std::uint32_t id, Mesh& out);
    Result<std::vector<std::vector<D2>>> profile(const Value& v, int depth);
    Result<std::vector<D2>> curve(const Value& v, int depth);
    Result<std::vector<D3>> point_list(const Value& v, std::size_t min_dimension);
    Result<Transform> transform_operator(const Value& v) const;

    const ifc_step::Decoder& decoder_;
    ifc_step::UnitScales units_;
    std::uint64_t clip_budget_ = kEarClipBudget;
    std::uint64_t cut_budget_ = kCutBudget;
    std::unordered_map<std::uint32_t, Transform> placements_;
    std::unordered_map<std::uint32_t, D3> points_;
    std::unordered_map<std::uint32_t, Mesh> maps_;
};

} // namespace kestrova::ifc_geometry
