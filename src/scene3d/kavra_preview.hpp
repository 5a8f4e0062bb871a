#pragma once

// Kavra Studio's project files (several named meshes with optional material and texture records) and native
// files (one bare mesh): line-oriented UTF-8 read into one indexed triangle mesh. Every count, number and
// line is bounded, and each rule has its own message; materials and textures are checked, not used.

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "scene3d/kavra_faces.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/model_preview.hpp"
#include "scene3d/read_ahead.hpp"
#include "scene3d/viewer_scene.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::kavra_preview {

// Held through parsing and rendering or scene building: one Kavra file is read at a time.
Guarded<std::monostate>& KAVRA_PREVIEW_LOCK();

inline constexpr std::uint64_t kMaxFileBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxLineBytes = 16'777'216; // line feed included

// The bounded line reader: one reused buffer over a 256 KiB read buffer; a line is never held beyond the
// limit, however long it runs on. A file of more than one buffer is read a few buffers ahead on a worker.
class SafeLines {
public:
    explicit SafeLines(scene3d::ModelFile&& file);
    // The next line without its trailing CR and LF bytes, or nothing at the end. The view lasts until the
    // next call.
    Result<std::optional<std::string_view>> next();
    Result<std::string_view> required(std::string_view section);
    // The unread bytes of the read buffer up to its first non-ASCII byte. Whole lines taken from its front
    // are passed with advance(), which counts them; what is left is read by next() as before.
    std::string_view plain_window();
    void advance(std::size_t bytes, std::uint64_t lines);
    std::uint64_t line_number() const { return line_; }

private:
    Result<bool> fill();

    std::optional<scene3d::ModelFile> file_; // until a read-ahead takes it over
    std::unique_ptr<scene3d::ReadAhead> ahead_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::size_t ascii_end_ = 0; // the first byte at or after begin_ that is not ASCII, or end_
    std::string line_buffer_;
    std::uint64_t line_ = 0;
};

struct ParsedProject {
    PreviewMesh mesh;
    std::string format; // the extension in lower case
};

Result<std::uint64_t> parse_count(std::string_view line, std::string_view keyword, std::uint64_t maximum);
Result<double> parse_finite_f64(std::optional<std::string_view> token, std::string_view label);
Result<void> validate_material(std::string_view line);
Result<void> validate_texture(std::string_view line);

// `point_tests`: the file's ear-clipping budget (smaller only in tests).
Result<ParsedProject> parse_project(const std::filesystem::path& path,
                                    std::uint64_t point_tests = kPointTestBudget);
Result<model_preview::RgbImage> render_kavra_thumbnail(const std::filesystem::path& path, std::uint32_t side);
Result<viewer_scene::ViewerScene> load_kavra_viewer_scene(const std::filesystem::path& path);

} // namespace kestrova::kavra_preview
