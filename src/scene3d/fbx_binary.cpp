/*
 * Turns an FBX file into preview geometry: the first 18 bytes choose the binary or ASCII reader,
 * and binary input is walked once, node event by node event, in file order. Node starts load
 * attributes into shared state: a pending geometry, the current model and bone, and the connection
 * lists. The matching node end turns the pending geometry into triangles or drops the current
 * model or bone, with the depth counter pairing starts and ends. If no geometry yields triangles,
 * the skeleton supplies the preview.
 */
#include "scene3d/fbx_binary_parser.hpp"
#include "scene3d/fbx_preview.hpp"
#include "scene3d/model_file.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace kestrova::fbx_preview {

namespace {

namespace fs = std::filesystem;
using fbx_binary::LoadFailure;

// The cap counts single array values, not vertices. The third text fills the type mismatch
// message: "erwartet begrenzte FBX-Vertexliste, gefunden i32 array".
constexpr fbx_binary::ArrayLimit kVertexLoader{kMaxArrayValues, "FBX-Vertexlimit",
                                               "begrenzte FBX-Vertexliste"};
constexpr fbx_binary::ArrayLimit kPolygonLoader{kMaxArrayValues, "FBX-Polygonlimit",
                                                "begrenzte FBX-Polygonindexliste"};

// A damaged file reads as such whatever attribute was being loaded.
std::string load_message(const LoadFailure& f, std::string_view wrapper) {
    if (f.damaged) return fmt::format("Binäres FBX ist beschädigt: {}", f.text);
    return fmt::format(fmt::runtime(wrapper), f.text);
}

// The cases must match what load_value stores, because std::get throws when code and held type
// disagree. Flags ('C') and strings give nothing, so they don't count as numbers. Large integers
// are rounded: 16777217 becomes 16777216.
std::optional<float> numeric_attribute(const fbx_binary::TypedValue& v) {
    switch (v.code) {
    case 'Y':
    case 'I':
    case 'L':
        return static_cast<float>(std::get<std::int64_t>(v.value));
    case 'F':
    case 'D':
        return static_cast<float>(std::get<double>(v.value));
    default:
        return std::nullopt;
    }
}

struct Holder {
    std::int64_t id;
    std::uint64_t depth;
};

// Collects the arrays while a Geometry node is open. They come from separate child nodes, in
// either order, so triangles have to wait for the node's end.
struct PendingGeometry {
    GeometryArrays arrays;
    std::uint64_t depth;
};

bool set_vector(std::string_view name, const Vec3& v, SceneModel& m) {
    Vec3* slot = name == "GeometricScaling"       ? &m.geometric_scaling
                 : name == "GeometricRotation"    ? &m.geometric_rotation
                 : name == "GeometricTranslation" ? &m.geometric_translation
                 : name == "Lcl Scaling"          ? &m.scaling
                 : name == "PreRotation"          ? &m.pre_rotation
                 : name == "Lcl Rotation"         ? &m.rotation
                 : name == "Lcl Translation"      ? &m.translation
                                                  : nullptr;
    if (slot != nullptr) *slot = v;
    return slot != nullptr;
}

void set_vector(std::string_view name, const Vec3& v, SkeletonBone& b) {
    if (name == "PreRotation") b.pre_rotation = v;
    if (name == "Lcl Rotation") b.rotation = v;
    if (name == "Lcl Translation") b.translation = v;
}

class Walk {
public:
    Walk(fbx_binary::Parser& parser, bool scene_mode) : parser_(parser), scene_mode_(scene_mode) {}

    Result<PreviewGeometry> run() {
        for (;;) {
            auto event = parser_.next();
            if (!event) return fail(fmt::format("Binäres FBX ist beschädigt: {}", event.error()));
            if (std::holds_alternative<fbx_binary::EndOfFile>(*event)) break;
            if (auto* start = std::get_if<fbx_binary::StartNode>(&*event)) {
                ++node_count_;
                // depth_ is still the new node's own depth here, zero at the top level. In scene
                // mode, triangles already built are returned despite the limit, without a geometry
                // that is still pending.
                if (node_count_ > kMaxNodes || depth_ > kMaxDepth) {
                    if (scene_mode_ && !geometry_.triangles.empty()) return finish_triangles();
                    return fail("FBX überschreitet das sichere Knotenlimit.");
                }
                if (auto r = start_node(start->name); !r) return fail(r.error());
                // Raised after start_node, because the handlers store depth_ as their node's own
                // depth. A Geometry at depth 1 sees its children start with depth_ at 2, and its
                // end lowers depth_ to 1 again before the comparisons below.
                ++depth_;
                continue;
            }
            if (depth_ > 0) --depth_;
            if (pending_ && pending_->depth == depth_) {
                if (auto r = flush(); !r) return fail(r.error());
                // A thumbnail stops at the first geometry end with enough triangles and leaves the
                // rest of the file unread. Scene mode goes on, since models and connections may
                // still follow.
                if (!scene_mode_ && geometry_.triangles.size() >= kThumbnailTriangles)
                    return std::move(geometry_);
            }
            if (bone_ && bone_->depth == depth_) bone_.reset();
            if (model_ && model_->depth == depth_) model_.reset();
        }
        // The parser reports the end of file only once each open node has had its end event, so no
        // geometry is still pending here.
        if (!geometry_.triangles.empty()) return finish_triangles();
        return skeleton_.into_preview_geometry();
    }

private:
    PreviewGeometry finish_triangles() {
        // Applied once, after the walk, because the models and connections can stand after the
        // geometry in the file.
        if (scene_mode_) scene_.apply_to_geometry(geometry_.positions);
        return std::move(geometry_);
    }

    Result<void> flush() {
        auto arrays = std::move(pending_->arrays);
        pending_.reset();
        return append_geometry(geometry_, scene_, std::move(arrays), scene_mode_);
    }

    Result<void> start_node(const std::string& name) {
        if (name == "Model") return model();
        if (name == "Geometry") {
            // Reached when one Geometry lies inside another. The outer one is flushed as it
            // stands, since the single slot would otherwise be overwritten.
            if (pending_)
                if (auto r = flush(); !r) return r;
            auto id = parser_.load_integer();
            if (!id) return fail(load_message(id.error(), "FBX-Geometrie-ID ist ungültig: {}"));
            pending_ = PendingGeometry{{.id = *id, .vertices = {}, .polygon_vertex_index = {}}, depth_};
            return {};
        }
        const bool direct_child = pending_ && depth_ == pending_->depth + 1;
        if (name == "Vertices" && direct_child) {
            auto list = parser_.load_float_array(kVertexLoader);
            if (!list) return fail(load_message(list.error(), "FBX-Vertices sind ungültig: {}"));
            // This fails a Vertices node without any attribute. A Geometry with no Vertices child
            // at all instead reaches append_geometry with an empty list.
            if (!*list) return fail("FBX-Vertexliste fehlt.");
            pending_->arrays.vertices = std::move(**list);
            return {};
        }
        if (name == "PolygonVertexIndex" && direct_child) {
            auto list = parser_.load_integer_array(kPolygonLoader);
            if (!list) return fail(load_message(list.error(), "FBX-Polygonindizes sind ungültig: {}"));
            if (!*list) return fail("FBX-Polygonindexliste fehlt.");
            pending_->arrays.polygon_vertex_index = std::move(**list);
            return {};
        }
        if (name == "C") return connection();
        if (name == "P" && (bone_ || model_)) return property();
        return {};
    }

    // Attributes are read by position: ID, name, type. The name must be loaded to get to the type,
    // though just its presence matters. A missing attribute skips the node; a wrong kind ends the
    // walk with an error.
    Result<void> model() {
        auto id = parser_.load_integer();
        if (!id) return fail(load_message(id.error(), "FBX-Modell-ID ist ungültig: {}"));
        auto label = parser_.load_string();
        if (!label) return fail(load_message(label.error(), "FBX-Modellname ist ungültig: {}"));
        auto type = parser_.load_string();
        if (!type) return fail(load_message(type.error(), "FBX-Modelltyp ist ungültig: {}"));
        if (!*id || !*label || !*type) return {};
        if (scene_mode_ && scene_.models.size() < kMaxSceneModels) {
            // A repeated ID keeps the stored model and its values, whereas a repeated bone below
            // starts afresh.
            scene_.models.try_emplace(**id);
            model_ = Holder{**id, depth_};
        }
        if (**type == "LimbNode" && skeleton_.bones.size() < kMaxBones) {
            skeleton_.bones[**id] = SkeletonBone{};
            // In scene mode a LimbNode can be both model and bone, and property() then writes to
            // both.
            bone_ = Holder{**id, depth_};
        }
        return {};
    }

    Result<void> connection() {
        const bool skeleton_full = skeleton_.connections.size() >= kMaxSkeletonConnections;
        const bool scene_full = scene_.connections.size() >= kMaxSceneConnections;
        // With no list left to fill, the attributes stay unloaded and the parser passes over them.
        if (skeleton_full && (!scene_mode_ || scene_full)) return {};
        auto type = parser_.load_string();
        if (!type) return fail(load_message(type.error(), "FBX-Verbindungstyp ist ungültig: {}"));
        auto source = parser_.load_integer();
        if (!source) return fail(load_message(source.error(), "FBX-Verbindungsquelle ist ungültig: {}"));
        auto target = parser_.load_integer();
        if (!target) return fail(load_message(target.error(), "FBX-Verbindungsziel ist ungültig: {}"));
        if (!*type || **type != "OO" || !*source || !*target) return {};
        if (!skeleton_full) skeleton_.connections.emplace_back(**source, **target);
        if (scene_mode_ && !scene_full) scene_.connections.emplace_back(**source, **target);
        return {};
    }

    // Takes the last three numbers after a leading name, so strings, flags and earlier numbers in
    // between don't matter: "Lcl Rotation", "A", 1, 10, 20, 30 gives (10, 20, 30).
    Result<void> property() {
        std::vector<fbx_binary::TypedValue> values;
        for (;;) {
            auto v = parser_.load_value();
            if (!v) return fail(load_message(v.error(), "FBX-Knocheneigenschaft ist ungültig: {}"));
            if (!*v) break;
            values.push_back(std::move(**v));
        }
        if (values.empty() || values.front().code != 'S') return {};
        std::vector<float> numbers;
        for (const auto& v : values)
            if (auto n = numeric_attribute(v)) numbers.push_back(*n);
        if (numbers.size() < 3) return {};
        const Vec3 xyz{numbers[numbers.size() - 3], numbers[numbers.size() - 2], numbers.back()};
        // One NaN or infinite component drops the property, and the earlier value stays.
        if (!std::isfinite(xyz[0]) || !std::isfinite(xyz[1]) || !std::isfinite(xyz[2])) return {};
        const auto& name = std::get<std::string>(values.front().value);
        if (bone_)
            if (auto b = skeleton_.bones.find(bone_->id); b != skeleton_.bones.end())
                set_vector(name, xyz, b->second);
        if (model_)
            if (auto m = scene_.models.find(model_->id); m != scene_.models.end())
                set_vector(name, xyz, m->second);
        return {};
    }

    fbx_binary::Parser& parser_;
    bool scene_mode_;
    std::uint64_t depth_ = 0;
    std::uint64_t node_count_ = 0;
    std::optional<PendingGeometry> pending_;
    std::optional<Holder> model_;
    std::optional<Holder> bone_;
    SceneData scene_;
    SkeletonData skeleton_;
    PreviewGeometry geometry_;
};

} // namespace

Result<PreviewGeometry> parse_binary_fbx(const fs::path& path, bool scene_mode) {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("FBX-Datei nicht lesbar: {}", file.error()));
    auto parser = fbx_binary::Parser::open(std::move(*file));
    if (!parser) return fail(fmt::format("Binärer FBX-Kopf ist ungültig: {}", parser.error()));
    return Walk(*parser, scene_mode).run();
}

Result<PreviewGeometry> decode_fbx_with_scene(const fs::path& path, bool scene_mode) {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("FBX-Datei fehlt: {}", file.error()));
    // Kept in a variable because the handle is moved away before the ASCII limit is tested.
    const std::uint64_t size = file->size();
    if (size == 0 || size > kMaxFileBytes) return fail("FBX-Dateigröße liegt außerhalb des sicheren Limits.");
    char head[18];
    auto got = file->read_exact(head, sizeof head);
    if (!got) return fail(fmt::format("FBX-Dateikopf ist abgeschnitten: {}", got.error()));
    if (!*got) return fail("FBX-Dateikopf ist abgeschnitten: Datei ist kürzer als 18 Bytes");
    // Compares 18 characters, without the literal's closing zero. Parser::open checks 23 bytes, so
    // a file that matches only this far fails there and isn't tried as ASCII.
    const bool binary = std::memcmp(head, "Kaydara FBX Binary", sizeof head) == 0;
    // Both readers open the file again themselves; this handle only told the encoding.
    { auto closing = std::move(*file); }
    if (binary) return parse_binary_fbx(path, scene_mode);
    if (size > kMaxAsciiBytes) return fail("ASCII-FBX überschreitet das sichere Dateilimit.");
    return parse_ascii_fbx(path);
}

} // namespace kestrova::fbx_preview
