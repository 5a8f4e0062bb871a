#pragma once

// Wavefront OBJ (text) and 3DS (binary chunks) as plain triangle meshes for thumbnails and the viewer. Every
// read is bounded: file size, line length, bytes read and vertex and triangle counts have fixed ceilings,
// each with its own message or a silent stop. Neither reader opens a second file (OBJ materials are ignored).

#include "core/guarded.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/model_preview.hpp"
#include "scene3d/viewer_scene.hpp"

#include <filesystem>
#include <optional>
#include <variant>

namespace kestrova::legacy_mesh_preview {

using viewer_scene::Triangle;
using viewer_scene::Vec3;

inline constexpr std::uint64_t kMinFileBytes = 6;
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 34;
inline constexpr std::size_t kReadBuffer = 262'144;
inline constexpr std::size_t kObjMaxLine = 1'048'576; // line break included
inline constexpr std::uint64_t kObjMaxBytes = std::uint64_t{1} << 28;
inline constexpr std::size_t kObjLineTriangles = 250'000;
inline constexpr std::size_t kMaxTriangles = 1'000'000;
inline constexpr std::size_t kMaxVertices = 1'500'000;
// Threads reading one large OBJ at most; the render lock lets one model be read at a time.
inline constexpr unsigned kObjThreads = 4;

// Serialises every OBJ and 3DS decode of the process, rendering and scene building included.
Guarded<std::monostate>& LEGACY_MESH_LOCK();

struct Mesh {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
};

// Whether a ".obj" file is Wavefront text: the gallery, the path resolution and the reader share this test.
bool is_wavefront_obj_file(const std::filesystem::path& path);

// The extension and size checks of both readers; answers the open file.
Result<scene3d::ModelFile> validate_source(const std::filesystem::path& path, std::string_view label);

Result<Mesh> parse_obj(const std::filesystem::path& path);

// How parse_obj divides the text: each line belongs to the range of `rangeBytes` it starts in, and the ranges
// are read by up to `threads` threads (0: by the machine, at most kObjThreads). The mesh never depends on it.
struct ObjSplit {
    std::uint64_t rangeBytes = std::uint64_t{1} << 20;
    unsigned threads = 0;
};
Result<Mesh> parse_obj(const std::filesystem::path& path, const ObjSplit& split);
Result<Mesh> parse_3ds(const std::filesystem::path& path);

// One level of the 3DS chunk tree: its vertices, its faces (indices into them) and a local axis matrix.
struct ThreeDsObject {
    std::vector<Vec3> vertices;
    std::vector<Triangle> faces;
    std::optional<std::array<float, 12>> axes;
};

Result<std::uint16_t> read_u16(scene3d::BufferedModelReader& reader);
Result<float> read_f32(scene3d::BufferedModelReader& reader);
// Walks the chunks from the reader's position up to `level_end`; `chunks` counts over the whole file.
Result<ThreeDsObject> read_3ds_object(scene3d::BufferedModelReader& reader, std::uint64_t level_end,
                                      std::uint64_t file_length, std::uint64_t& chunks, unsigned depth);

Result<model_preview::RgbImage> render_obj_thumbnail(const std::filesystem::path& path, std::uint32_t side);
Result<model_preview::RgbImage> render_3ds_thumbnail(const std::filesystem::path& path, std::uint32_t side);
Result<viewer_scene::ViewerScene> load_obj_viewer_scene(const std::filesystem::path& path);
Result<viewer_scene::ViewerScene> load_3ds_viewer_scene(const std::filesystem::path& path);

} // namespace kestrova::legacy_mesh_preview
