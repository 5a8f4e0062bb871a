/*
 * Turns the text form of an FBX file into mesh geometry without building a node tree. The loader
 * reads the whole file, then the text parser walks from one Geometry block to the next, finds the
 * matching closing brace, and cuts the vertex and index arrays out as views into the same text.
 * Numbers are copied only when a list is split at its commas, and each mesh is then appended to
 * one growing result. The first malformed mesh or exceeded limit fails the whole parse.
 */
#include "core/decimal_float.hpp"
#include "scene3d/fbx_preview.hpp"
#include "scene3d/model_file.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace kestrova::fbx_preview {

namespace {

// A fixed ASCII set, independent of the locale. Line breaks belong to it, so a number list may
// wrap over several lines.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The offset of the "}" closing the block opened at `open`, skipping braces inside strings.
std::optional<std::size_t> block_end(std::string_view text, std::size_t open) {
    // `open` must point at a "{": the count then reaches 1 before any "}" is seen, and the
    // unsigned depth can't wrap below zero.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote doesn't end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return i;
        }
    }
    return std::nullopt;
}

constexpr const char* kArrayLimit = "ASCII-FBX-Array überschreitet das sichere Limit.";
constexpr const char* kBadNumber = "ASCII-FBX-Zahl ist ungültig.";

// Calls `take` with every non-empty trimmed comma-separated piece, refusing the 6,000,001st.
template <class F> Result<void> each_value(std::string_view values, F&& take) {
    std::size_t taken = 0;
    while (true) {
        const auto comma = values.find(',');
        const auto piece = trim(values.substr(0, comma));
        // Empty pieces are skipped and not counted, so "1,,2," yields two values and an empty list
        // succeeds with none.
        if (!piece.empty()) {
            if (taken == kMaxArrayValues) return fail(kArrayLimit);
            if (!take(piece)) return fail(kBadNumber);
            ++taken;
        }
        if (comma == std::string_view::npos) return {};
        values.remove_prefix(comma + 1);
    }
}

bool parse_index(std::string_view piece, std::int64_t& out) {
    // std::from_chars accepts a minus but no plus, so one leading plus is removed here. Negative
    // values must pass: FBX stores the last corner of a polygon complemented, so 0,1,-3 is the
    // triangle 0,1,2.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty() || piece.front() == '+') return false;
    const char* end = piece.data() + piece.size();
    const auto r = std::from_chars(piece.data(), end, out);
    // The whole piece must be consumed, otherwise "1.5" would pass as 1.
    return r.ec == std::errc{} && r.ptr == end;
}

} // namespace

// A match counts only if nothing but whitespace precedes it on its line, which rules out the name
// inside a longer word or a quoted value. The result is the offset of the name, not of the line.
// Nesting depth is ignored.
std::optional<std::size_t> find_ascii_node(std::string_view text, std::string_view name, std::size_t from) {
    while (from <= text.size()) {
        const auto at = text.find(name, from);
        if (at == std::string_view::npos) return std::nullopt;
        const auto line = text.find_last_of("\n\r", at == 0 ? 0 : at - 1);
        const std::size_t begin = (at == 0 || line == std::string_view::npos) ? 0 : line + 1;
        bool blank = true;
        for (std::size_t i = begin; i < at && blank; ++i)
            blank = is_space(text[i]);
        if (blank) return at;
        from = at + 1;
    }
    return std::nullopt;
}

// Returns a view into `block`, valid only as long as that text.
Result<std::string_view> ascii_array_body(std::string_view block, std::string_view name) {
    const auto at = find_ascii_node(block, name, 0);
    if (!at) return fail(fmt::format("ASCII-FBX-Feld {} fehlt.", name));
    const auto open = block.find('{', *at);
    if (open == std::string_view::npos) return fail("ASCII-FBX-Array besitzt keinen Block.");
    const auto close = block_end(block, open);
    if (!close) return fail("ASCII-FBX-Array ist unvollständig.");
    const auto head = block.substr(*at, open - *at);
    // The length after the star is optional and checked only against the limit, before any value
    // is read; it isn't compared with the number of values found.
    if (const auto star = head.find('*'); star != std::string_view::npos) {
        const auto digits = head.substr(star + 1);
        std::uint64_t declared = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), declared);
        if (r.ec != std::errc{} || r.ptr == digits.data()) return fail("ASCII-FBX-Arraylänge ist ungültig.");
        if (declared > kMaxArrayValues) return fail(kArrayLimit);
    }
    const auto inner = block.substr(open + 1, *close - open - 1);
    const auto a = inner.find("a:");
    if (a == std::string_view::npos) return fail("ASCII-FBX-Arraywerte fehlen.");
    return inner.substr(a + 2);
}

Result<PreviewGeometry> parse_ascii_fbx_text(std::string_view text) {
    PreviewGeometry geometry;
    std::size_t cursor = 0;
    std::size_t nodes = 0;
    while (auto at = find_ascii_node(text, "Geometry:", cursor)) {
        if (nodes == kMaxNodes) return fail("ASCII-FBX überschreitet das sichere Knotenlimit.");
        const auto open = text.find('{', *at);
        if (open == std::string_view::npos) return fail("ASCII-FBX-Geometrieblock fehlt.");
        const auto close = block_end(text, open);
        if (!close) return fail("ASCII-FBX-Geometrieblock ist unvollständig.");
        ++nodes;
        // Moves past the whole block before the mesh test, so that skipping a non-mesh block can't
        // find it again. Such blocks still count towards the node limit.
        cursor = *close + 1;
        if (text.substr(*at, open - *at).find("\"Mesh\"") == std::string_view::npos) continue;
        const auto body = text.substr(open + 1, *close - open - 1);

        GeometryArrays arrays;
        auto coords = ascii_array_body(body, "Vertices:");
        if (!coords) return fail(coords.error());
        std::vector<double> vertices;
        auto read = each_value(*coords, [&](std::string_view piece) {
            // Coordinates end as 32-bit floats, so the shared float reader rounds them once.
            auto v = parse_decimal_float(piece);
            if (!v) return false;
            vertices.push_back(*v);
            return true;
        });
        if (!read) return fail(read.error());
        auto polygon = ascii_array_body(body, "PolygonVertexIndex:");
        if (!polygon) return fail(polygon.error());
        std::vector<std::int64_t> indices;
        read = each_value(*polygon, [&](std::string_view piece) {
            std::int64_t v = 0;
            if (!parse_index(piece, v)) return false;
            indices.push_back(v);
            return true;
        });
        if (!read) return fail(read.error());
        arrays.vertices = std::move(vertices);
        arrays.polygon_vertex_index = std::move(indices);
        if (auto appended = geometry.append(std::move(arrays)); !appended) return fail(appended.error());
    }
    // Text without a mesh block reaches this point too and gives an empty geometry, not an error.
    return geometry;
}

Result<PreviewGeometry> parse_ascii_fbx(const std::filesystem::path& path) {
    auto bytes =
        scene3d::read_model_file(path, kMaxAsciiBytes, "ASCII-FBX überschreitet das sichere Dateilimit.");
    if (!bytes) {
        // The limit message is recognised by its text, so this literal must match the one passed
        // to the reader; otherwise it would get the prefix for unreadable files.
        if (bytes.error() == "ASCII-FBX überschreitet das sichere Dateilimit.") return fail(bytes.error());
        return fail(fmt::format("ASCII-FBX nicht lesbar: {}", bytes.error()));
    }
    return parse_ascii_fbx_text(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

} // namespace kestrova::fbx_preview
