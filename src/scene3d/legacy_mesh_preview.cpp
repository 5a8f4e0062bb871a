#include "scene3d/legacy_mesh_preview.hpp"

#include "core/decimal_float.hpp"
#include "core/text.hpp"
#include "library/path_checks.hpp"
#include "scene3d/line_feeds.hpp"
#include "scene3d/triangle_scene.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrova::legacy_mesh_preview {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBadVertex = "OBJ enthält eine ungültige Vertexkoordinate.";
constexpr const char* kTruncated3ds = "3DS-Daten sind abgeschnitten.";
constexpr const char* kBadChunkLength = "3DS enthält eine ungültige Chunklänge.";
constexpr unsigned kMax3dsDepth = 64;
constexpr std::uint64_t kMax3dsChunks = 1'000'000;
constexpr std::size_t kMax3dsName = 4096;

bool is_obj_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A face token's vertex number as an index into the positions read so far; nothing drops the token.
std::optional<std::size_t> face_index(std::string_view token, std::size_t vertex_count) {
    token = token.substr(0, token.find('/'));
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    if (token.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), magnitude);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    const std::uint64_t signed_max = std::numeric_limits<std::int64_t>::max();
    if (magnitude == 0 || magnitude > signed_max + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::size_t>(magnitude - 1);
    if (magnitude > vertex_count) return std::nullopt;
    return vertex_count - static_cast<std::size_t>(magnitude);
}

// The three numbers of a "v" line from `i` on.
[[gnu::noinline]] Result<void> obj_vertex(std::string_view line, std::size_t i, Mesh& mesh) {
    Vec3 p{};
    // Each number is split off and read in one pass.
    for (float& c : p) {
        while (i < line.size() && is_obj_space(line[i]))
            ++i;
        std::size_t used = 0;
        const auto value = i < line.size() ? parse_decimal_float_token(line.substr(i), used) : std::nullopt;
        if (!value || !std::isfinite(*value)) return fail(kBadVertex);
        c = *value;
        i += used;
    }
    mesh.positions.push_back(p);
    return {};
}

// The vertex numbers of an "f" line from `i` on; `indices` is scratch space kept between lines.
[[gnu::noinline]] void obj_face(std::string_view line, std::size_t i, Mesh& mesh,
                                std::vector<std::size_t>& indices) {
    const std::size_t count = mesh.positions.size();
    indices.clear();
    while (i < line.size()) {
        while (i < line.size() && is_obj_space(line[i]))
            ++i;
        const std::size_t from = i;
        while (i < line.size() && !is_obj_space(line[i]))
            ++i;
        if (i == from) break;
        const auto index = face_index(line.substr(from, i - from), count);
        if (!index) continue;
        if (*index >= count) return; // the whole face
        indices.push_back(*index);
    }
    if (indices.size() < 3) return;
    for (std::size_t j = 1; j + 1 < indices.size(); ++j) {
        const Triangle t{indices[0], indices[j], indices[j + 1]};
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
        mesh.triangles.push_back(t);
        if (mesh.triangles.size() >= kMaxTriangles) break;
    }
}

// One OBJ line (line break included) into the mesh. Kept small so the line loop takes it in: most lines of a
// large model are vertices past the limit, decided here by their keyword alone.
inline Result<void> obj_line(std::string_view line, Mesh& mesh, std::vector<std::size_t>& indices) {
    std::size_t i = 0;
    while (i < line.size() && is_obj_space(line[i]))
        ++i;
    const std::size_t keyword = i;
    while (i < line.size() && !is_obj_space(line[i]))
        ++i;
    if (i - keyword != 1) return {};
    if (line[keyword] == 'v') {
        if (mesh.positions.size() >= kMaxVertices) return {};
        return obj_vertex(line, i, mesh);
    }
    if (line[keyword] == 'f') obj_face(line, i, mesh, indices);
    return {};
}

Result<ThreeDsObject> read_level(scene3d::BufferedModelReader& reader, std::uint64_t level_end,
                                 std::uint64_t file_length, std::uint64_t& chunks, unsigned depth);

void merge(ThreeDsObject& level, ThreeDsObject&& child) {
    if (level.vertices.size() + child.vertices.size() > kMaxVertices || level.faces.size() >= kMaxTriangles)
        return;
    const std::size_t base = level.vertices.size();
    const std::size_t child_count = child.vertices.size();
    level.vertices.insert(level.vertices.end(), child.vertices.begin(), child.vertices.end());
    for (const auto& f : child.faces) {
        if (level.faces.size() >= kMaxTriangles) break;
        if (f[0] >= child_count || f[1] >= child_count || f[2] >= child_count) continue;
        level.faces.push_back({f[0] + base, f[1] + base, f[2] + base});
    }
}

Result<void> read_vertex_list(scene3d::BufferedModelReader& reader, ThreeDsObject& level) {
    auto count = read_u16(reader);
    if (!count) return fail(count.error());
    std::vector<Vec3> vertices;
    vertices.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        Vec3 p{};
        for (float& c : p) {
            auto value = read_f32(reader);
            if (!value) return fail(value.error());
            c = *value;
        }
        vertices.push_back(p);
    }
    level.vertices = std::move(vertices);
    return {};
}

Result<void> read_face_list(scene3d::BufferedModelReader& reader, ThreeDsObject& level) {
    auto count = read_u16(reader);
    if (!count) return fail(count.error());
    std::vector<Triangle> faces;
    faces.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        std::uint16_t v[4];
        for (auto& x : v) {
            auto value = read_u16(reader);
            if (!value) return fail(value.error());
            x = *value;
        }
        if (v[0] != v[1] && v[1] != v[2] && v[0] != v[2]) faces.push_back({v[0], v[1], v[2]});
    }
    level.faces = std::move(faces);
    return {};
}

Result<void> read_object_name(scene3d::BufferedModelReader& reader, std::uint64_t chunk_end) {
    for (std::size_t length = 0;; ++length) {
        if (reader.position() >= chunk_end || length > kMax3dsName)
            return fail("3DS-Objektname ist ungültig.");
        char c = 0;
        auto ok = reader.read_exact(&c, 1);
        if (!ok) return fail(ok.error());
        if (!*ok) return fail("3DS-Objektname ist abgeschnitten.");
        if (c == '\0') return {};
    }
}

Result<ThreeDsObject> read_level(scene3d::BufferedModelReader& reader, std::uint64_t level_end,
                                 std::uint64_t file_length, std::uint64_t& chunks, unsigned depth) {
    if (depth > kMax3dsDepth) return fail("3DS überschreitet das sichere Verschachtelungslimit.");
    ThreeDsObject level;
    for (;;) {
        const std::uint64_t p = reader.position();
        if (p + 6 > level_end || level.faces.size() > kMaxTriangles - 1) return level;
        if (chunks < std::numeric_limits<std::uint64_t>::max()) ++chunks;
        if (chunks > kMax3dsChunks) return fail("3DS überschreitet das sichere Chunklimit.");
        auto id = read_u16(reader);
        if (!id) return fail(id.error());
        std::uint32_t length = 0;
        for (int k = 0; k < 2; ++k) {
            auto half = read_u16(reader);
            if (!half) return fail(half.error());
            length |= std::uint32_t{*half} << (16 * k);
        }
        const std::uint64_t e = p + length; // p is below 2^63: no overflow
        if (e > file_length || length < 6 || e > level_end) return fail(kBadChunkLength);
        Result<void> handled;
        switch (*id) {
        case 0x4d4d:
        case 0x3d3d:
        case 0x4100: {
            auto child = read_level(reader, e, file_length, chunks, depth + 1);
            if (!child) return fail(child.error());
            merge(level, std::move(*child));
            break;
        }
        case 0x4000: {
            if (auto named = read_object_name(reader, e); !named) return fail(named.error());
            auto child = read_level(reader, e, file_length, chunks, depth + 1);
            if (!child) return fail(child.error());
            merge(level, std::move(*child));
            break;
        }
        case 0x4110:
            handled = read_vertex_list(reader, level);
            break;
        case 0x4120:
            handled = read_face_list(reader, level);
            break;
        case 0x4160: {
            std::array<float, 12> axes{};
            for (float& f : axes) {
                auto value = read_f32(reader);
                if (!value) return fail(value.error());
                f = *value;
            }
            level.axes = axes;
            break;
        }
        default:
            break;
        }
        if (!handled) return fail(handled.error());
        if (auto ok = reader.seek(e); !ok)
            return fail(fmt::format("3DS-Chunk kann nicht übersprungen werden: {}", ok.error()));
    }
}

template <class Build> auto with_lock(Build&& build) -> std::invoke_result_t<Build> {
    auto locked = LEGACY_MESH_LOCK().with([&](std::monostate&) { return build(); });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

Result<model_preview::RgbImage> render(Result<Mesh> (*parse)(const fs::path&), const fs::path& path,
                                       std::uint32_t side) {
    return with_lock([&]() -> Result<model_preview::RgbImage> {
        auto mesh = parse(path);
        if (!mesh) return fail(mesh.error());
        return model_preview::render_indexed_triangle_mesh(std::move(mesh->positions),
                                                           std::move(mesh->triangles), side);
    });
}

Result<viewer_scene::ViewerScene> scene(Result<Mesh> (*parse)(const fs::path&), std::string_view label,
                                        const fs::path& path) {
    return with_lock([&]() -> Result<viewer_scene::ViewerScene> {
        auto mesh = parse(path);
        if (!mesh) return fail(mesh.error());
        const std::uint64_t count = mesh->triangles.size();
        return viewer_scene::triangle_scene(label, std::move(mesh->positions), std::move(mesh->triangles),
                                            count);
    });
}

} // namespace

Guarded<std::monostate>& LEGACY_MESH_LOCK() {
    static Guarded<std::monostate> lock("Die OBJ-/3DS-Vorschausperre ist beschädigt.");
    return lock;
}

bool is_wavefront_obj_file(const fs::path& path) {
    return path_checks::is_wavefront_obj_file(path);
}

Result<scene3d::ModelFile> validate_source(const fs::path& path, std::string_view label) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    const std::string_view extension =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    if (dot == std::string::npos || !text::is_valid_utf8(extension) || !text::ascii_iequals(extension, label))
        return fail(fmt::format("Der Renderer unterstützt nur {}-Dateien.", label));
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("{} kann nicht gelesen werden: {}", label, file.error()));
    if (file->size() < kMinFileBytes || file->size() > kMaxFileBytes)
        return fail(fmt::format("{}-Dateigröße liegt außerhalb des sicheren Bereichs.", label));
    return std::move(*file);
}

Result<Mesh> parse_obj(const fs::path& path) {
    auto file = validate_source(path, "OBJ");
    if (!file) return fail(file.error());
    if (!is_wavefront_obj_file(path))
        return fail("Die .obj-Datei ist kein textbasiertes Wavefront-3D-Modell.");
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    std::uint64_t total = 0;
    std::string line; // a line cut by the buffer's end, line break included once complete
    std::vector<std::size_t> indices;
    Mesh mesh;
    // One line into the mesh; false once the reader stops (triangle or byte limit).
    auto take_line = [&](std::string_view view) -> Result<bool> {
        total += view.size();
        if (auto ok = obj_line(view, mesh, indices); !ok) return fail(ok.error());
        return total < kObjMaxBytes && mesh.triangles.size() < kObjLineTriangles;
    };
    // Never more than the limit and one byte are held: a line that lies whole in the buffer is read in
    // place, only one cut by the buffer's end is carried over.
    for (bool more = true; more;) {
        auto n = file->read_some(buffer.get(), kReadBuffer);
        if (!n) return fail(fmt::format("OBJ-Zeile kann nicht gelesen werden: {}", n.error()));
        if (*n == 0) {
            if (!line.empty()) {
                auto ok = take_line(line);
                if (!ok) return fail(ok.error());
            }
            break;
        }
        const char* from = buffer.get();
        const char* const end = from + *n;
        scene3d::LineFeeds breaks(from, end);
        const char* lf = breaks.next();
        if (!line.empty()) {
            const std::size_t take = lf ? static_cast<std::size_t>(lf - from) + 1 : *n;
            if (line.size() + take > kObjMaxLine) return fail("OBJ enthält eine übergroße Zeile.");
            line.append(from, take);
            if (!lf) continue;
            auto ok = take_line(line);
            if (!ok) return fail(ok.error());
            if (!*ok) break;
            line.clear();
            from = lf + 1;
            lf = breaks.next();
        }
        for (; lf; lf = breaks.next()) {
            auto ok = take_line(std::string_view(from, static_cast<std::size_t>(lf - from) + 1));
            if (!ok) return fail(ok.error());
            from = lf + 1;
            if (!*ok) {
                more = false;
                break;
            }
        }
        if (more) line.assign(from, end);
    }
    if (mesh.triangles.empty())
        return fail("OBJ enthält im sicheren Lesebereich keine darstellbare Geometrie.");
    return mesh;
}

Result<std::uint16_t> read_u16(scene3d::BufferedModelReader& reader) {
    unsigned char b[2];
    auto ok = reader.read_exact(b, 2);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(kTruncated3ds);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

Result<float> read_f32(scene3d::BufferedModelReader& reader) {
    unsigned char b[4];
    auto ok = reader.read_exact(b, 4);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(kTruncated3ds);
    const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                               std::uint32_t{b[3]} << 24;
    const auto value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) return fail("3DS enthält eine ungültige Koordinate.");
    return value;
}

Result<ThreeDsObject> read_3ds_object(scene3d::BufferedModelReader& reader, std::uint64_t level_end,
                                      std::uint64_t file_length, std::uint64_t& chunks, unsigned depth) {
    return read_level(reader, level_end, file_length, chunks, depth);
}

Result<Mesh> parse_3ds(const fs::path& path) {
    auto file = validate_source(path, "3DS");
    if (!file) return fail(file.error());
    const std::uint64_t size = file->size();
    scene3d::BufferedModelReader reader(std::move(*file), kReadBuffer);
    std::uint64_t chunks = 0;
    auto object = read_3ds_object(reader, size, size, chunks, 0);
    if (!object) return fail(object.error());
    Mesh mesh;
    if (object->vertices.size() <= kMaxVertices) {
        const std::size_t count = object->vertices.size();
        for (const auto& f : object->faces) {
            if (mesh.triangles.size() >= kMaxTriangles) break;
            if (f[0] < count && f[1] < count && f[2] < count) mesh.triangles.push_back(f);
        }
        mesh.positions = std::move(object->vertices);
    }
    if (mesh.triangles.empty()) return fail("3DS enthält keine darstellbare Dreiecksgeometrie.");
    return mesh;
}

Result<model_preview::RgbImage> render_obj_thumbnail(const fs::path& path, std::uint32_t side) {
    return render(&parse_obj, path, side);
}
Result<model_preview::RgbImage> render_3ds_thumbnail(const fs::path& path, std::uint32_t side) {
    return render(&parse_3ds, path, side);
}
Result<viewer_scene::ViewerScene> load_obj_viewer_scene(const fs::path& path) {
    return scene(&parse_obj, "obj", path);
}
Result<viewer_scene::ViewerScene> load_3ds_viewer_scene(const fs::path& path) {
    return scene(&parse_3ds, "3ds", path);
}

} // namespace kestrova::legacy_mesh_preview
