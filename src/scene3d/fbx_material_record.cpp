/*
 * Encodes a Record into a flat byte string and decodes it again with its counts and indices
 * checked. Writer and Reader mirror each other, so encode and decode must handle the fields in
 * exactly the same order: materials, then textures, then instances. Numbers go out in the
 * machine's own byte order, which suits two processes on one machine. The decoder bounds a count
 * before it allocates for it, and accepts the input only if no bytes are left over.
 */
#include "scene3d/fbx_material_record.hpp"

#include <bit>
#include <cstring>

namespace kestrova::fbx_material_record {

namespace {

using fbx_material_viewer::MaterialInputs;
using fbx_material_viewer::MaterialValue;

class Writer {
public:
    // Writes exactly sizeof(T) bytes, so the argument's type is part of the format; hence the
    // casts of sizes to 32 bits before the call.
    template <class T> void put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof v);
        out.append(b, sizeof b);
    }
    void bytes(std::string_view b) {
        put(static_cast<std::uint32_t>(b.size()));
        out += b;
    }
    // One length byte, then that many doubles; an absent value is a single zero byte.
    void value(const MaterialValue& v) {
        put(static_cast<std::uint8_t>(v.components.size()));
        for (double c : v.components)
            put(c);
    }
    // kNoMaterial doubles as the mark for no texture.
    void texture(const std::optional<std::uint32_t>& t) { put(t ? *t : kNoMaterial); }
    std::string out;
};

// The reading methods return false on short or oversized data and may leave their target partly
// set. at_ never passes the end, so b_.size() - at_ cannot wrap.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    template <class T> bool get(T& v) {
        if (b_.size() - at_ < sizeof(T)) return false;
        std::memcpy(&v, b_.data() + at_, sizeof v);
        at_ += sizeof v;
        return true;
    }
    // Holds the count against the bytes actually left, so a short input cannot cause a huge
    // allocation: with 40 bytes left and 12 each, 3 passes and 4 fails. A minimum of 0 turns that
    // part off.
    bool count(std::uint32_t& n, std::size_t max, std::size_t min_bytes_each) {
        if (!get(n) || n > max) return false;
        return min_bytes_each == 0 || n <= (b_.size() - at_) / min_bytes_each;
    }
    bool bytes(std::string& s, std::size_t max) {
        std::uint32_t n = 0;
        if (!get(n) || n > max || n > b_.size() - at_) return false;
        s.assign(reinterpret_cast<const char*>(b_.data() + at_), n);
        at_ += n;
        return true;
    }
    bool value(MaterialValue& v) {
        std::uint8_t n = 0;
        if (!get(n) || n > 4) return false;
        v.components.resize(n);
        for (auto& c : v.components)
            if (!get(c)) return false;
        return true;
    }
    bool texture(std::optional<std::uint32_t>& t) {
        std::uint32_t v = 0;
        if (!get(v)) return false;
        t = v == kNoMaterial ? std::nullopt : std::optional<std::uint32_t>(v);
        return true;
    }
    bool done() const { return at_ == b_.size(); }

private:
    std::span<const std::uint8_t> b_;
    std::size_t at_ = 0;
};

constexpr const char* kBad = "Antwort des Hilfsprozesses ist ungültig";

// The list order is the order of the bytes in both directions, so changing it changes the format.
template <class F> void each_value(MaterialInputs& m, F&& f) {
    for (MaterialValue* v : {&m.pbr_base_color, &m.pbr_base_factor, &m.pbr_metalness, &m.pbr_roughness,
                             &m.pbr_opacity, &m.diffuse_color, &m.diffuse_factor, &m.transparency_factor})
        f(*v);
}

} // namespace

std::string encode(const Record& record) {
    Writer w;
    w.out = "KFM1";
    w.put(kVersion);
    w.put(static_cast<std::uint32_t>(record.materials.size()));
    // Copied because each_value takes a mutable reference, which decode needs.
    for (MaterialInputs m : record.materials) {
        each_value(m, [&](const MaterialValue& v) { w.value(v); });
        w.texture(m.pbr_texture);
        w.texture(m.diffuse_texture);
    }
    w.put(static_cast<std::uint32_t>(record.textures.size()));
    for (const auto& t : record.textures) {
        w.put(static_cast<std::uint32_t>(t.embedded.size()));
        for (const auto& e : t.embedded)
            w.bytes({reinterpret_cast<const char*>(e.data()), e.size()});
        w.put(static_cast<std::uint32_t>(t.names.size()));
        for (const auto& n : t.names)
            w.bytes(n);
    }
    w.put(static_cast<std::uint32_t>(record.instances.size()));
    for (const auto& i : record.instances) {
        w.put(i.material);
        w.put(static_cast<std::uint32_t>(i.vertices.size()));
        for (const auto& v : i.vertices) {
            for (float f : v.position)
                w.put(f);
            for (float f : v.normal)
                w.put(f);
            for (float f : v.uv)
                w.put(f);
        }
        w.put(static_cast<std::uint32_t>(i.triangles.size()));
        for (const auto& t : i.triangles)
            for (auto c : t)
                w.put(c);
    }
    return w.out;
}

Result<Record> decode(std::span<const std::uint8_t> bytes) {
    // Eight bytes are the four-byte mark and the version.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "KFM1", 4) != 0) return fail(kBad);
    Reader r(bytes.subspan(4));
    std::uint32_t version = 0, n = 0;
    if (!r.get(version) || version != kVersion) return fail(kBad);
    Record record;
    // One more than the viewer takes, so the material import reports the limit in its own words.
    if (!r.count(n, fbx_material_viewer::kMaxMaterials + 1, 0)) return fail(kBad);
    record.materials.resize(n);
    for (auto& m : record.materials) {
        bool ok = true;
        // `ok &&` stops further reads after the first failure, as each_value itself cannot break
        // off.
        each_value(m, [&](MaterialValue& v) { ok = ok && r.value(v); });
        if (!ok || !r.texture(m.pbr_texture) || !r.texture(m.diffuse_texture)) return fail(kBad);
    }
    // A texture takes at least 8 bytes, namely its two counts.
    if (!r.count(n, kMaxRecordTextures, 8)) return fail(kBad);
    record.textures.resize(n);
    for (auto& t : record.textures) {
        std::uint32_t k = 0;
        if (!r.count(k, 4, 4)) return fail(kBad);
        t.embedded.resize(k);
        for (auto& e : t.embedded) {
            std::string s;
            if (!r.bytes(s, fbx_material_viewer::kMaxTextureBytes)) return fail(kBad);
            e.assign(s.begin(), s.end());
        }
        if (!r.count(k, 16, 4)) return fail(kBad);
        t.names.resize(k);
        for (auto& name : t.names)
            if (!r.bytes(name, 4096)) return fail(kBad);
    }
    // Materials precede textures in the stream, so their texture indices can be checked only now.
    for (const auto& m : record.materials)
        for (const auto& t : {m.pbr_texture, m.diffuse_texture})
            if (t && *t >= record.textures.size()) return fail(kBad);
    if (!r.count(n, kMaxVertices, 8)) return fail(kBad);
    record.instances.resize(n);
    std::size_t vertices = 0, triangles = 0;
    for (auto& i : record.instances) {
        std::uint32_t k = 0;
        if (!r.get(i.material) || (i.material != kNoMaterial && i.material >= record.materials.size()))
            return fail(kBad);
        // The limit covers all instances together, so an instance gets what the earlier ones left.
        // The 32 bytes are a vertex's 8 floats.
        if (!r.count(k, kMaxVertices - vertices, 32))
            return fail("FBX überschreitet das sichere Viewer-Vertexlimit.");
        vertices += k;
        i.vertices.resize(k);
        for (auto& v : i.vertices)
            for (float* f : {&v.position[0], &v.position[1], &v.position[2], &v.normal[0], &v.normal[1],
                             &v.normal[2], &v.uv[0], &v.uv[1]})
                if (!r.get(*f)) return fail(kBad);
        if (!r.count(k, kMaxTriangles - triangles, 12))
            return fail("FBX überschreitet das sichere Dreieckslimit.");
        triangles += k;
        i.triangles.resize(k);
        // Indices are local to their instance, so they are held against its own vertices and not
        // the running total.
        for (auto& t : i.triangles)
            for (auto& c : t)
                if (!r.get(c) || c >= i.vertices.size()) return fail(kBad);
    }
    // Trailing bytes mean that the two sides disagree about the layout.
    if (!r.done()) return fail(kBad);
    return record;
}

} // namespace kestrova::fbx_material_record
