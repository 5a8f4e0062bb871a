/*
 * Turns a PLY model, ASCII or binary in either byte order, into vertex positions and index
 * triangles for the thumbnail rasterizer or the viewer scene. Both uses go through decode_ply,
 * which loads the whole file under the parse lock, has parse_header describe the rows and the
 * start of the body, and then picks the ASCII or the binary reader. The readers walk elements,
 * rows and properties strictly in header order, because the body carries no markers of its own. A
 * plan per element tells them what is a coordinate, what is a polygon and what is read past. The
 * first error ends the work and travels up as a Result.
 */
#include "scene3d/ply_preview.hpp"

#include "core/byte_order.hpp"
#include "core/decimal_float.hpp"
#include "core/text.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/numeric.hpp"
#include "scene3d/triangle_scene.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrova::ply_preview {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBadIndex = "PLY enthält einen negativen oder zu großen Index.";
constexpr const char* kBadFloat = "PLY enthält eine ungültige Gleitkommazahl.";
constexpr const char* kLongList = "PLY-Polygon überschreitet das sichere Vertexlimit.";

// Takes a plain char and compares literals, so bytes above 127 need no cast and the locale has no
// influence.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whitespace-separated tokens of a text.
struct Tokens {
    // Both pointers and the returned views refer to the caller's text, which must outlive them.
    const char* p;
    const char* end;

    // Line breaks count as ordinary space, so an ASCII row may span several lines or share one.
    // Gives nullopt at the end of the text, including when only space is left.
    std::optional<std::string_view> next() {
        while (p < end && is_space(*p))
            ++p;
        if (p == end) return std::nullopt;
        const char* from = p;
        while (p < end && !is_space(*p))
            ++p;
        return std::string_view(from, static_cast<std::size_t>(p - from));
    }
};

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    Tokens t{line.data(), line.data() + line.size()};
    while (auto w = t.next())
        words.push_back(*w);
    return words;
}

// What a property of a row is for the mesh.
enum class Role { Skip, X, Y, Z, Polygon };

// Built once per element, so property names are not compared again for each row. The roles run
// parallel to element.properties, index for index.
struct Plan {
    bool vertex = false;
    std::vector<Role> roles;
};

// Matches names exactly, including case. Coordinates must be scalars and polygons must be lists; a
// property of the other kind with the same name stays Skip.
Result<Plan> plan_of(const Element& element) {
    Plan plan;
    plan.vertex = element.name == "vertex";
    const bool face = element.name == "face";
    plan.roles.assign(element.properties.size(), Role::Skip);
    bool seen[3] = {false, false, false};
    for (std::size_t i = 0; i < element.properties.size(); ++i) {
        const Property& p = element.properties[i];
        if (plan.vertex && !p.count_type) {
            static constexpr std::string_view kAxes[3] = {"x", "y", "z"};
            // Relies on the order of Role: "y" has k = 1 and becomes Role 2, which is Y.
            // Reordering the enum breaks this and the subtraction by which the readers find the
            // component of p.
            for (int k = 0; k < 3; ++k)
                if (p.name == kAxes[k]) plan.roles[i] = static_cast<Role>(1 + k), seen[k] = true;
        }
        if (face && p.count_type && (p.name == "vertex_indices" || p.name == "vertex_index"))
            plan.roles[i] = Role::Polygon;
    }
    // Of several polygon lists in a row the last counts.
    bool last = true;
    // Runs backwards, so the first polygon list met is the last one in the row and keeps its role;
    // the others become Skip. The test i-- > 0 ends the loop without the unsigned index wrapping.
    for (std::size_t i = plan.roles.size(); i-- > 0;)
        if (plan.roles[i] == Role::Polygon) {
            if (!last) plan.roles[i] = Role::Skip;
            last = false;
        }
    // An element with zero rows needs no coordinates. For the others this check guarantees that
    // each row overwrites all three components of the zeroed position.
    if (plan.vertex && element.rows > 0 && !(seen[0] && seen[1] && seen[2]))
        return fail("PLY-Vertex besitzt keine vollständigen X/Y/Z-Koordinaten.");
    return plan;
}

// Checks before it appends, so the list never grows past kMaxPositions.
Result<void> push_position(PreviewMesh& mesh, const Vec3& p) {
    if (mesh.positions.size() >= kMaxPositions) return fail("PLY überschreitet das sichere Vertexlimit.");
    mesh.positions.push_back(p);
    return {};
}

// Assembles an unsigned word of the right width in the file's byte order, then reinterprets its
// bits as T. The little-endian bytes FE FF become 0xFFFE, which is -2 as int16_t.
template <class T> T load(const std::uint8_t* p, bool little_endian) {
    if constexpr (sizeof(T) == 2)
        return std::bit_cast<T>(little_endian ? load_le16(p) : load_be16(p));
    else if constexpr (sizeof(T) == 4)
        return std::bit_cast<T>(little_endian ? load_le32(p) : load_be32(p));
    else
        return std::bit_cast<T>(little_endian ? load_le64(p) : load_be64(p));
}

// A list count or item of a binary body: a whole number from 0 to 2^64.
Result<std::uint64_t> binary_index(std::span<const std::uint8_t> bytes, std::size_t& cursor, ScalarType type,
                                   bool little_endian) {
    // read_scalar has already turned away NaN and infinities, so the comparisons below see finite
    // numbers. Going through double loses nothing, as it holds 32-bit integers exactly.
    auto value = read_scalar(bytes, cursor, type, little_endian);
    if (!value) return fail(value.error());
    // A floating-point type is accepted while its value is whole: 3.0 passes, 3.5 fails. The bound
    // itself, 2^64, passes too and the cast below lowers it to 2^64 - 1.
    if (*value < 0 || *value != std::floor(*value) || *value > 18446744073709551616.0) return fail(kBadIndex);
    return scene3d::saturating_cast<std::uint64_t>(*value);
}

// Clamps instead of truncating. With a 32-bit size_t a plain cast would turn index 2^32 into 0, a
// valid vertex, whereas the clamped maximum fails the range check in checked.
std::size_t as_index(std::uint64_t value) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}

// Runs after the whole body is read because a face element may precede the vertex element, so the
// number of vertices is not known while faces are being read.
Result<PreviewMesh> checked(PreviewMesh&& mesh) {
    if (mesh.positions.size() < 3 || mesh.triangles.empty())
        return fail("PLY enthält keine darstellbare Dreiecksgeometrie.");
    const std::size_t n = mesh.positions.size();
    for (const auto& t : mesh.triangles)
        if (t[0] >= n || t[1] >= n || t[2] >= n)
            return fail("PLY-Dreieck verweist auf einen ungültigen Vertex.");
    return std::move(mesh);
}

} // namespace

// The lock is created on the first call, and the language makes that initialisation thread-safe.
Guarded<std::monostate>& PLY_PARSE_LOCK() {
    static Guarded<std::monostate> lock("Die PLY-Vorschausperre ist beschädigt.");
    return lock;
}

// Every triangle shares the first corner: 0 1 2 3 gives (0,1,2) and (0,2,3), so n corners give up
// to n - 2 triangles. Fewer than three corners add nothing and are no error, which lets the
// readers call this for rows without a polygon.
Result<void> PreviewMesh::push_triangle_fan(std::span<const std::size_t> polygon) {
    if (polygon.size() < 3) return {};
    for (std::size_t j = 1; j + 1 < polygon.size(); ++j) {
        // Tested before the degenerate check, so once the list is full even a triangle that would
        // be dropped ends in an error.
        if (triangles.size() >= kMaxTriangles) return fail("PLY überschreitet das sichere Dreieckslimit.");
        const Triangle t{polygon[0], polygon[j], polygon[j + 1]};
        // Triangles with a repeated index have no area and are left out. The polygon 5 6 6 7 loses
        // (5,6,6) and keeps (5,6,7).
        if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) triangles.push_back(t);
    }
    return {};
}

// Accepts both spellings of each type, such as "uchar" and "uint8", in lower case; an unknown name
// gives nullopt and the caller words the error.
std::optional<ScalarType> parse_scalar_type(std::string_view name) {
    static constexpr std::pair<std::string_view, ScalarType> kNames[] = {
        {"char", ScalarType::Int8},       {"int8", ScalarType::Int8},       {"uchar", ScalarType::Uint8},
        {"uint8", ScalarType::Uint8},     {"short", ScalarType::Int16},     {"int16", ScalarType::Int16},
        {"ushort", ScalarType::Uint16},   {"uint16", ScalarType::Uint16},   {"int", ScalarType::Int32},
        {"int32", ScalarType::Int32},     {"uint", ScalarType::Uint32},     {"uint32", ScalarType::Uint32},
        {"float", ScalarType::Float32},   {"float32", ScalarType::Float32}, {"double", ScalarType::Float64},
        {"float64", ScalarType::Float64},
    };
    for (const auto& [n, t] : kNames)
        if (n == name) return t;
    return std::nullopt;
}

// These widths decide how far the binary cursor moves, so a wrong one would shift everything read
// after it.
std::size_t scalar_size(ScalarType type) {
    switch (type) {
    case ScalarType::Int8:
    case ScalarType::Uint8:
        return 1;
    case ScalarType::Int16:
    case ScalarType::Uint16:
        return 2;
    case ScalarType::Int32:
    case ScalarType::Uint32:
    case ScalarType::Float32:
        return 4;
    case ScalarType::Float64:
        return 8;
    }
    // Reached only by a value that is none of the enumerators.
    return 8;
}

// Works on the text before the marker line by line and fails on any keyword it does not know. The
// returned body_offset lies within bytes, which both readers rely on.
Result<Header> parse_header(std::span<const std::uint8_t> bytes) {
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Limits the search, so a large file without the marker is not scanned to its end. The whole
    // marker has to fit in this window.
    const std::string_view window = all.substr(0, kMaxHeaderBytes);
    const auto marker = window.find("end_header");
    if (marker == std::string_view::npos) return fail("PLY-Header ist unvollständig oder zu groß.");
    Header header;
    // The marker is 10 bytes long. Found at 100, it puts the body at 111 after a line feed or at
    // 112 after CR LF. The offset must be exact, as the next byte may already be binary data that
    // merely looks like space.
    const std::string_view after = all.substr(marker + 10);
    if (after.starts_with("\r\n"))
        header.body_offset = marker + 12;
    else if (after.starts_with("\n"))
        header.body_offset = marker + 11;
    else
        return fail("PLY-Header besitzt kein gültiges Zeilenende.");
    // Only this part has to be valid UTF-8; the body may be binary.
    const std::string_view text = all.substr(0, marker);
    if (!text::is_valid_utf8(text)) return fail("PLY-Header ist kein gültiges UTF-8/ASCII.");

    bool first = true, format = false;
    std::uint64_t rows = 0;
    // The bound includes text.size(), so the empty rest after a final line feed is visited once
    // and skipped as blank. A last line without a line feed sets start to size + 1 and ends the
    // loop.
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line);
        if (first) {
            // Must hold for the very first line; blank lines and comments are skipped only after
            // it.
            if (line != "ply") return fail("Datei besitzt keinen gültigen PLY-Header.");
            first = false;
            continue;
        }
        const auto w = split_words(line);
        if (w.empty() || w[0] == "comment" || w[0] == "obj_info") continue;
        if (w[0] == "format") {
            if (w.size() > 1 && w[1] == "ascii")
                header.encoding = Encoding::Ascii;
            else if (w.size() > 1 && w[1] == "binary_little_endian")
                header.encoding = Encoding::BinaryLittleEndian;
            else if (w.size() > 1 && w[1] == "binary_big_endian")
                header.encoding = Encoding::BinaryBigEndian;
            else
                return fail("PLY verwendet eine nicht unterstützte Kodierung.");
            // Words after the version are ignored. If several format lines occur, the last one
            // sets the encoding.
            if (w.size() < 3 || w[2] != "1.0") return fail("Nur PLY 1.0 wird für Vorschauen unterstützt.");
            format = true;
        } else if (w[0] == "element") {
            if (header.elements.size() >= kMaxElements) return fail("PLY enthält zu viele Elemente.");
            if (w.size() < 2) return fail("PLY-Elementname fehlt.");
            if (w.size() < 3) return fail("PLY-Elementanzahl fehlt.");
            std::string_view digits = w[2];
            // from_chars accepts no plus sign, so a single one is removed here; "++5" still fails.
            if (digits.starts_with('+')) digits.remove_prefix(1);
            std::uint64_t count = 0;
            const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
            // Comparing p with the end rejects trailing characters such as "12abc", where
            // from_chars alone would report success.
            if (digits.empty() || digits[0] == '-' || ec != std::errc() || p != digits.data() + digits.size())
                return fail("PLY-Elementanzahl ist ungültig.");
            // rows never exceeds kMaxRows, so the subtraction cannot wrap, while adding a huge
            // count first could overflow and slip under the limit.
            if (count > kMaxRows - rows) return fail("PLY enthält zu viele Elementzeilen.");
            rows += count;
            header.elements.push_back({std::string(w[1]), count, {}});
        } else if (w[0] == "property") {
            if (header.elements.empty()) return fail("PLY-Property steht vor einem Element.");
            // A property belongs to the most recent element line, and its position there fixes its
            // place in every row.
            Element& element = header.elements.back();
            if (element.properties.size() >= kMaxProperties)
                return fail("PLY-Element besitzt zu viele Properties.");
            if (w.size() < 2) return fail("PLY-Propertytyp fehlt.");
            Property property;
            if (w[1] == "list") {
                if (w.size() < 3) return fail("PLY-Listenzählertyp fehlt.");
                // For "property list uchar int vertex_indices" the count type is uchar, the item
                // type int and the name the fifth word. A set count_type is what marks a property
                // as a list from here on.
                property.count_type = parse_scalar_type(w[2]);
                if (!property.count_type) return fail("PLY-Listenzählertyp wird nicht unterstützt.");
                if (w.size() < 4) return fail("PLY-Listenelementtyp fehlt.");
                const auto item = parse_scalar_type(w[3]);
                if (!item) return fail("PLY-Listenelementtyp wird nicht unterstützt.");
                if (w.size() < 5) return fail("PLY-Listenname fehlt.");
                property.type = *item;
                property.name = std::string(w[4]);
            } else {
                const auto type = parse_scalar_type(w[1]);
                if (!type) return fail("PLY-Propertytyp wird nicht unterstützt.");
                if (w.size() < 3) return fail("PLY-Propertyname fehlt.");
                property.type = *type;
                property.name = std::string(w[2]);
            }
            element.properties.push_back(std::move(property));
        } else {
            return fail(fmt::format("PLY-Headerfeld {} wird nicht unterstützt.", w[0]));
        }
    }
    if (first) return fail("Datei besitzt keinen gültigen PLY-Header.");
    if (!format) return fail("PLY-Formatangabe fehlt.");
    return header;
}

// Accepts one optional sign and magnitudes within the signed 64-bit range. "+7" gives 7 and "-0"
// gives 0; "-5" is well formed but fails as a bad index, while "5.0" fails as no integer.
Result<std::uint64_t> integer_from_ascii(std::string_view token) {
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), magnitude);
    const std::uint64_t limit = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + (negative ? 1 : 0);
    // The empty test comes first because token[0] may not be read on an empty view, as left by a
    // lone sign.
    if (token.empty() || token[0] == '-' || token[0] == '+' || ec != std::errc() ||
        p != token.data() + token.size() || magnitude > limit)
        return fail("PLY enthält eine ungültige Ganzzahl.");
    if (negative && magnitude > 0) return fail(kBadIndex);
    return magnitude;
}

// Demands a finite result, so neither NaN nor infinity reaches a position from ASCII text.
Result<float> float_from_ascii(std::string_view token) {
    const auto value = parse_decimal_float(token);
    if (!value || !std::isfinite(*value)) return fail(kBadFloat);
    return *value;
}

// Reads one value at cursor and moves the cursor past it. Double serves as the common type because
// it represents every listed scalar type exactly.
Result<double> read_scalar(std::span<const std::uint8_t> bytes, std::size_t& cursor, ScalarType type,
                           bool little_endian) {
    const std::size_t size = scalar_size(type);
    // Testing the cursor first keeps the subtraction from wrapping, and comparing the rest with
    // size avoids an overflowing sum.
    if (cursor > bytes.size() || bytes.size() - cursor < size) return fail("Binär-PLY ist abgeschnitten.");
    const std::uint8_t* p = bytes.data() + cursor;
    cursor += size;
    double value = 0;
    switch (type) {
    case ScalarType::Int8:
        value = static_cast<std::int8_t>(p[0]);
        break;
    case ScalarType::Uint8:
        value = p[0];
        break;
    case ScalarType::Int16:
        value = load<std::int16_t>(p, little_endian);
        break;
    case ScalarType::Uint16:
        value = load<std::uint16_t>(p, little_endian);
        break;
    case ScalarType::Int32:
        value = load<std::int32_t>(p, little_endian);
        break;
    case ScalarType::Uint32:
        value = load<std::uint32_t>(p, little_endian);
        break;
    case ScalarType::Float32:
        value = load<float>(p, little_endian);
        break;
    case ScalarType::Float64:
        value = load<double>(p, little_endian);
        break;
    }
    if (!std::isfinite(value)) return fail(kBadFloat);
    return value;
}

// Expects the header parsed from these same bytes. Declared types play no part here: scalars
// outside the coordinates are consumed as tokens without being parsed, and tokens after the last
// row are ignored.
Result<PreviewMesh> parse_ascii(std::span<const std::uint8_t> bytes, const Header& header) {
    const std::string_view body(reinterpret_cast<const char*>(bytes.data()) + header.body_offset,
                                bytes.size() - header.body_offset);
    if (!text::is_valid_utf8(body)) return fail("ASCII-PLY enthält ungültiges UTF-8.");
    Tokens tokens{body.data(), body.data() + body.size()};
    PreviewMesh mesh;
    std::vector<std::size_t> polygon;
    for (const Element& element : header.elements) {
        auto plan = plan_of(element);
        if (!plan) return fail(plan.error());
        for (std::uint64_t row = 0; row < element.rows; ++row) {
            Vec3 p{};
            polygon.clear();
            for (std::size_t i = 0; i < element.properties.size(); ++i) {
                const Property& property = element.properties[i];
                const Role role = plan->roles[i];
                if (!property.count_type) {
                    const auto token = tokens.next();
                    if (!token) return fail("ASCII-PLY ist abgeschnitten.");
                    if (role == Role::X || role == Role::Y || role == Role::Z) {
                        auto value = float_from_ascii(*token);
                        if (!value) return fail(value.error());
                        // Role X is 1, so subtracting one gives component 0. If a row names an
                        // axis twice, the later value stays.
                        p[static_cast<int>(role) - 1] = *value;
                    }
                    continue;
                }
                const auto count_token = tokens.next();
                if (!count_token) return fail("ASCII-PLY-Liste ist abgeschnitten.");
                auto count = integer_from_ascii(*count_token);
                if (!count) return fail(count.error());
                // Checked before the loop, so a forged or damaged count cannot make the polygon
                // grow without bound.
                if (*count > kMaxListItems) return fail(kLongList);
                if (role == Role::Polygon) polygon.clear();
                for (std::uint64_t k = 0; k < *count; ++k) {
                    const auto item_token = tokens.next();
                    if (!item_token) return fail("ASCII-PLY-Liste ist abgeschnitten.");
                    // Items of skipped lists pass the same check, so a fraction or negative number
                    // there also rejects the file.
                    auto item = integer_from_ascii(*item_token);
                    if (!item) return fail(item.error());
                    if (role == Role::Polygon) polygon.push_back(as_index(*item));
                }
            }
            // Appended after the complete row, so x, y and z may stand in any order with other
            // properties between them.
            if (plan->vertex)
                if (auto ok = push_position(mesh, p); !ok) return fail(ok.error());
            if (auto ok = mesh.push_triangle_fan(polygon); !ok) return fail(ok.error());
        }
    }
    return mesh;
}

// Follows the same walk as parse_ascii, with a byte cursor in place of tokens. Rows have no stored
// length, so each value, wanted or not, must be read to find the next one.
Result<PreviewMesh> parse_binary(std::span<const std::uint8_t> bytes, const Header& header,
                                 bool little_endian) {
    std::size_t cursor = header.body_offset;
    PreviewMesh mesh;
    std::vector<std::size_t> polygon;
    for (const Element& element : header.elements) {
        auto plan = plan_of(element);
        if (!plan) return fail(plan.error());
        for (std::uint64_t row = 0; row < element.rows; ++row) {
            Vec3 p{};
            polygon.clear();
            for (std::size_t i = 0; i < element.properties.size(); ++i) {
                const Property& property = element.properties[i];
                const Role role = plan->roles[i];
                if (!property.count_type) {
                    // A skipped scalar is checked as well, so a NaN in an unused property fails
                    // the file, unlike in ASCII.
                    auto value = read_scalar(bytes, cursor, property.type, little_endian);
                    if (!value) return fail(value.error());
                    if (role == Role::X || role == Role::Y || role == Role::Z) {
                        // A finite double may still exceed what float can hold, and the conversion
                        // below would then have no defined result.
                        if (std::fabs(*value) > std::numeric_limits<float>::max())
                            return fail("PLY-Koordinate ist zu groß.");
                        p[static_cast<int>(role) - 1] = static_cast<float>(*value);
                    }
                    continue;
                }
                // The count uses its own type and the items use property.type; the two often
                // differ in width, as with uchar and int.
                auto count = binary_index(bytes, cursor, *property.count_type, little_endian);
                if (!count) return fail(count.error());
                if (*count > kMaxListItems) return fail(kLongList);
                if (role == Role::Polygon) polygon.clear();
                for (std::uint64_t k = 0; k < *count; ++k) {
                    auto item = binary_index(bytes, cursor, property.type, little_endian);
                    if (!item) return fail(item.error());
                    if (role == Role::Polygon) polygon.push_back(as_index(*item));
                }
            }
            if (plan->vertex)
                if (auto ok = push_position(mesh, p); !ok) return fail(ok.error());
            if (auto ok = mesh.push_triangle_fan(polygon); !ok) return fail(ok.error());
        }
    }
    return mesh;
}

// Judges the file by the text after the last dot, ignoring case: "part.PLY" passes and
// "part.ply.gz" does not. This check needs no lock and comes before the file is opened.
Result<PreviewMesh> decode_ply(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot - 1 != 3 ||
        !text::ascii_iequals(std::string_view(name).substr(dot + 1), "ply"))
        return fail("Der PLY-Renderer unterstützt nur PLY-Dateien.");
    auto locked = PLY_PARSE_LOCK().with([&](std::monostate&) -> Result<PreviewMesh> {
        auto file = scene3d::open_model_file(path);
        if (!file) return fail(fmt::format("PLY kann nicht gelesen werden: {}", file.error()));
        if (file->size() < kMinFileBytes || file->size() > kMaxFileBytes)
            return fail("PLY-Dateigröße liegt außerhalb des sicheren Bereichs.");
        // The size may change after the check: at most the limit and one byte are read.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size()) + 1);
        std::size_t filled = 0;
        for (;;) {
            // A full buffer means the file outgrew its reported size. The buffer doubles up to one
            // byte over the limit, and filling even that byte proves the file too large. For an
            // unchanged file of 1000 bytes the buffer has 1001, so the end is found without
            // growing.
            if (filled == bytes.size()) {
                if (bytes.size() > kMaxFileBytes)
                    return fail("PLY-Dateigröße änderte sich außerhalb des sicheren Bereichs.");
                bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxFileBytes + 1));
            }
            auto n = file->read_some(bytes.data() + filled, bytes.size() - filled);
            if (!n) return fail(fmt::format("PLY kann nicht gelesen werden: {}", n.error()));
            // Zero bytes mean the end of the file. That holds because the step above leaves room,
            // so a read of length zero is never requested.
            if (*n == 0) break;
            filled += *n;
        }
        // Cuts the unused tail, since the parsers take the size of bytes as the end of the data.
        bytes.resize(filled);
        auto header = parse_header(bytes);
        if (!header) return fail(header.error());
        auto mesh = header->encoding == Encoding::Ascii
                        ? parse_ascii(bytes, *header)
                        : parse_binary(bytes, *header, header->encoding == Encoding::BinaryLittleEndian);
        if (!mesh) return fail(mesh.error());
        return checked(std::move(*mesh));
    });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

// The parse lock's section ends inside decode_ply, so drawing does not hold up other PLY reads.
// The mesh arrives with its indices already checked and gives up its vectors by move.
Result<model_preview::RgbImage> render_ply_thumbnail(const fs::path& path, std::uint32_t side) {
    auto mesh = decode_ply(path);
    if (!mesh) return fail(mesh.error());
    return model_preview::render_indexed_triangle_mesh(std::move(mesh->positions), std::move(mesh->triangles),
                                                       side);
}

Result<viewer_scene::ViewerScene> load_ply_viewer_scene(const fs::path& path) {
    auto mesh = decode_ply(path);
    if (!mesh) return fail(mesh.error());
    // Taken before the call, because the triangle vector is moved in the same argument list and
    // could be empty by the time its size was read. Dropped degenerate triangles are not counted.
    const std::uint64_t count = mesh->triangles.size();
    return viewer_scene::triangle_scene("ply", std::move(mesh->positions), std::move(mesh->triangles), count);
}

} // namespace kestrova::ply_preview
