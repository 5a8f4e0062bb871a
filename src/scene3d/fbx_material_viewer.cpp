#include "scene3d/fbx_material_viewer.hpp"

#include "core/fd.hpp"
#include "core/text.hpp"
#include "platform/helper_process.hpp"
#include "scene3d/fbx_binary_parser.hpp"
#include "scene3d/fbx_material_helper.hpp"
#include "scene3d/fbx_preview.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/textured_scene.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace kestrova::fbx_material_viewer {

namespace {

namespace fs = std::filesystem;
namespace rec = fbx_material_record;

constexpr const char* kUnreadable = "FBX-Materialansicht konnte nicht gelesen werden: {}";
// The record can hold at most the viewer's limits; the helper cannot write more, and nothing longer is read.
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{512} << 20;

std::mutex helper_mutex;
MaterialHelper configured;

// At most two helpers at once: each may take 2 GiB.
std::mutex slots_mutex;
std::condition_variable slots_free;
int running = 0;

struct Slot {
    Slot() {
        std::unique_lock lock(slots_mutex);
        slots_free.wait(lock, [] { return running < 2; });
        ++running;
    }
    ~Slot() {
        {
            std::lock_guard lock(slots_mutex);
            --running;
        }
        slots_free.notify_one();
    }
};

bool finite(float v) {
    return std::isfinite(v);
}

// Fitted to the helper's peak on meshes of 0.1 to 5.9 million polygon vertices, with and without UV layers:
// Assimp holds the whole file, about 30 bytes per array element of every mesh it keeps and about 90 more per
// element of the mesh it is converting, and it converts every mesh before it answers. The base is what the
// app's own executable takes before it reads a byte: its libraries and their start-up mappings came to about
// 600 MiB of address space, which the limit counts too.
constexpr std::uint64_t kHelperBaseBytes = std::uint64_t{752} << 20;
constexpr double kBytesPerKeptElement = 32;
constexpr double kBytesPerConvertedElement = 96;
// The limit is on address space, not on the resident pages the figures above were fitted to: on quad grids,
// strips, 8- to 32-gons, many small meshes and meshes of many materials, with and without UVs and normals,
// the helper's need beyond its start came to up to about 512 bytes a polygon corner, far above what a mesh
// with so few lists gets from its elements.
constexpr double kBytesPerConvertedCorner = 512;
// Each shown mesh costs Assimp its objects, node and converted mesh whatever its size: on 5,000 to 75,000
// one-quad meshes that came to up to 10 KiB each beyond the terms above.
constexpr double kBytesPerShownMesh = 10 << 10;

struct SurveyedGeometry {
    std::uint64_t elements = 0; // of every array in its record
    std::uint64_t polygon_vertices = 0;
    std::uint64_t triangles = 0; // counted by the text survey only
    std::uint64_t instances = 0; // models the scene root reaches that show it
};

// What a file asks of Assimp, from a binary file's record headers alone (no array is read) or one scan of a
// text file. Past the reader's own bounds on models and links the rest is left out, which can only make a
// refusal less likely.
struct Survey {
    std::unordered_map<std::int64_t, SurveyedGeometry> geometries;
    std::unordered_set<std::int64_t> models;
    std::vector<std::pair<std::int64_t, std::int64_t>> links; // OO (child, parent) of geometries and models
};

// A loaded value, or nothing for an absent or refused one; only a damaged file fails.
template <class T> Result<std::optional<T>> value_of(fbx_binary::Loaded<T>&& v) {
    if (v) return std::move(*v);
    if (v.error().damaged) return fail(v.error().text);
    return std::optional<T>{};
}

Result<void> read_link(fbx_binary::Parser& parser, Survey& s) {
    auto type = value_of(parser.load_string());
    if (!type) return fail(type.error());
    auto child = value_of(parser.load_integer());
    if (!child) return fail(child.error());
    auto parent = value_of(parser.load_integer());
    if (!parent) return fail(parent.error());
    if (!*type || !*child || !*parent || **type != "OO") return {};
    if (s.links.size() < fbx_preview::kMaxSceneConnections &&
        (s.geometries.contains(**child) || s.models.contains(**child)))
        s.links.emplace_back(**child, **parent);
    return {};
}

// Node starts with their depth, for walks that follow one record (a geometry) until it closes.
template <class Held> class StartWalk {
public:
    explicit StartWalk(fbx_binary::Parser& parser) : parser_(parser) {}
    // The next start's name, nothing at the end of the file; `held` is dropped when its record closes.
    Result<std::optional<std::string>> next(std::optional<std::pair<Held, std::uint64_t>>& held) {
        for (;;) {
            auto event = parser_.next();
            if (!event) return fail(event.error());
            if (std::holds_alternative<fbx_binary::EndOfFile>(*event)) return std::optional<std::string>{};
            if (auto* start = std::get_if<fbx_binary::StartNode>(&*event)) {
                at_ = depth_++;
                return std::optional<std::string>{std::move(start->name)};
            }
            if (depth_ > 0) --depth_;
            if (held && held->second == depth_) held.reset();
        }
    }
    std::uint64_t depth() const { return at_; } // of the last start
private:
    fbx_binary::Parser& parser_;
    std::uint64_t depth_ = 0, at_ = 0;
};

// Assimp converts only the models it reaches from the scene root.
void count_instances(Survey& s) {
    std::unordered_map<std::int64_t, std::int64_t> parent_of;
    for (const auto& [child, parent] : s.links)
        if (s.models.contains(child)) parent_of.try_emplace(child, parent);
    const auto reached = [&](std::int64_t model) {
        for (std::uint64_t step = 0; step <= fbx_preview::kMaxDepth; ++step) {
            const auto up = parent_of.find(model);
            if (up == parent_of.end()) return false;
            if (up->second == 0) return true;
            model = up->second;
        }
        return false;
    };
    for (const auto& [child, parent] : s.links)
        if (auto g = s.geometries.find(child);
            g != s.geometries.end() && s.models.contains(parent) && reached(parent))
            ++g->second.instances;
}

Result<Survey> survey_file(scene3d::ModelFile&& file) {
    auto parser = fbx_binary::Parser::open(std::move(file));
    if (!parser) return fail(parser.error());
    Survey s;
    StartWalk<std::int64_t> walk(*parser);
    std::optional<std::pair<std::int64_t, std::uint64_t>> geometry; // its id and depth
    for (;;) {
        auto name = walk.next(geometry);
        if (!name) return fail(name.error());
        if (!*name) break;
        const std::uint64_t at = walk.depth();
        if (geometry) {
            auto count = value_of(parser->load_array_count());
            if (!count) return fail(count.error());
            if (!*count) continue;
            SurveyedGeometry& g = s.geometries[geometry->first];
            g.elements += **count;
            if (**name == "PolygonVertexIndex" && at == geometry->second + 1) g.polygon_vertices += **count;
            continue;
        }
        if (**name == "Geometry" || **name == "Model") {
            auto id = value_of(parser->load_integer());
            if (!id) return fail(id.error());
            if (!*id) continue;
            if (**name == "Model") {
                if (s.models.size() < fbx_preview::kMaxSceneModels) s.models.insert(**id);
            } else if (s.geometries.size() < fbx_preview::kMaxSceneModels) {
                s.geometries.try_emplace(**id);
                geometry.emplace(**id, at);
            }
            continue;
        }
        if (**name == "C")
            if (auto r = read_link(*parser, s); !r) return fail(r.error());
    }
    count_instances(s);
    return s;
}

// One pass over a text file's keys, braces and value lists; no number of an `a:` list is parsed. Its
// elements are counted by their first characters, and in a polygon index list a leading "-" closes a
// polygon, which gives the triangles too. A layout the walk does not follow fails, and the file goes to the
// helper unchecked.
class TextSurvey {
public:
    explicit TextSurvey(std::string_view text) : text_(text) {}

    Result<Survey> run() {
        constexpr const char* kUnfollowed = "ASCII-FBX-Aufbau nicht erkannt";
        std::string_view key; // the last key, which owns a block opened after it
        while (skip_blank(), at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '{') {
                ++at_;
                index_owned_.push_back(key == "PolygonVertexIndex");
                key = {};
                continue;
            }
            if (c == '}') {
                ++at_;
                if (index_owned_.empty()) return fail(kUnfollowed);
                index_owned_.pop_back();
                if (geometry_ && index_owned_.size() == geometry_->second) geometry_.reset();
                continue;
            }
            if (c == '"') {
                if (!skip_string()) return fail(kUnfollowed);
                continue;
            }
            const std::size_t begin = at_;
            while (at_ < text_.size() && is_key_char(text_[at_]))
                ++at_;
            if (at_ == begin) { // a comma, a number's sign or "*"
                ++at_;
                continue;
            }
            if (at_ == text_.size() || text_[at_] != ':') continue; // a value
            key = text_.substr(begin, at_ - begin);
            ++at_;
            if (auto r = take(key); !r) return fail(r.error());
        }
        count_instances(s_);
        return std::move(s_);
    }

private:
    static bool is_key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '|';
    }
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

    void skip_blank() {
        while (at_ < text_.size()) {
            if (is_space(text_[at_])) {
                ++at_;
            } else if (text_[at_] == ';') { // a comment runs to the line's end
                const auto end = text_.find('\n', at_);
                at_ = end == std::string_view::npos ? text_.size() : end;
            } else {
                return;
            }
        }
    }
    // No escapes: the helper's reader ends a string at the next quote whatever stands before it, and the
    // survey must see the same blocks.
    bool skip_string() {
        const auto end = text_.find('"', at_ + 1);
        if (end == std::string_view::npos) return false;
        at_ = end + 1;
        return true;
    }
    std::optional<std::int64_t> integer() {
        skip_blank();
        std::int64_t v = 0;
        const char* end = text_.data() + text_.size();
        const auto r = std::from_chars(text_.data() + at_, end, v);
        if (r.ec != std::errc{}) return std::nullopt;
        at_ = static_cast<std::size_t>(r.ptr - text_.data());
        return v;
    }
    bool comma() {
        skip_blank();
        if (at_ == text_.size() || text_[at_] != ',') return false;
        ++at_;
        return true;
    }

    Result<void> take(std::string_view key) {
        const std::size_t depth = index_owned_.size();
        if (geometry_ && depth <= geometry_->second) geometry_.reset(); // it had no block
        if (geometry_) {
            if (key == "a") return count_list(depth == geometry_->second + 2 && index_owned_.back());
            return {};
        }
        if (key == "Geometry" || key == "Model") {
            const auto id = integer();
            if (!id) return {};
            if (key == "Model") {
                if (s_.models.size() < fbx_preview::kMaxSceneModels) s_.models.insert(*id);
            } else if (s_.geometries.size() < fbx_preview::kMaxSceneModels) {
                s_.geometries.try_emplace(*id);
                geometry_.emplace(*id, depth);
            }
            return {};
        }
        if (key == "C") {
            skip_blank();
            if (at_ == text_.size() || text_[at_] != '"') return {};
            const std::size_t open = at_;
            if (!skip_string()) return fail("ASCII-FBX-Zeichenkette ist unvollständig");
            const bool oo = text_.substr(open, at_ - open) == "\"OO\"";
            if (!oo || !comma()) return {};
            const auto child = integer();
            if (!child || !comma()) return {};
            const auto parent = integer();
            if (!parent) return {};
            if (s_.links.size() < fbx_preview::kMaxSceneConnections &&
                (s_.geometries.contains(*child) || s_.models.contains(*child)))
                s_.links.emplace_back(*child, *parent);
        }
        return {};
    }

    // The elements of the list up to its closing brace, which is left for the walk.
    Result<void> count_list(bool polygon) {
        SurveyedGeometry& g = s_.geometries[geometry_->first];
        std::uint64_t elements = 0, corners = 0, triangles = 0;
        bool inside = false; // within an element
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (c == '}') break;
            if (c == ',') {
                inside = false;
            } else if (c == '"' || c == '{' || c == ';') {
                return fail("ASCII-FBX-Array enthält unerwartete Zeichen");
            } else if (!inside && !is_space(c)) {
                inside = true;
                ++elements;
                ++corners;
                if (c == '-') {
                    if (corners >= 3) triangles += corners - 2;
                    corners = 0;
                }
            }
        }
        g.elements += elements;
        if (polygon) {
            g.polygon_vertices += elements;
            g.triangles += triangles;
        }
        return {};
    }

    std::string_view text_;
    std::size_t at_ = 0;
    // Per open block whether a PolygonVertexIndex key owns it: one bit a level, as a hostile file may open
    // a block with nearly every byte.
    std::vector<bool> index_owned_;
    std::optional<std::pair<std::int64_t, std::size_t>> geometry_; // its id and the depth of its key
    Survey s_;
};

// The triangles the shown instances hold, counted until they pass `limit`.
Result<std::uint64_t> shown_triangles(scene3d::ModelFile&& file, const Survey& s, std::uint64_t limit) {
    auto parser = fbx_binary::Parser::open(std::move(file));
    if (!parser) return fail(parser.error());
    const fbx_binary::ArrayLimit cap{fbx_preview::kMaxArrayValues, "FBX-Polygonlimit",
                                     "begrenzte FBX-Polygonindexliste"};
    std::uint64_t total = 0;
    StartWalk<std::uint64_t> walk(*parser);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> geometry; // its instances and depth
    for (;;) {
        auto name = walk.next(geometry);
        if (!name) return fail(name.error());
        if (!*name) return total;
        const std::uint64_t at = walk.depth();
        if (!geometry && **name == "Geometry") {
            auto id = value_of(parser->load_integer());
            if (!id) return fail(id.error());
            if (!*id) continue;
            const auto g = s.geometries.find(**id);
            if (g != s.geometries.end() && g->second.instances > 0) geometry.emplace(g->second.instances, at);
            continue;
        }
        if (!geometry || **name != "PolygonVertexIndex" || at != geometry->second + 1) continue;
        auto list = value_of(parser->load_integer_array(cap));
        if (!list) return fail(list.error());
        if (!*list) continue; // a list over the cap counts for nothing: the estimate covers it
        std::uint64_t triangles = 0, corners = 0;
        for (const std::int64_t v : **list) {
            ++corners;
            if (v >= 0) continue;
            if (corners >= 3) triangles += corners - 2;
            corners = 0;
        }
        total += triangles * geometry->first;
        if (total > limit) return total;
    }
}

// Refuses a file the helper cannot answer within its address space or the record's triangle limit, so such
// a file costs a walk over its headers (binary) or one scan of its text rather than Assimp's run up to the
// limit. Files our reader cannot walk go to the helper as before: it may read what we do not.
Result<void> check_helper_demand(const fs::path& path, int descriptor, std::uint64_t address_space) {
    auto file = scene3d::open_model_file(scene3d::ModelSource(path, descriptor));
    if (!file) return {};
    const std::uint64_t file_bytes = file->size();
    char head[18] = {};
    auto got = file->read_exact(head, sizeof head);
    if (!got || !file->seek(0)) return {};
    const bool binary = *got && std::memcmp(head, "Kaydara FBX Binary", sizeof head) == 0;
    Result<Survey> survey = fail("");
    if (binary) {
        survey = survey_file(std::move(*file));
    } else {
        auto bytes = scene3d::read_model_file(*file, fbx_preview::kMaxAsciiBytes,
                                              "ASCII-FBX überschreitet das sichere Dateilimit.");
        if (!bytes) return {};
        survey =
            TextSurvey(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())).run();
    }
    if (!survey) return {};
    // In doubles: declared counts of a hostile file would overflow any integer sum.
    double kept = 0, converting = 0, meshes = 0, corners = 0, triangles = 0; // converting: bytes
    for (const auto& [id, g] : survey->geometries) {
        if (g.instances == 0) continue;
        kept += static_cast<double>(g.elements);
        converting += std::max(kBytesPerConvertedElement * static_cast<double>(g.elements),
                               kBytesPerConvertedCorner * static_cast<double>(g.polygon_vertices));
        const auto instances = static_cast<double>(g.instances);
        meshes += instances;
        corners += static_cast<double>(g.polygon_vertices) * instances;
        triangles += static_cast<double>(g.triangles) * instances;
    }
    // Assimp's text reader keeps a token per value besides what its binary reader holds (its peaks were at
    // or above the binary ones for the same meshes), so the binary estimate serves text files too.
    const double need = static_cast<double>(kHelperBaseBytes + file_bytes) + kBytesPerKeptElement * kept +
                        converting + kBytesPerShownMesh * meshes;
    if (need > static_cast<double>(address_space))
        return fail(fmt::format("geschätzter Speicherbedarf von {:.0f} MiB übersteigt das Limit von {} MiB",
                                need / 1048576.0, address_space >> 20));
    constexpr const char* kTooManyTriangles = "FBX überschreitet das sichere Dreieckslimit.";
    if (!binary) {
        if (triangles > static_cast<double>(rec::kMaxTriangles)) return fail(kTooManyTriangles);
        return {};
    }
    // A polygon of n corners gives n - 2 triangles, so only a file with more corners than the limit can
    // pass it, and only then are its index lists read.
    if (corners <= static_cast<double>(rec::kMaxTriangles)) return {};
    auto again = scene3d::open_model_file(scene3d::ModelSource(path, descriptor));
    if (!again) return {};
    auto shown = shown_triangles(std::move(*again), *survey, rec::kMaxTriangles);
    if (shown && *shown > rec::kMaxTriangles) return fail(kTooManyTriangles);
    return {};
}

} // namespace

void configure_material_helper(MaterialHelper helper) {
    std::lock_guard lock(helper_mutex);
    configured = std::move(helper);
}

Result<void> append_mesh(MaterialGeometry& g, const rec::Instance& instance, std::size_t material_index) {
    const std::size_t base = g.positions.size();
    if (instance.vertices.size() > rec::kMaxVertices - base)
        return fail("FBX überschreitet das sichere Viewer-Vertexlimit.");
    for (const rec::Vertex& v : instance.vertices) {
        const auto& p = v.position;
        const auto& n = v.normal;
        const float u = v.uv[0], w = 1.0f - v.uv[1];
        for (float f : {p[0], p[1], p[2], n[0], n[1], n[2], u, w})
            if (!finite(f)) return fail("FBX enthält ungültige Materialkoordinaten.");
        g.positions.push_back({p[0], p[2], -p[1]});
        g.normals.push_back({n[0], n[2], -n[1]});
        g.uvs.push_back({u, w});
    }
    for (const auto& t : instance.triangles) {
        if (g.triangles.size() >= rec::kMaxTriangles)
            return fail("FBX überschreitet das sichere Dreieckslimit.");
        for (const auto c : t)
            if (c >= instance.vertices.size())
                return fail("FBX-Dreieck besitzt einen ungültigen Vertexverweis.");
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
        const auto at = static_cast<std::uint32_t>(base);
        g.triangles.push_back({at + t[0], at + t[1], at + t[2]});
        g.triangle_materials.push_back(material_index);
    }
    return {};
}

Result<rec::Record> read_with_helper(const fs::path& path, std::uint64_t* peak_rss) {
    MaterialHelper helper;
    {
        std::lock_guard lock(helper_mutex);
        helper = configured;
    }
    auto model = scene3d::open_model_file(path);
    if (!model) return fail(fmt::format("FBX-Datei konnte nicht gelesen werden: {}", model.error()));
    Fd answer{::memfd_create("kestrova-fbx-materials", MFD_CLOEXEC)};
    if (!answer) return fail(fmt::format(kUnreadable, std::strerror(errno)));
    if (auto fits = check_helper_demand(path, model->descriptor(), helper.address_space_bytes); !fits)
        return fail(fmt::format(kUnreadable, fits.error()));
    const fs::path executable = helper.executable.empty() ? fs::path("/proc/self/exe") : helper.executable;
    Slot slot;
    auto outcome = platform::run_helper(
        executable, {executable.string(), kMaterialHelperSwitch},
        {.address_space_bytes = helper.address_space_bytes,
         .cpu_seconds = helper.cpu_seconds,
         .deadline = helper.deadline,
         .file_size_bytes = kMaxRecordBytes},
        {answer.get(), model->descriptor()}); // the descriptor opened beneath the root, never the name
    if (!outcome) return fail(fmt::format(kUnreadable, outcome.error()));
    if (peak_rss != nullptr) *peak_rss = outcome->peak_rss_bytes;
    using Kind = platform::HelperOutcome::Kind;
    if (outcome->kind == Kind::TimedOut) return fail(fmt::format(kUnreadable, "Zeitlimit überschritten"));
    if (outcome->kind == Kind::Signalled)
        return fail(
            fmt::format(kUnreadable, fmt::format("Hilfsprozess beendet (Signal {})", outcome->signal)));
    if (outcome->exit_code != 0) {
        const std::string cause = text::is_valid_utf8(outcome->output) && !outcome->output.empty()
                                      ? outcome->output
                                      : fmt::format("Hilfsprozess endete mit {}", outcome->exit_code);
        return fail(fmt::format(kUnreadable, cause));
    }
    struct stat st {};
    if (::fstat(answer.get(), &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
        return fail(fmt::format(kUnreadable, "Antwort des Hilfsprozesses ist zu groß"));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(answer.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0) return fail(fmt::format(kUnreadable, "Antwort des Hilfsprozesses ist unvollständig"));
        got += static_cast<std::size_t>(n);
    }
    auto record = rec::decode(bytes);
    if (!record) return fail(fmt::format(kUnreadable, record.error()));
    return record;
}

Result<viewer_scene::ViewerScene> scene_of_record(rec::Record&& record, const fs::path& path,
                                                  const fs::path& root) {
    auto imported = import_materials(record.materials, record.textures, path, root);
    if (!imported) return fail(imported.error());
    if (imported->materials.empty()) return fail("FBX besitzt keine passiv darstellbaren Materialien.");
    const std::size_t neutral = imported->materials.size();
    MaterialGeometry g;
    for (const rec::Instance& i : record.instances) {
        const auto mapped =
            i.material == rec::kNoMaterial ? imported->map.end() : imported->map.find(i.material);
        if (auto r = append_mesh(g, i, mapped == imported->map.end() ? neutral : mapped->second); !r)
            return fail(r.error());
    }
    if (g.triangles.empty()) return fail("FBX enthält keine darstellbare Materialgeometrie.");
    std::vector<viewer_scene::ViewerMaterial> materials = std::move(imported->materials);
    if (std::find(g.triangle_materials.begin(), g.triangle_materials.end(), neutral) !=
        g.triangle_materials.end())
        materials.push_back(neutral_material());
    const std::uint64_t count = g.triangles.size();
    return viewer_scene::multi_material_triangle_scene_u32(
        "fbx", std::move(g.positions), std::move(g.normals), std::move(g.uvs), std::move(g.triangles),
        std::move(g.triangle_materials), count, std::move(materials));
}

Result<viewer_scene::ViewerScene> load_fbx_material_viewer_scene(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(fmt::format("FBX-Datei konnte nicht gelesen werden: {}", ec.message()));
    if (size == 0 || size > fbx_preview::kMaxFileBytes)
        return fail("FBX-Dateigröße liegt außerhalb des sicheren Bereichs.");
    if (!text::is_valid_utf8(path.string())) return fail("FBX-Pfad enthält ungültiges Unicode.");
    auto head = scene3d::open_model_file(path);
    if (!head) return fail(fmt::format("FBX-Dateikopf konnte nicht gelesen werden: {}", head.error()));
    char bytes[18] = {};
    auto got = head->read_exact(bytes, sizeof bytes);
    if (!got) return fail(fmt::format("FBX-Dateikopf konnte nicht gelesen werden: {}", got.error()));
    const bool binary = *got && std::memcmp(bytes, "Kaydara FBX Binary", sizeof bytes) == 0;
    if (!binary && size > fbx_preview::kMaxAsciiBytes)
        return fail("ASCII-FBX überschreitet das sichere Dateilimit.");
    auto record = read_with_helper(path);
    if (!record) return fail(record.error());
    return scene_of_record(std::move(*record), path, root);
}

} // namespace kestrova::fbx_material_viewer
