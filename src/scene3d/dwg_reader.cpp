/*
 * Turns the bytes of a DWG drawing into a MemoryDocument of layers, blocks and entities. A 2000
 * file passes its object map and the whole buffer straight to ObjectReader; later formats first
 * have R2004Reader gather both from pages. ObjectReader then decodes twice: one pass keeps the
 * links between objects, the second rereads geometry block by block. Within an object, the data
 * and handle streams are consumed in file order, so even unused fields must be read to keep later
 * ones aligned. Damage is fatal in many places unless `tolerant` is set.
 */
#include "scene3d/dwg_reader.hpp"

#include "core/byte_order.hpp"
#include "scene3d/dwg_bits.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kestrova::dwg_reader {

namespace {

using dwg_geometry::Entity;
using dwg_geometry::EntityKind;
using dwg_geometry::Point;

constexpr std::uint8_t kHeaderSentinel[16] = {0x95, 0xA0, 0x4E, 0x28, 0x99, 0x82, 0x1A, 0xE5,
                                              0x5E, 0x41, 0xE0, 0x5F, 0x9D, 0x3A, 0x4D, 0x00};

// The values are the type numbers stored in the file, compared with what read_object reads, so
// they cannot be renumbered.
enum ObjectType : std::uint16_t {
    kText = 1,
    kBlock = 4,
    kEndBlock = 5,
    kSeqEnd = 6,
    kInsert = 7,
    kMInsert = 8,
    kVertex2d = 10,
    kVertex3d = 11,
    kVertexMesh = 12,
    kVertexPface = 13,
    kVertexPfaceFace = 14,
    kPolyline2d = 15,
    kPolyline3d = 16,
    kArc = 17,
    kCircle = 18,
    kLine = 19,
    kDimensionFirst = 20,
    kDimensionLast = 26,
    kFace3d = 28,
    kPolylinePface = 29,
    kPolylineMesh = 30,
    kSolid = 31,
    kEllipse = 35,
    kSpline = 36,
    kLeader = 45,
    kBlockHeader = 49,
    kLayer = 51,
    kLwPolyline = 77,
};

bool is_dimension(std::uint16_t type) {
    return type >= kDimensionFirst && type <= kDimensionLast;
}

// Entities of the fixed types that are not drawn (text, points, hatches, ...): read up to their links, so
// the block's entity chain runs through them.
bool is_other_entity(std::uint16_t type) {
    // read_object applies the common entity layout to whatever is accepted here, so a number that
    // is not an entity must stay out. Numbers 42 and 43 fall between the ranges for that reason.
    return (type >= 1 && type <= 41) || (type >= 44 && type <= 47) || type == 78;
}

// An object that neither this function nor is_other_entity accepts is passed over without counting
// as damaged. Block headers, layers and lightweight polylines depend on this list, as their
// numbers lie outside the ranges above.
bool wanted(std::uint16_t type) {
    switch (type) {
    case kBlock:
    case kEndBlock:
    case kSeqEnd:
    case kInsert:
    case kMInsert:
    case kVertex2d:
    case kVertex3d:
    case kVertexMesh:
    case kVertexPface:
    case kVertexPfaceFace:
    case kPolyline2d:
    case kPolyline3d:
    case kArc:
    case kCircle:
    case kLine:
    case kFace3d:
    case kPolylinePface:
    case kPolylineMesh:
    case kSolid:
    case kEllipse:
    case kSpline:
    case kLeader:
    case kBlockHeader:
    case kLayer:
    case kLwPolyline:
        return true;
    default:
        return is_dimension(type);
    }
}

// What differs between the versions read: the year of the format and, from 2007 on, the object's string
// stream.
struct Format {
    int year = 2000;
    // Borrowed from a local of read_object, so neither a Format nor its copy in Common may outlive
    // that call. Null when the object has no string stream.
    BitReader* strings = nullptr;

    bool r2004() const { return year >= 2004; }
    bool r2007() const { return year >= 2007; }
    bool r2010() const { return year >= 2010; }
    bool r2013() const { return year >= 2013; }
};

// Texts live in the data stream up to 2004 and in the string stream (as UTF-16) from 2007 on; an object
// without a string stream has only empty texts.
std::string text(BitReader& r, const Format& f) {
    // The string stream has its own position, so from 2007 on texts must be requested in the order
    // in which the object stores them.
    if (!f.r2007()) return r.tv();
    return f.strings ? f.strings->tu() : std::string();
}

// One decoded object: the entity as the walk sees it plus the handles that tie it to others.
struct Record {
    std::uint64_t handle = 0;
    std::uint64_t offset = 0; // where the object starts, to read its geometry again
    std::uint16_t type = 0;
    // Copied out of the entity, because the entity itself is dropped after the first pass and the
    // block walk still has to tell drawn objects from the rest.
    EntityKind kind = EntityKind::Other;
    std::uint64_t layer = 0;
    std::uint8_t entmode = 0; // 0: owner handle given, 1: paper space, 2: model space
    std::uint64_t owner = 0;
    // Set for files before 2004; later formats leave it 0 and use `owned` of the owner instead.
    std::uint64_t next = 0;
    std::uint64_t first_child = 0; // polyline vertices; block header entities
    std::uint64_t last_child = 0;
    std::vector<std::uint64_t> owned; // the same from 2004 on, listed in the owner
    std::uint64_t block = 0;          // insert and dimension: the block header
    std::uint64_t block_entity = 0;   // block header: its BLOCK entity
    std::string name;                 // block header, layer
    bool xref = false;
    std::string xref_path;
    Point base{};
    std::uint16_t layer_flags = 0;
};

// A record with its geometry. Only the records stay in memory between the passes: a drawing's entities are
// read again one at a time while the document is built, so the objects and the document are never both
// whole at once.
struct Object : Record {
    Entity entity;
};

Point read_3bd(BitReader& r) {
    Point p;
    for (double& v : p)
        v = r.bd();
    return p;
}

// R2000 extrusion: one bit for the default normal.
Point read_be(BitReader& r) {
    if (r.bit()) return {0, 0, 1};
    return read_3bd(r);
}

// A set bit stands for zero and no number follows; otherwise the value is stored in full.
double read_bt(BitReader& r) {
    return r.bit() ? 0.0 : r.bd();
}

// A count read from the file, refused when the remaining data cannot hold that many items of at least
// `min_bits` each, or when it exceeds what the walk could ever draw.
std::size_t checked_count(const BitReader& r, std::uint64_t count, std::uint64_t min_bits) {
    // With 600 bits left and 6 bits per item, 100 items pass and 101 do not. Testing this before
    // any resize or reserve keeps a false count from causing a huge allocation.
    if (count > dwg_geometry::kMaxPositions || count * min_bits > r.remaining_bits()) throw Malformed{};
    return static_cast<std::size_t>(count);
}

// What the data stream says about the handle stream. entity_common fills it, and entity_handles
// uses it to know which handles are present; a wrong flag would shift every handle after it.
struct Common {
    Format format;
    std::uint8_t material_flags = 0;
    std::uint8_t visual_styles = 0;
    std::uint8_t entmode = 0;
    std::uint64_t reactors = 0;
    bool nolinks = true;
    // The default matters: before 2004 the bit is not stored and the dictionary handle is always
    // expected.
    bool no_dictionary = false;
    bool colour_book = false;
    std::uint8_t ltype_flags = 0;
    std::uint8_t plotstyle_flags = 0;
};

void skip_eed(BitReader& r) {
    // The blocks repeat until a size of zero. The handle between the size and the bytes is not
    // included in the size.
    for (std::uint16_t size = r.bs(); size != 0; size = r.bs()) {
        r.handle();
        r.skip_bytes(size);
    }
}

// From 2004 on a colour may carry a true colour, a colour book reference and a transparency.
void read_colour(BitReader& r, Common& c) {
    const std::uint16_t colour = r.bs();
    if (!c.format.r2004()) return;
    if (colour & 0x8000) r.bl();
    if (colour & 0x2000) r.bl();
    // The colour book reference itself is a handle, so just its presence is noted here and
    // entity_handles steps over it.
    c.colour_book = (colour & 0x4000) != 0;
}

Common entity_common(BitReader& r, Entity& e, const Format& f) {
    Common c;
    c.format = f;
    // An optional block of bytes precedes the other fields. Its length is a bll from 2010 on and
    // an rl before that, and reading the wrong one would misplace all that follows.
    if (r.bit()) r.skip_bytes(f.r2010() ? r.bll() : r.rl());
    c.entmode = r.bb();
    c.reactors = r.bl();
    checked_count(r, c.reactors, 8);
    if (f.r2004())
        c.no_dictionary = r.bit();
    else
        c.nolinks = r.bit();
    if (f.r2013()) r.bit(); // binary data
    read_colour(r, c);
    r.bd(); // line type scale
    c.ltype_flags = r.bb();
    c.plotstyle_flags = r.bb();
    if (f.r2007()) {
        c.material_flags = r.bb();
        r.rc(); // shadows
    }
    // Three separate bits are added up, as each set bit means one more handle. Bits 1, 0, 1 give
    // 2.
    if (f.r2010())
        for (int i = 0; i < 3; ++i)
            c.visual_styles = static_cast<std::uint8_t>(c.visual_styles + (r.bit() ? 1 : 0));
    // Bit 0 alone decides visibility; the other bits are ignored.
    e.invisible = (r.bs() & 1) != 0;
    r.rc(); // line weight
    return c;
}

// Takes the handles in their fixed order: owner, reactors, dictionary, colour or links, layer,
// then the optional styles. Handles that are kept go through reference(own), since they may be
// stored relative to the object's own handle; the rest are just stepped over.
void entity_handles(BitReader& h, const Common& c, std::uint64_t own, Object& o) {
    o.entmode = c.entmode;
    if (c.entmode == 0) o.owner = h.reference(own);
    for (std::uint64_t i = 0; i < c.reactors; ++i)
        h.handle();
    if (!c.no_dictionary) h.handle();
    if (c.format.r2004()) {
        if (c.colour_book) h.handle();
    } else if (!c.nolinks) {
        // The previous link is read and dropped, because the chain is followed forwards only.
        h.reference(own);
        o.next = h.reference(own);
    } else {
        // Without stored links the neighbour is the next handle: object 0x2A is followed by 0x2B.
        o.next = own + 1;
    }
    o.layer = h.reference(own);
    // Of the four values of these two-bit flags, only 3 comes with a handle.
    if (c.ltype_flags == 3) h.handle();
    if (c.material_flags == 3) h.handle();
    if (c.plotstyle_flags == 3) h.handle();
    for (int i = 0; i < c.visual_styles; ++i)
        h.handle();
}

// From 2004 on an owner lists its objects: a count in the data, the handles in the handle stream.
std::vector<std::uint64_t> owned_handles(BitReader& h, std::uint64_t count, std::uint64_t own) {
    // A handle takes at least one byte, so a count above the remaining bytes cannot be true. The
    // test comes before the reserve.
    if (count > h.remaining_bits() / 8) throw Malformed{};
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i)
        out.push_back(h.reference(own));
    return out;
}

// Reads the part specific to the type, with both streams standing just behind the common fields.
// Most cases return when done; the four polyline cases break out of the switch instead, to reach
// the shared code for their vertices at the end.
void read_entity_data(BitReader& r, BitReader& h, std::uint64_t own, Object& o, const Format& f) {
    const bool r2004 = f.r2004();
    Entity& e = o.entity;
    switch (o.type) {
    case kLine: {
        e.kind = EntityKind::Line;
        const bool flat = r.bit();
        // The order is by axis, not by point: both x values, then both y values. Each end value is
        // read with its start value as the default, so the start has to come first.
        const double x0 = r.rd(), x1 = r.dd(x0), y0 = r.rd(), y1 = r.dd(y0);
        double z0 = 0, z1 = 0;
        if (!flat) {
            z0 = r.rd();
            z1 = r.dd(z0);
        }
        e.points[0] = {x0, y0, z0};
        e.points[1] = {x1, y1, z1};
        read_bt(r);
        e.normal = read_be(r);
        return;
    }
    case kCircle:
    case kArc:
        e.kind = o.type == kCircle ? EntityKind::Circle : EntityKind::Arc;
        e.points[0] = read_3bd(r);
        e.radius = r.bd();
        read_bt(r);
        e.normal = read_be(r);
        // Circles and arcs share everything up to the normal; an arc then adds its two angles.
        if (o.type == kArc) {
            e.start = r.bd();
            e.end = r.bd();
        }
        return;
    case kEllipse:
        e.kind = EntityKind::Ellipse;
        e.points[0] = read_3bd(r);
        e.major_axis = read_3bd(r);
        e.normal = read_3bd(r);
        e.ratio = r.bd();
        e.start = r.bd();
        e.end = r.bd();
        return;
    case kLwPolyline: {
        e.kind = EntityKind::LwPolyline;
        const std::uint16_t flags = r.bs();
        // The optional fields do not follow the order of their bits: 4, 8, 2, then 1. Rearranging
        // these lines would assign the numbers to the wrong fields.
        if (flags & 4) r.bd();
        if (flags & 8) e.elevation = r.bd();
        if (flags & 2) r.bd();
        if (flags & 1) e.normal = read_3bd(r);
        e.closed = (flags & 512) != 0;
        const std::size_t points = checked_count(r, r.bl(), 4);
        const std::size_t bulges = (flags & 16) ? checked_count(r, r.bl(), 2) : 0;
        // The count of identifiers sits between the bulge count and the width count, so it must be
        // taken even though the identifiers are not used.
        if (f.r2010() && (flags & 1024)) r.bl(); // vertex identifiers
        const std::size_t widths = (flags & 32) ? checked_count(r, r.bl(), 4) : 0;
        // The lists can fit one by one and still not together. With 100 bits left, 20 points need
        // 80 and 20 bulges need 40; their sum of 120 is refused.
        checked_count(r, points * 4 + bulges * 2 + widths * 4, 1);
        e.vertices.resize(points);
        for (std::size_t i = 0; i < points; ++i) {
            auto& at = e.vertices[i].location;
            if (i == 0) {
                at[0] = r.rd();
                at[1] = r.rd();
            } else {
                const auto& before = e.vertices[i - 1].location;
                // Later points are read against the point before them, axis by axis, so the
                // vertices must be filled in ascending order.
                at[0] = r.dd(before[0]);
                at[1] = r.dd(before[1]);
            }
        }
        for (std::size_t i = 0; i < bulges; ++i) {
            const double b = r.bd();
            // Surplus bulges are read and dropped instead of being written past the vertices. The
            // widths behind them stay unread, as nothing later in the data is needed.
            if (i < points) e.vertices[i].bulge = b;
        }
        return;
    }
    case kPolyline2d:
        e.kind = EntityKind::Polyline2d;
        e.flags = r.bs();
        r.bs(); // curve type
        r.bd();
        r.bd();
        read_bt(r);
        e.elevation = r.bd();
        e.normal = read_be(r);
        break;
    case kPolyline3d:
        e.kind = EntityKind::Polyline3d;
        r.rc(); // spline flags
        // Just bit 0 is kept, so `flags` is either 0 or 1 for this kind.
        e.flags = r.rc() & 1;
        break;
    case kPolylinePface:
        e.kind = EntityKind::PolyfaceMesh;
        r.bs();
        r.bs();
        break;
    case kPolylineMesh:
        e.kind = EntityKind::PolygonMesh;
        e.flags = r.bs();
        r.bs();
        // The stored 16 bits are taken as signed, so 0xFFFF arrives as -1 and not as 65535.
        e.m_count = static_cast<std::int16_t>(r.bs());
        e.n_count = static_cast<std::int16_t>(r.bs());
        r.bs();
        r.bs();
        break;
    // A vertex object holds exactly one vertex and does not set `kind`. `finished` later appends
    // that vertex to the polyline it belongs to.
    case kVertex2d: {
        auto& v = e.vertices.emplace_back();
        v.flags = r.rc();
        // A negative first width stands for both widths and no second one is stored. Reading one
        // regardless would shift the location.
        if (r.bd() >= 0) r.bd();
        v.location = read_3bd(r);
        v.bulge = r.bd();
        if (f.r2010()) r.bl(); // vertex identifier
        r.bd();                // tangent direction
        return;
    }
    case kVertex3d:
    case kVertexMesh:
    case kVertexPface: {
        auto& v = e.vertices.emplace_back();
        v.flags = r.rc();
        v.location = read_3bd(r);
        return;
    }
    case kVertexPfaceFace: {
        auto& f = e.faces.emplace_back();
        // The indices are signed: 0xFFFE becomes -2. By the DXF convention, a negative index marks
        // an invisible edge. `f` is the face here and hides the Format parameter.
        for (auto& i : f)
            i = static_cast<std::int16_t>(r.bs());
        return;
    }
    case kSpline: {
        e.kind = EntityKind::Spline;
        // The scenario selects the layout: 2 stores fit points, 1 stores knots and control points.
        // Any other value throws Malformed, which read_object reports as damage.
        const std::uint32_t scenario = r.bl();
        if (f.r2013()) {
            r.bl(); // spline flags
            r.bl(); // knot parameter
        }
        // Clamping before the cast keeps a large stored value from turning into a negative degree;
        // 4,000,000,000 becomes 1024.
        e.degree = static_cast<int>(std::min<std::uint32_t>(r.bl(), 1024));
        std::size_t fit = 0, knots = 0, control = 0;
        bool weighted = false;
        if (scenario == 2) {
            r.bd();
            read_3bd(r);
            read_3bd(r);
            fit = checked_count(r, r.bl(), 6);
        } else if (scenario == 1) {
            r.bit();
            r.bit();
            r.bit();
            r.bd();
            r.bd();
            // The minimum sizes follow from the number format: a bd takes at least 2 bits, so a
            // knot needs 2 and a control point with three of them needs 6.
            knots = checked_count(r, r.bl(), 2);
            control = checked_count(r, r.bl(), 6);
            weighted = r.bit();
        } else {
            throw Malformed{};
        }
        checked_count(r, knots * 2 + control * 6 + fit * 6, 1);
        e.knots.reserve(knots);
        for (std::size_t i = 0; i < knots; ++i)
            e.knots.push_back(r.bd());
        e.control_points.reserve(control);
        for (std::size_t i = 0; i < control; ++i) {
            e.control_points.push_back(read_3bd(r));
            // When present, a weight follows its own control point, so the two lists are filled in
            // the same loop and end up equally long.
            if (weighted) e.weights.push_back(r.bd());
        }
        e.fit_points.reserve(fit);
        for (std::size_t i = 0; i < fit; ++i)
            e.fit_points.push_back(read_3bd(r));
        return;
    }
    case kSolid: {
        e.kind = EntityKind::Solid;
        read_bt(r);
        e.elevation = r.bd();
        // Elements in braces are evaluated from left to right, which guarantees x before y. The
        // same calls as function arguments would have no fixed order. All four corners share the
        // elevation.
        for (auto& p : e.points)
            p = {r.rd(), r.rd(), e.elevation};
        e.normal = read_be(r);
        return;
    }
    case kFace3d: {
        e.kind = EntityKind::Face3d;
        const bool no_flags = r.bit();
        const bool flat = r.bit();
        e.points[0][0] = r.rd();
        e.points[0][1] = r.rd();
        // A flat face leaves out just the first z. The other corners still have their z read
        // against the previous corner.
        e.points[0][2] = flat ? 0 : r.rd();
        // Corner 1 is read against corner 0, corner 2 against corner 1, and so on, which is why
        // the outer loop has to run upwards.
        for (std::size_t i = 1; i < 4; ++i)
            for (int a = 0; a < 3; ++a)
                e.points[i][a] = r.dd(e.points[i - 1][a]);
        if (!no_flags) e.flags = r.bs();
        return;
    }
    case kInsert:
    case kMInsert: {
        e.kind = EntityKind::Insert;
        e.points[0] = read_3bd(r);
        // Two bits say how the scale is stored: 0 gives x in full with y and z read against it, 1
        // means no scaling, 2 is one value for all axes, and 3 fixes x at 1 with y and z read
        // against 1.
        switch (r.bb()) {
        case 0: {
            const double x = r.rd();
            e.scale = {x, r.dd(x), r.dd(x)};
            break;
        }
        case 1:
            e.scale = {1, 1, 1};
            break;
        case 2: {
            const double x = r.rd();
            e.scale = {x, x, x};
            break;
        }
        default:
            e.scale = {1, r.dd(1.0), r.dd(1.0)};
            break;
        }
        e.rotation = r.bd();
        e.normal = read_3bd(r);
        const bool attributes = r.bit();
        // The count is in the data stream ahead of the column and row numbers, so it must be taken
        // here although the handles come later.
        const std::uint64_t attribute_count = attributes && r2004 ? r.bl() : 0;
        if (o.type == kMInsert) {
            e.columns = r.bs();
            e.rows = r.bs();
            e.column_spacing = r.bd();
            e.row_spacing = r.bd();
        }
        o.block = h.reference(own);
        if (attributes && r2004) {
            // The attribute handles are dropped, but a count that the handle stream cannot hold
            // still marks the insert as damaged.
            owned_handles(h, attribute_count, own);
            h.handle();
        } else if (attributes) {
            h.handle();
            h.handle();
            h.handle();
        }
        return;
    }
    case kLeader: {
        e.kind = EntityKind::Leader;
        r.bit();
        r.bs();
        r.bs();
        const std::size_t count = checked_count(r, r.bl(), 6);
        e.vertices.resize(count);
        for (auto& v : e.vertices)
            v.location = read_3bd(r);
        return;
    }
    case kBlock:
        o.name = text(r, f);
        return;
    // Types without a case need no more from the data stream; their owner, layer and next link
    // were already taken by entity_handles.
    default:
        if (is_dimension(o.type)) {
            // The drawing of a dimension is its block: the last handle after the dimension style.
            e.kind = EntityKind::Dimension;
            h.handle();
            o.block = h.reference(own);
        }
        return;
    }
    // Polylines: their vertex chain (listed from 2004 on) and end marker.
    if (r2004) {
        // Here `r` must stand directly behind the polyline's own fields, as the count of vertices
        // is the next number.
        o.owned = owned_handles(h, r.bl(), own);
    } else {
        o.first_child = h.reference(own);
        o.last_child = h.reference(own);
    }
    // The handle of the end marker is stepped over; `finished` recognises the marker by its type.
    h.handle();
}

// Reads a layer or a block header, which share the name and three fields after it. A layer then
// needs just its flags and returns; the rest applies to block headers.
void read_table_entry(BitReader& r, BitReader& h, std::uint64_t own, Object& o, const Format& f) {
    const bool r2004 = f.r2004();
    o.name = text(r, f);
    r.bit();
    r.bs();
    r.bit();
    if (o.type == kLayer) {
        o.layer_flags = r.bs();
        return;
    }
    r.bit(); // anonymous
    r.bit(); // has attributes
    const bool xref = r.bit();
    const bool overlaid = r.bit();
    r.bit(); // loaded
    // An overlaid reference is treated like an attached one: neither is expanded.
    o.xref = xref || overlaid;
    // External blocks store no count here. Reading one regardless would misplace the base point
    // and the path behind it.
    const std::uint64_t owned = r2004 && !o.xref ? r.bl() : 0;
    o.base = read_3bd(r);
    o.xref_path = text(r, f);
    std::uint64_t inserts = 0;
    // This list has no stored length; it ends at the first zero byte.
    while (r.rc() != 0)
        ++inserts;
    // The value is dropped, but up to 2004 the text stands in the data stream and has to be passed
    // to reach the length after it.
    text(r, f); // description
    r.skip_bytes(r.bl());
    h.handle(); // external reference block
    o.block_entity = h.reference(own);
    if (r2004) {
        o.owned = owned_handles(h, owned, own);
    } else if (!o.xref) {
        o.first_child = h.reference(own);
        o.last_child = h.reference(own);
    }
}

// From 2007 on texts sit in a stream at the end of the data: a flag in the last bit, its size before it.
std::optional<BitReader> string_stream(std::span<const std::uint8_t> bytes, std::uint64_t end) {
    if (end < 1 || !BitReader(bytes, end - 1, end).bit()) return std::nullopt;
    if (end < 17) throw Malformed{};
    // The size is the 16 bits before the flag. With end = 1000 and a size of 200, the flag is bit
    // 999, the size starts at 983 and the texts fill bits 783 to 982.
    std::uint64_t size = BitReader(bytes, end - 17, end - 1).rs();
    std::uint64_t last = end - 17;
    if (size & 0x8000) {
        if (last < 16) throw Malformed{};
        const std::uint64_t high = BitReader(bytes, last - 16, last).rs();
        // A set top bit means that 16 more bits in front hold the upper part. A size of 0x8005
        // with an upper part of 1 gives 5 + 32768 = 32773.
        size = (size & 0x7FFF) | high << 15;
        last -= 16;
    }
    if (size > last) throw Malformed{};
    return BitReader(bytes, last - size, last);
}

// One object at `offset`: modular-short size, data, CRC over both. Fails when the object is damaged.
std::optional<Object> read_object(std::span<const std::uint8_t> file, std::uint64_t offset,
                                  std::uint64_t handle, int year, bool* damaged, bool verify = true) {
    *damaged = true;
    // `damaged` is already true here, so an early return reports damage. An empty result with
    // `damaged` false means instead that the type is simply not read.
    if (offset >= file.size()) return std::nullopt;
    std::size_t at = static_cast<std::size_t>(offset);
    const auto size = read_modular_short(file, at);
    // The tests run in this order so that no subtraction can wrap. Besides the data, two bytes
    // must remain for the CRC.
    if (!size || *size > file.size() - at || file.size() - at - *size < 2) return std::nullopt;
    const std::size_t data = at, end = at + *size;
    const std::uint16_t stored = load_le16(file.data() + end);
    if (verify &&
        crc16(file.subspan(static_cast<std::size_t>(offset), end - static_cast<std::size_t>(offset)),
              0xC0C1) != stored)
        return std::nullopt;
    try {
        const auto bytes = file.subspan(data, *size);
        Format f{.year = year};
        Object o;
        o.handle = handle;
        // Optional because the bounds are found along the way: the start of the handles is known
        // at different points before and after 2010.
        std::optional<BitReader> r, h, strings;
        if (f.r2010()) {
            // The handle stream's size leads the object; data and strings fill the bits before it.
            std::size_t mc = 0;
            const auto handle_bits = read_modular_char(bytes, mc, false);
            const std::uint64_t total = static_cast<std::uint64_t>(bytes.size()) * 8;
            // The handle stream cannot be larger than what remains behind its own size field. This
            // also keeps the subtraction below from wrapping.
            if (!handle_bits || static_cast<std::uint64_t>(*handle_bits) > total - mc * 8)
                return std::nullopt;
            // For 20 bytes with a one-byte size field saying 40, the data runs from bit 8 to bit
            // 120 and the handles from bit 120 to bit 160.
            const std::uint64_t end = total - static_cast<std::uint64_t>(*handle_bits);
            r.emplace(bytes, mc * 8, end);
            h.emplace(bytes, end);
            o.type = r->ot();
            strings = string_stream(bytes, end);
            if (strings) f.strings = &*strings;
        } else {
            r.emplace(bytes);
            o.type = r->bs();
        }
        *damaged = false;
        // The flag is false just for this test, so a type that is not read does not make a strict
        // run fail.
        if (!wanted(o.type) && !is_other_entity(o.type)) return std::nullopt;
        *damaged = true;
        if (!f.r2010()) {
            // Before 2010 the object states the bit at which its data ends and its handles begin,
            // counted from the start of the object.
            const std::uint32_t bits = r->rl();
            if (bits > r->limit_bits()) return std::nullopt;
            h.emplace(bytes, bits);
        }
        const auto own = r->handle();
        // The object repeats its own handle. A mismatch means the map points at the wrong place
        // even if the CRC is right.
        if (own.value != handle) return std::nullopt;
        skip_eed(*r);
        if (o.type == kBlockHeader || o.type == kLayer) {
            const std::uint64_t reactors = r->bl();
            checked_count(*r, reactors, 8);
            const bool no_dictionary = f.r2004() && r->bit();
            if (f.r2013()) r->bit(); // binary data
            // Table entries have a shorter preamble than entities: owner, reactors and dictionary
            // are stepped over so that the handles read_table_entry needs come next.
            h->handle();
            for (std::uint64_t i = 0; i < reactors; ++i)
                h->handle();
            if (!no_dictionary) h->handle();
            read_table_entry(*r, *h, handle, o, f);
        } else {
            const Common c = entity_common(*r, o.entity, f);
            entity_handles(*h, c, handle, o);
            read_entity_data(*r, *h, handle, o, f);
        }
        *damaged = false;
        return o;
    } catch (const Malformed&) {
        // `damaged` is still true when an exception arrives here, so running out of data and a
        // refused count look the same to the caller.
        return std::nullopt;
    }
}

std::string unsupported(std::string_view version) {
    return fmt::format("DWG-Version {} wird vom integrierten Leser nicht unterstützt.", version);
}

// The object map of the file's objects, where the container put them.
class ObjectReader {
public:
    // Both spans are borrowed and have to stay valid until read() returns, since the second pass
    // goes back to the object bytes.
    ObjectReader(std::span<const std::uint8_t> objects, std::span<const std::uint8_t> map, int year,
                 bool tolerant)
        : objects_area_(objects), map_area_(map), year_(year), r2004_(year >= 2004), tolerant_(tolerant) {}

    // First pass: decodes what the map lists and keeps the records. Everything must be loaded
    // before assemble runs, because links may point to objects with higher handles.
    Result<dwg_geometry::MemoryDocument> read() {
        auto map = object_map();
        if (!map) return fail(map.error());
        for (const auto& [handle, offset] : *map) {
            bool damaged = false;
            auto object = read_object(objects_area_, offset, handle, year_, &damaged);
            if (damaged && !tolerant_) return fail(fmt::format("DWG-Objekt {:X} ist beschädigt.", handle));
            if (!object) continue;
            object->offset = offset;
            // The kind is saved here because the next step moves just the Record part into the
            // table; the geometry goes away with `object`.
            object->kind = object->entity.kind;
            objects_.emplace(handle, static_cast<Record&&>(std::move(*object)));
        }
        return assemble();
    }

private:
    // Decodes the map from handles to offsets. Its sections consist of a big-endian size that
    // counts its own two bytes, pairs of differences, and a CRC behind them. An empty section,
    // with a size of 2, ends the map.
    Result<std::map<std::uint64_t, std::uint64_t>> object_map() {
        const auto area = map_area_;
        std::map<std::uint64_t, std::uint64_t> map;
        std::uint64_t handle = 0;
        std::int64_t location = 0;
        std::size_t at = 0;
        while (true) {
            if (area.size() - at < 4) return fail("Die Objekttabelle der DWG-Datei ist unvollständig.");
            const std::size_t size = load_be16(area.data() + at);
            // The size must leave room for the CRC as well, so the next position never passes the
            // end of the area and the subtraction at the loop's start cannot wrap.
            if (size < 2 || size > area.size() - at - 2)
                return fail("Die Objekttabelle der DWG-Datei ist unvollständig.");
            const std::uint16_t stored = load_be16(area.data() + at + size);
            const bool section_ok = crc16(area.subspan(at, size), 0xC0C1) == stored;
            if (!section_ok && !tolerant_) return fail("Die Objekttabelle der DWG-Datei ist beschädigt.");
            if (size == 2) break;
            std::size_t p = at + 2;
            const std::size_t end = at + size;
            while (p < end) {
                const auto step = read_modular_char(area.first(end), p, false);
                const auto move = step ? read_modular_char(area.first(end), p, true) : std::nullopt;
                if (!step || !move) {
                    if (!tolerant_) return fail("Die Objekttabelle der DWG-Datei ist beschädigt.");
                    break;
                }
                // Both numbers are differences. From 0, the pairs (5, +100) and (1, -20) give
                // handle 5 at 100 and handle 6 at 80; the offset may go backwards, the handle may
                // not.
                handle += static_cast<std::uint64_t>(*step);
                location += *move;
                // In tolerant mode the pairs of a section with a wrong CRC are stepped over but
                // not entered. A handle that occurs twice keeps its last offset.
                if (section_ok && location >= 0) map[handle] = static_cast<std::uint64_t>(location);
            }
            at = end + 2;
        }
        return map;
    }

    const Record* find(std::uint64_t handle, std::uint16_t type) const {
        const auto found = objects_.find(handle);
        // The type is compared too, so a link that leads to some other kind of object counts as
        // missing.
        if (found == objects_.end() || found->second.type != type) return nullptr;
        return &found->second;
    }

    struct Chain {
        std::vector<Record*> objects;
        // Kept with the result so that block_entities can add further objects without repeating
        // those the chain already reached.
        std::set<std::uint64_t> visited;
        bool complete = false;
    };

    // The objects from `first` to `last` along the next links; a loop or a missing object ends the chain
    // early.
    Chain chain(std::uint64_t first, std::uint64_t last) {
        Chain out;
        for (std::uint64_t h = first; h != 0 && out.visited.insert(h).second;) {
            const auto found = objects_.find(h);
            if (found == objects_.end()) break;
            out.objects.push_back(&found->second);
            if (h == last) {
                // Only reaching `last` counts as complete. A zero link, a loop or a missing object
                // leaves this false, which triggers the search by owner.
                out.complete = true;
                break;
            }
            h = found->second.next;
        }
        return out;
    }

    // A block's entities: its chain, and when that breaks (a damaged or missing object) the rest of the
    // entities it owns in handle order. The owners are indexed once, so many broken blocks stay linear.
    std::vector<Record*> block_entities(std::uint64_t block, const Record& header) {
        if (r2004_) return listed(header.owned);
        Chain c = chain(header.first_child, header.last_child);
        if (c.complete) return std::move(c.objects);
        if (!owners_) {
            owners_.emplace();
            for (auto& [handle, o] : objects_) {
                if (o.kind == EntityKind::Other) continue;
                // Model space entities have no owner handle and are collected under a reserved
                // key. Those with mode 1 are not indexed.
                if (o.entmode == 0) (*owners_)[o.owner].push_back(handle);
                if (o.entmode == 2) (*owners_)[kModelSpaceOwner].push_back(handle);
            }
            for (auto& [owner, handles] : *owners_)
                std::sort(handles.begin(), handles.end());
        }
        const bool model = dwg_geometry::normalise_name(header.name) == "*MODEL_SPACE";
        // For blocks other than the model space the list names the same owner twice; `visited`
        // makes the second round add nothing.
        for (const std::uint64_t owner : {block, model ? kModelSpaceOwner : block}) {
            const auto found = owners_->find(owner);
            if (found == owners_->end()) continue;
            for (const std::uint64_t h : found->second)
                if (c.visited.insert(h).second) c.objects.push_back(&objects_.at(h));
        }
        return std::move(c.objects);
    }

    // Listed objects that were read, in the owner's order; each at most once.
    std::vector<Record*> listed(const std::vector<std::uint64_t>& handles) {
        std::vector<Record*> out;
        out.reserve(handles.size());
        std::unordered_set<std::uint64_t> seen(handles.size());
        for (const std::uint64_t h : handles) {
            const auto found = objects_.find(h);
            if (found != objects_.end() && seen.insert(h).second) out.push_back(&found->second);
        }
        return out;
    }

    std::string name_of(std::uint64_t handle, std::uint16_t type) const {
        const Record* o = find(handle, type);
        return o ? o->name : std::string();
    }

    // The object read again with its geometry; none when it no longer decodes.
    std::optional<Object> reread(const Record& r) const {
        bool damaged = false;
        // Its CRC passed in the first pass.
        auto o = read_object(objects_area_, r.offset, r.handle, year_, &damaged, false);
        if (o) o->kind = o->entity.kind;
        return o;
    }

    // The walk's record of an entity, with the vertices of a polyline.
    std::optional<Entity> finished(Record& o, std::vector<std::uint64_t>& done) {
        auto full = reread(o);
        if (!full) return std::nullopt;
        Entity e = std::move(full->entity);
        const Record* layer = find(o.layer, kLayer);
        // An entity whose layer is missing is placed on layer "0".
        e.layer = layer ? layer->name : "0";
        if (o.block != 0) e.block = name_of(o.block, kBlockHeader);
        const bool polyline = e.kind == EntityKind::Polyline2d || e.kind == EntityKind::Polyline3d ||
                              e.kind == EntityKind::PolyfaceMesh || e.kind == EntityKind::PolygonMesh;
        if (polyline) {
            // `done` receives the handles used up here, so that assemble can free the vertices
            // together with their polyline.
            const auto children = r2004_ ? listed(o.owned) : chain(o.first_child, o.last_child).objects;
            for (const Record* v : children) {
                // Noted before the test for the end marker, so that the marker is freed as well.
                done.push_back(v->handle);
                if (v->type == kSeqEnd) break;
                auto child = reread(*v);
                if (!child) continue;
                const Entity& c = child->entity;
                // A child brings either a face or a vertex, so copying both lists covers all
                // polyline kinds while keeping their order.
                e.faces.insert(e.faces.end(), c.faces.begin(), c.faces.end());
                e.vertices.insert(e.vertices.end(), c.vertices.begin(), c.vertices.end());
            }
        }
        return e;
    }

    Result<dwg_geometry::MemoryDocument> assemble() {
        dwg_geometry::MemoryDocument document;
        for (auto& [handle, o] : objects_) {
            if (o.type == kLayer)
                document.set_layer(o.name,
                                   {.frozen = (o.layer_flags & 1) != 0, .off = (o.layer_flags & 2) != 0});
            if (o.type != kBlockHeader) continue;
            dwg_geometry::BlockRecord record{.not_expanded = o.xref, .xref_path = o.xref_path};
            // The base point counts only if the header's BLOCK entity was actually read.
            if (find(o.block_entity, kBlock)) record.base_point = o.base;
            document.set_block_record(o.name, record);
            auto& entities = document.block(o.name);
            const auto listed_entities = block_entities(handle, o);
            // The existing size is included because two headers with the same name would share one
            // entity list.
            entities.reserve(entities.size() + listed_entities.size());
            // Erasing waits until the loop below has ended, since listed_entities holds pointers
            // into objects_ and freeing a vertex or entity at once could leave one of them
            // dangling.
            std::vector<std::uint64_t> done;
            for (Record* e : listed_entities) {
                if (e->kind == EntityKind::Other) continue;
                if (auto entity = finished(*e, done)) entities.push_back(std::move(*entity));
                done.push_back(e->handle);
            }
            // A finished entity and its vertices are not needed again: freeing them here keeps the objects
            // and the document from both being whole at once.
            for (const std::uint64_t h : done) {
                const auto found = objects_.find(h);
                if (found == objects_.end() || h == handle) continue;
                const std::uint16_t type = found->second.type;
                // Headers, layers and BLOCK entities stay because later blocks still look them up.
                // Erasing others during the outer loop is allowed, as an unordered_map invalidates
                // iterators to the erased element only.
                if (type != kBlockHeader && type != kLayer && type != kBlock) objects_.erase(found);
            }
        }
        return document;
    }

    std::span<const std::uint8_t> objects_area_;
    std::span<const std::uint8_t> map_area_;
    int year_;
    bool r2004_;
    bool tolerant_;
    // Chains and lists hold pointers to these elements. An unordered_map keeps them in place when
    // others are inserted or erased; another container might not.
    std::unordered_map<std::uint64_t, Record> objects_;
    // Owner handle -> owned entities, for blocks whose chain broke; built on first need.
    std::optional<std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>> owners_;
    // The key for entities that name no owner because their mode already says model space.
    static constexpr std::uint64_t kModelSpaceOwner = ~std::uint64_t{0};
};

// 2000 files: the file header's locators name the object map; object offsets count from the file's start.
Result<dwg_geometry::MemoryDocument> read_r2000(std::span<const std::uint8_t> file, bool tolerant) {
    if (file.size() < 0x19) return fail("Der DWG-Dateikopf ist unvollständig.");
    const std::uint32_t records = load_le32(file.data() + 0x15);
    // With 6 records the CRC lies at 25 + 54 = 79 and the file needs at least 97 bytes: two for
    // the CRC and 16 for the sentinel. The limit of 16 is tested first, so the product stays
    // small.
    if (records > 16 || 0x19 + records * 9 + 18 > file.size())
        return fail("Der DWG-Dateikopf ist unvollständig.");
    const std::size_t crc_at = 0x19 + records * 9;
    static constexpr std::uint16_t kCountMask[] = {0, 0, 0, 0xA598, 0x8101, 0x3CC4, 0x8461};
    // The stored CRC is combined with a value that depends on the number of records. Counts
    // outside 3 to 6 use 0, which also keeps the index within the table.
    const std::uint16_t mask = records < 7 ? kCountMask[records] : 0;
    const std::uint16_t crc = crc16(file.first(crc_at), 0) ^ mask;
    const bool header_ok = crc == load_le16(file.data() + crc_at) &&
                           std::memcmp(file.data() + crc_at + 2, kHeaderSentinel, 16) == 0;
    if (!header_ok && !tolerant) return fail("Der DWG-Dateikopf ist beschädigt.");
    std::optional<std::pair<std::uint64_t, std::uint64_t>> handles;
    for (std::uint32_t i = 0; i < records; ++i) {
        const std::size_t at = 0x19 + i * 9;
        // A record is nine bytes: its number, an address and a size. Number 2 is the object map.
        if (file[at] == 2) handles = {{load_le32(file.data() + at + 1), load_le32(file.data() + at + 5)}};
    }
    // The address is tested before it is subtracted, so the size check cannot wrap.
    if (!handles || handles->first > file.size() || handles->second > file.size() - handles->first)
        return fail("Die Objekttabelle der DWG-Datei fehlt.");
    const auto area =
        file.subspan(static_cast<std::size_t>(handles->first), static_cast<std::size_t>(handles->second));
    return ObjectReader(file, area, 2000, tolerant).read();
}

// 2004 files: pages behind a masked file header, a page map and a section map; each data section is
// gathered from its compressed pages.
constexpr std::uint32_t kPageMapType = 0x41630E3B;
constexpr std::uint32_t kSectionMapType = 0x4163003B;
constexpr std::uint32_t kDataPageType = 0x4163043B;
// Pages of real files decompress to 0x7400 bytes; far more is refused before anything is decompressed.
constexpr std::uint32_t kMaxPageBytes = 0x100000;

const std::string kTooLarge =
    fmt::format("Ein DWG-Abschnitt überschreitet die sichere Größe von {} MiB.", kMaxSectionBytes >> 20);

class R2004Reader {
public:
    // Takes a view of the file, which must stay valid until read() returns.
    R2004Reader(std::span<const std::uint8_t> file, int year, bool tolerant)
        : file_(file), year_(year), tolerant_(tolerant) {}

    // The steps depend on each other: the unmasked header locates the page map, the page map turns
    // page numbers into addresses, one of those pages is the section map, and the section map
    // lists the pages of the two sections needed.
    Result<dwg_geometry::MemoryDocument> read() {
        if (file_.size() < 0x100) return fail("Der DWG-Dateikopf ist unvollständig.");
        std::array<std::uint8_t, 0x6C> header;
        std::copy_n(file_.begin() + 0x80, header.size(), header.begin());
        unmask_file_header(header);
        // Twelve bytes are compared, so the zero behind the eleven letters has to match too.
        if (std::memcmp(header.data(), "AcFssFcAJMB", 12) != 0)
            return fail("Der DWG-Dateikopf ist beschädigt.");
        const std::uint32_t stored_crc = load_le32(header.data() + 0x68);
        // The CRC was formed with its own four bytes set to zero, so they are saved and cleared
        // first.
        std::fill_n(header.begin() + 0x68, 4, 0);
        if (crc32(0, header.data(), header.size()) != stored_crc && !tolerant_)
            return fail("Der DWG-Dateikopf ist beschädigt.");

        // The stored address counts from the end of the first 0x100 bytes.
        auto page_map = system_page(load_le64(header.data() + 0x54) + 0x100, kPageMapType);
        if (!page_map) return fail(page_map.error());
        if (auto pages = read_page_map(*page_map); !pages) return fail(pages.error());
        const auto section_map_page = pages_.find(static_cast<std::int32_t>(load_le32(header.data() + 0x5C)));
        if (section_map_page == pages_.end()) return fail("Die Abschnittstabelle der DWG-Datei fehlt.");
        auto section_map = system_page(section_map_page->second.first, kSectionMapType);
        if (!section_map) return fail(section_map.error());
        auto handles = section(*section_map, "AcDb:Handles");
        if (!handles) return fail(handles.error());
        auto objects = section(*section_map, "AcDb:AcDbObjects");
        if (!objects) return fail(objects.error());
        return ObjectReader(*objects, *handles, year_, tolerant_).read();
    }

private:
    // A page of the page or section map: a 20-byte header, then the compressed data.
    Result<std::vector<std::uint8_t>> system_page(std::uint64_t address, std::uint32_t type) const {
        if (address > file_.size() || file_.size() - address < 20) return fail("Eine DWG-Systemseite fehlt.");
        const auto at = static_cast<std::size_t>(address);
        const std::uint32_t size = load_le32(file_.data() + at + 4),
                            packed = load_le32(file_.data() + at + 8);
        if (load_le32(file_.data() + at) != type) return fail("Eine DWG-Systemseite ist beschädigt.");
        // Both limits apply to the unpacked size and come before decompression, so a false size is
        // refused before memory is spent on it.
        if (size > kMaxSectionBytes) return fail(kTooLarge);
        // Every entry of the page and section maps describes a page of at least 32 bytes in the file.
        if (size > file_.size() / 2 + 0x10000) return fail("Eine DWG-Systemseite ist beschädigt.");
        if (packed > file_.size() - at - 20) return fail("Eine DWG-Systemseite ist unvollständig.");
        const auto data = file_.subspan(at + 20, packed);
        std::array<std::uint8_t, 20> head;
        std::copy_n(file_.begin() + static_cast<std::ptrdiff_t>(at), 20, head.begin());
        std::fill_n(head.begin() + 16, 4, 0);
        // The checksum field is cleared first, and the header's sum then seeds the sum over the
        // data. Data pages chain the two the other way round.
        if (page_checksum(page_checksum(0, head), data) != load_le32(file_.data() + at + 16) && !tolerant_)
            return fail("Eine DWG-Systemseite ist beschädigt.");
        std::vector<std::uint8_t> out;
        if (!decompress(data, out, size) || out.size() != size)
            return fail("Eine DWG-Systemseite ist beschädigt.");
        return out;
    }

    Result<void> read_page_map(const std::vector<std::uint8_t>& map) {
        // The map stores sizes but no addresses, so they are added up in file order. Pages of
        // 0x400 and 0x200 bytes lie at 0x100 and 0x500, and the next one at 0x700.
        std::uint64_t address = 0x100;
        for (std::size_t at = 0; map.size() - at >= 8;) {
            const auto id = static_cast<std::int32_t>(load_le32(map.data() + at));
            const std::uint32_t size = load_le32(map.data() + at + 4);
            at += 8;
            if (id >= 0) {
                pages_[id] = {address, size};
            } else {
                // A gap: four more numbers follow.
                if (map.size() - at < 16) return fail("Die Seitentabelle der DWG-Datei ist beschädigt.");
                at += 16;
            }
            // Gaps take up space in the file too, so their size is added like that of a page.
            address += size;
        }
        return {};
    }

    // A data section by name, its pages decompressed in order.
    Result<std::vector<std::uint8_t>> section(const std::vector<std::uint8_t>& map, std::string_view name) {
        if (map.size() < 20) return fail("Die Abschnittstabelle der DWG-Datei ist beschädigt.");
        const std::uint32_t count = load_le32(map.data() + 0);
        std::size_t at = 20;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (map.size() - at < 0x60) return fail("Die Abschnittstabelle der DWG-Datei ist beschädigt.");
            const std::uint64_t size = load_le64(map.data() + at);
            const std::uint32_t pages = load_le32(map.data() + at + 8),
                                page_size = load_le32(map.data() + at + 12);
            const std::uint32_t compressed = load_le32(map.data() + at + 20),
                                encrypted = load_le32(map.data() + at + 28);
            const char* title = reinterpret_cast<const char*>(map.data() + at + 32);
            // The name field is 64 bytes and may be full, without a zero at its end; strnlen stops
            // there.
            const std::string section_name(title, strnlen(title, 64));
            at += 0x60;
            // Dividing the remaining bytes avoids a product that could overflow. It also
            // guarantees that the entries read below lie inside the map.
            if (pages > (map.size() - at) / 16)
                return fail("Die Abschnittstabelle der DWG-Datei ist beschädigt.");
            const std::size_t page_entries = at;
            // Advanced before the name is compared, because the next description starts behind
            // this section's page entries.
            at += static_cast<std::size_t>(pages) * 16;
            if (section_name != name) continue;
            if (size > kMaxSectionBytes) return fail(kTooLarge);
            if (page_size > kMaxPageBytes) return fail("Die Abschnittstabelle der DWG-Datei ist beschädigt.");
            if (encrypted == 1) return fail("Verschlüsselte DWG-Zeichnungen werden nicht unterstützt.");
            std::vector<std::uint8_t> out;
            for (std::uint32_t p = 0; p < pages; ++p) {
                const std::size_t e = page_entries + p * 16;
                const auto id = static_cast<std::int32_t>(load_le32(map.data() + e));
                const std::uint64_t start = load_le64(map.data() + e + 8);
                // Pages must join without a gap or an overlap, since `out` grows just by
                // appending.
                if (start != out.size() || start >= size)
                    return fail("Die Abschnittstabelle der DWG-Datei ist beschädigt.");
                // The last page is usually shorter: a section of 0x9000 bytes with pages of 0x7400
                // expects 0x7400 and then 0x1C00.
                const std::size_t expected =
                    static_cast<std::size_t>(std::min<std::uint64_t>(page_size, size - start));
                if (auto filled = data_page(id, compressed == 2, expected, out); !filled) {
                    if (!tolerant_) return fail(filled.error());
                    // A lost page is replaced by zeros of the same length, so that the offsets in
                    // the object map still fit the pages behind it.
                    out.resize(static_cast<std::size_t>(start) + expected, 0);
                }
            }
            if (out.size() != size) return fail("Ein DWG-Abschnitt ist unvollständig.");
            return out;
        }
        return fail(fmt::format("Der DWG-Abschnitt {} fehlt.", name));
    }

    // One data page appended to `out`: its masked 32-byte header, then the data.
    Result<void> data_page(std::int32_t id, bool packed, std::size_t expected,
                           std::vector<std::uint8_t>& out) const {
        const auto page = pages_.find(id);
        if (page == pages_.end()) return fail("Eine DWG-Datenseite fehlt.");
        const std::uint64_t address = page->second.first;
        if (address > file_.size() || file_.size() - address < 32) return fail("Eine DWG-Datenseite fehlt.");
        const auto at = static_cast<std::size_t>(address);
        std::array<std::uint8_t, 32> head;
        // The mask depends on the page's address in the file, so a header decodes correctly only
        // at its own place. It is applied word by word to all 32 bytes.
        const std::uint32_t mask = 0x4164536B ^ static_cast<std::uint32_t>(address);
        for (std::size_t w = 0; w < 32; w += 4) {
            const std::uint32_t v = load_le32(file_.data() + at + w) ^ mask;
            for (int k = 0; k < 4; ++k)
                head[w + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        const std::uint32_t data_size = load_le32(head.data() + 8);
        if (load_le32(head.data() + 0) != kDataPageType) return fail("Eine DWG-Datenseite ist beschädigt.");
        if (data_size > file_.size() - at - 32) return fail("Eine DWG-Datenseite ist unvollständig.");
        const auto data = file_.subspan(at + 32, data_size);
        const std::uint32_t data_sum = page_checksum(0, data);
        const std::uint32_t head_sum = load_le32(head.data() + 0x14);
        std::fill_n(head.begin() + 0x14, 4, 0);
        // The sum of the data seeds that of the header, whose own field was cleared above. A
        // mismatch is an error even in tolerant mode; `section` decides whether to go on.
        if (data_sum != load_le32(head.data() + 0x18) || page_checksum(data_sum, head) != head_sum)
            return fail("Eine DWG-Datenseite ist beschädigt.");
        const std::size_t before = out.size();
        if (!packed) {
            // An unpacked page may be longer than needed; just the expected part is taken.
            if (data.size() < expected) return fail("Eine DWG-Datenseite ist unvollständig.");
            out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(expected));
            return {};
        }
        if (!decompress(data, out, expected) || out.size() - before != expected) {
            // Whatever was unpacked before the failure is removed, so a failed page leaves `out`
            // as it was.
            out.resize(before);
            return fail("Eine DWG-Datenseite ist beschädigt.");
        }
        return {};
    }

    std::span<const std::uint8_t> file_;
    int year_;
    bool tolerant_;
    // Page number to address and size. read_page_map has to fill it before `section` or data_page
    // can find a page; gaps, with negative numbers, are not entered.
    std::map<std::int32_t, std::pair<std::uint64_t, std::uint32_t>> pages_;
};

} // namespace

Result<dwg_geometry::MemoryDocument> read(std::span<const std::uint8_t> bytes, bool tolerant) {
    if (bytes.size() < 6 || bytes[0] != 'A' || bytes[1] != 'C')
        return fail("Die Datei ist keine DWG-Zeichnung.");
    const std::string version(bytes.begin(), bytes.begin() + 6);
    // Four digits are required behind "AC", so that other files are reported as no drawing at all,
    // while a well-formed but unread version is named in the message.
    if (!std::all_of(version.begin() + 2, version.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("Die Datei ist keine DWG-Zeichnung.");
    if (version == "AC1015") return read_r2000(bytes, tolerant);
    // Later versions keep the 2004 container and change the objects inside.
    static constexpr std::pair<std::string_view, int> kPaged[] = {
        {"AC1018", 2004}, {"AC1024", 2010}, {"AC1027", 2013}, {"AC1032", 2018}};
    for (const auto& [name, year] : kPaged)
        if (version == name) return R2004Reader(bytes, year, tolerant).read();
    return fail(unsupported(version));
}

} // namespace kestrova::dwg_reader
