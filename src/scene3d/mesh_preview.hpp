#pragma once

// STL models, binary and ASCII, up to 1 GiB, for the 3D viewer and for thumbnails. The file is never held in
// memory: each pass reopens it and streams its triangles to one routine. By the triangle count C the mesh is
// assembled unwelded (every triangle its own three vertices), welded (exactly equal corners merged) or, for
// very large files and after a weld overflow, clustered on a grid while streaming. Results are in the file's
// axes (z up); both entry points turn them to y up.
//
// The kind is decided by size alone: 84 + 50 * count bytes (count at bytes 80..83) is binary, anything else
// (and every file of 83 bytes or less) is ASCII.

#include "core/guarded.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/model_preview.hpp"
#include "scene3d/viewer_scene.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrova::mesh_preview {

using viewer_scene::Triangle32;
using viewer_scene::Vec3;

inline constexpr std::uint64_t kStlMinBytes = 15;
inline constexpr std::uint64_t kStlMaxBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kStlMaxTriangles = 21'474'834; // the largest binary count within 1 GiB

// Serialises every STL and COLLADA decode of the process, scene building and rendering included.
Guarded<std::monostate>& MESH_PARSE_LOCK();

// Runs `decode` (answering a Result) under MESH_PARSE_LOCK. The lock guards no data, so a failed allocation
// fails only this decode: it is thrown again once the lock is free, for the task's edge, instead of marking
// the lock damaged for every later one.
template <class Decode> std::invoke_result_t<Decode&> with_mesh_parse_lock(Decode&& decode) {
    std::exception_ptr failed_allocation;
    auto locked = MESH_PARSE_LOCK().with([&](std::monostate&) -> std::invoke_result_t<Decode&> {
        try {
            return decode();
        } catch (const std::bad_alloc&) {
            failed_allocation = std::current_exception();
            return fail(std::string());
        }
    });
    if (failed_allocation) std::rethrow_exception(failed_allocation);
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

struct StlLimits {
    std::size_t unwelded_max_triangles = 0;
    std::size_t welded_max_triangles = 0;
    std::size_t welded_max_vertices = 0;
    std::size_t cluster_target = 0;
};

struct StlMesh {
    std::vector<Vec3> positions;
    std::vector<Triangle32> triangles;
    std::uint64_t source_triangles = 0;
};

using Corners = std::array<Vec3, 3>;

// What a pass routine answers for one triangle (an error ends the pass and the decode).
enum class Flow { Continue, Stop };

// The probed file.
struct StlSource {
    bool ascii = false;
    std::uint64_t declared_triangles = 0; // binary files only
    std::filesystem::path path;
    std::uint64_t size = 0;

    static Result<StlSource> open(const std::filesystem::path& path);
    // The file opened afresh for one pass; a changed size fails.
    Result<scene3d::ModelFile> reader() const;
};

Result<StlMesh> decode_stl_source_axes(const std::filesystem::path& path, const StlLimits& limits);

// Runs at the start of every pass of this thread's decodes (tests change the file between passes).
void set_pass_hook_for_test(std::function<void()> hook);

// How ASCII passes split a file: up to `threads` helper threads read chunks of `chunk_bytes` side by side,
// each reading on up to `lookahead_bytes` past its end for the numbers of its last vertex. Results and
// messages never depend on it.
struct AsciiSplit {
    std::size_t chunk_bytes = std::size_t{2} << 20;
    std::size_t lookahead_bytes = std::size_t{16} << 10;
    unsigned threads = 0; // 0: by the machine, at most 8; 1: the plain serial pass
};

// Splits this thread's ASCII passes as given, small files too (tests place chunk edges); nothing: the
// default.
void set_ascii_split_for_test(std::optional<AsciiSplit> split);

// The threads this thread's binary clustering passes run besides the caller (0: the caller alone, as when
// none can start); nothing: by the machine. Results and messages never depend on it.
void set_binary_threads_for_test(std::optional<unsigned> helpers);

// (x, y, z) -> (x, z, -y).
void to_viewer_axes(std::vector<Vec3>& positions);

Result<viewer_scene::ViewerScene> load_stl_viewer_scene(const std::filesystem::path& path);
Result<model_preview::RgbImage> render_stl_thumbnail(const std::filesystem::path& path, std::uint32_t side);

} // namespace kestrova::mesh_preview
