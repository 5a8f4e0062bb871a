/*
 * Turns a GLB or glTF file into either a viewer scene or a thumbnail. Both routes check the file
 * extension, take the render lock, parse the document and flatten it with decode_mesh; the
 * thumbnail route then rasterizes the mesh, while the viewer route first tries to attach a
 * material. That material step pulls up to three textures through embedded_texture, which charges
 * them to one TextureBudget owned by the caller. A material that cannot be built costs only the
 * textures, because the viewer falls back to the plain triangle scene, whereas a parse or mesh
 * error ends the call.
 */
#include "scene3d/gltf_preview.hpp"

#include "core/console_log.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "platform/vips_image.hpp"
#include "scene3d/textured_scene.hpp"
#include "scene3d/triangle_scene.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrova::model_preview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using viewer_scene::ViewerMaterial;
using viewer_scene::ViewerTexture;

// The last extension in ASCII lower case; nothing without one or when it is not UTF-8.
std::optional<std::string> lower_extension(const fs::path& path) {
    const std::string extension = path.extension().string();
    // A lone dot, as in "model.", has size 1 and counts as no extension; "Model.GLB" gives "glb".
    if (extension.size() < 2 || !text::is_valid_utf8(extension)) return std::nullopt;
    return text::ascii_lower(extension.substr(1));
}

// Runs fn under MODEL_RENDER_LOCK; a poisoned lock (also by fn throwing) answers the caller's own message.
template <class T, class F> Result<T> under_render_lock(const char* poisoned, F&& fn) {
    if (MODEL_RENDER_LOCK().poisoned()) return fail(poisoned);
    auto locked = MODEL_RENDER_LOCK().with([&](std::monostate&) -> Result<T> { return fn(); });
    if (!locked) return fail(poisoned);
    // The outer result says whether the lock could be used, the inner one is fn's own, so an error
    // from fn reaches the caller unchanged.
    return std::move(*locked);
}

// Anything other than "gltf" goes to the GLB parser, so callers must have checked the extension
// before.
Result<GlbDocument> parse_by_extension(const fs::path& path, std::string_view extension) {
    return extension == "gltf" ? parse_gltf(path) : parse_glb(path);
}

// Width and height from the image header through the MIME type's own loader; nothing is decoded.
std::optional<std::pair<std::uint64_t, std::uint64_t>> header_size(const std::string& bytes,
                                                                   std::string_view mime) {
    vips_images::ensure_vips_started();
    vips_images::Image image;
    // libvips takes a non-const pointer and may read from the buffer for as long as the image
    // exists; the image ends with this function, while bytes belongs to the caller.
    void* data = const_cast<char*>(bytes.data());
    // Any type but image/png lands in the JPEG loader, so the caller has to rule out other types
    // first. "unlimited" lifts the PNG loader's own limits; the limit on the sides is applied in
    // embedded_texture.
    const int status = mime == "image/png"
                           ? vips_pngload_buffer(data, bytes.size(), image.out(), "unlimited", TRUE, nullptr)
                           : vips_jpegload_buffer(data, bytes.size(), image.out(), nullptr);
    if (status != 0 || !image) {
        // libvips collects messages in a shared error buffer; without clearing, this text would
        // turn up in a later, unrelated failure.
        vips_error_clear();
        return std::nullopt;
    }
    return std::pair<std::uint64_t, std::uint64_t>{
        static_cast<std::uint64_t>(vips_image_get_width(image.get())),
        static_cast<std::uint64_t>(vips_image_get_height(image.get()))};
}

// An absent value becomes the fallback, a present one is pulled to the nearer bound; low must not
// exceed high, as std::clamp requires.
float clamped(std::optional<float> value, float fallback, float low, float high) {
    return std::clamp(value.value_or(fallback), low, high);
}

} // namespace

// A missing factor counts as 1, so 1.7 gives 1, -0.2 gives 0 and no value gives 1.
float bounded_unit_factor(const json* value) {
    return clamped(json_number(value), 1.0f, 0.0f, 1.0f);
}

// Adds size to the counter only when the new sum fits, so a refused texture leaves the counter as
// it was. The limit itself is allowed: 50,331,000 plus 648 passes, plus 649 fails.
Result<void> reserve_texture_bytes(std::uint64_t& counter, std::uint64_t size) {
    if (size == 0) return fail("GLB-Texturgröße liegt außerhalb des sicheren Bereichs.");
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(counter, size, &sum)) return fail("GLB-Textursumme ist zu groß.");
    if (sum > kTextureBudget) return fail("GLB-Texturen überschreiten das gemeinsame Größenlimit.");
    counter = sum;
    return {};
}

// Three outcomes: a texture, an empty optional when the material simply has none that can be used
// here (no info, another UV set, an image outside the document), or an error when a reference or
// the image data is invalid. Bytes and pixels are charged to the budget, and bytes stay charged if
// a later check fails, so a caller should give up on the material after an error.
Result<std::optional<ViewerTexture>> embedded_texture(const GlbDocument& document, const json* info,
                                                      TextureBudget& budget) {
    if (!info) return std::nullopt;
    // The mesh carries a single set of UVs, so a texture mapped through another set would be
    // placed wrongly and is left out.
    if (const auto set = json_unsigned(json_member(*info, "texCoord")); set && *set != 0) return std::nullopt;
    auto texture_index = json_usize(json_member(*info, "index"), "GLB-Texturindex");
    if (!texture_index) return fail(texture_index.error());
    auto texture = json_element(document.json, "textures", *texture_index);
    if (!texture) return fail(texture.error());
    auto image_index = json_usize(json_member(**texture, "source"), "GLB-Bildquelle");
    if (!image_index) return fail(image_index.error());
    auto image = json_element(document.json, "images", *image_index);
    if (!image) return fail(image.error());

    std::optional<std::string> mime;
    if (const json* m = json_member(**image, "mimeType"); m && m->is_string()) mime = m->get<std::string>();
    std::string bytes;
    if (const json* view_member = json_member(**image, "bufferView")) {
        auto view_index = json_usize(view_member, "GLB-Bild-BufferView");
        if (!view_index) return fail(view_index.error());
        auto view = json_index(document.json, *view_index);
        if (!view) return fail(view.error());
        // A missing buffer index compares unequal to 0 and is refused as well; the range check
        // below covers just the one embedded buffer.
        if (json_unsigned(json_member(**view, "buffer")) != std::optional<std::uint64_t>{0})
            return fail("GLB-Bild verweist auf einen nicht erlaubten Buffer.");
        const std::uint64_t offset = json_unsigned(json_member(**view, "byteOffset")).value_or(0);
        auto length = json_usize(json_member(**view, "byteLength"), "GLB-Bildlänge");
        if (!length) return fail(length.error());
        if (*length < 1 || *length > kTextureBudget)
            return fail("GLB-Texturgröße liegt außerhalb des sicheren Gesamtbudgets.");
        std::uint64_t end = 0;
        // The sum is checked for wrapping before it is compared: an offset of 2^64 - 16 with a
        // length of 32 would otherwise end at 16 and pass as inside the buffer.
        if (__builtin_add_overflow(offset, *length, &end)) return fail("GLB-Bildbereich ist zu groß.");
        if (end > document.length) return fail("GLB-Bild reicht über den eingebetteten Buffer hinaus.");
        std::vector<std::uint8_t> scratch;
        auto image_bytes =
            document.range(static_cast<std::size_t>(offset), static_cast<std::size_t>(*length), scratch);
        if (!image_bytes) return fail(image_bytes.error());
        // Copied, because scratch ends with this block while the bytes are still needed for the
        // header and the encoding.
        bytes.assign(reinterpret_cast<const char*>(image_bytes->data()), image_bytes->size());
        // The type check after both branches dereferences mime, so it must be set by here; the
        // data URI branch sets it from the prefix.
        if (!mime) return fail("Eingebettetes GLB-Bild besitzt keinen MIME-Typ.");
    } else {
        // Only data URIs: a file name would be a read outside the model, which previews never do.
        const json* uri = json_member(**image, "uri");
        if (!uri || !uri->is_string()) return std::nullopt;
        const std::string& text = uri->get_ref<const std::string&>();
        constexpr std::string_view kJpeg = "data:image/jpeg;base64,";
        constexpr std::string_view kPng = "data:image/png;base64,";
        std::string_view payload;
        // The prefix must match exactly, including case, and its type replaces a declared
        // mimeType. Other forms, such as "data:image/jpg;base64,", give no texture rather than an
        // error.
        if (text.starts_with(kJpeg)) {
            mime = "image/jpeg";
            payload = std::string_view(text).substr(kJpeg.size());
        } else if (text.starts_with(kPng)) {
            mime = "image/png";
            payload = std::string_view(text).substr(kPng.size());
        } else {
            return std::nullopt;
        }
        auto decoded = ids::base64_decode(payload);
        if (!decoded) return fail("GLB enthält ein ungültiges Base64-Bild.");
        bytes = std::move(*decoded);
    }
    // Counts the encoded image bytes, after Base64 is undone; decoded size is limited separately
    // through the pixel sum.
    if (auto ok = reserve_texture_bytes(budget.bytes, bytes.size()); !ok) return fail(ok.error());
    // Must come before header_size, which would hand an unknown type to the JPEG loader.
    if (*mime != "image/png" && *mime != "image/jpeg")
        return fail("GLB-Textur verwendet keinen erlaubten Bildtyp.");
    const auto size = header_size(bytes, *mime);
    if (!size) return fail("GLB-Textur besitzt keinen gültigen Bildkopf.");
    const auto [width, height] = *size;
    // Bounding both sides first keeps width * height at 16,777,216 or less, so the product cannot
    // overflow. Three textures of 4,096 by 4,096 use up the pixel budget exactly.
    if (width < 1 || width > kMaxTextureSide || height < 1 || height > kMaxTextureSide)
        return fail("GLB-Texturmaße liegen außerhalb des sicheren Bereichs.");
    std::uint64_t pixels = 0;
    if (__builtin_add_overflow(budget.pixels, width * height, &pixels))
        return fail("GLB-Texturpixelsumme ist zu groß.");
    if (pixels > kTextureBudget) return fail("GLB-Texturen überschreiten das gemeinsame Pixellimit.");
    budget.pixels = pixels;
    // The viewer receives the original PNG or JPEG file bytes, not decoded pixels.
    return ViewerTexture{.mimeType = std::move(*mime), .dataBase64 = ids::base64_encode(bytes)};
}

// Gives an empty optional unless one material covers the whole mesh and there is a normal and a UV
// for each position; the textured scene takes these arrays side by side.
Result<std::optional<ViewerMaterial>> extract_viewer_material(const GlbDocument& document, const Mesh& mesh) {
    const std::size_t n = mesh.positions.size();
    if (!mesh.single_material || mesh.normals.size() != n || mesh.uvs.size() != n || !mesh.material_index)
        return std::nullopt;
    auto element = json_element(document.json, "materials", *mesh.material_index);
    if (!element) return fail(element.error());
    const json& material = **element;
    // A null JSON value takes the place of a missing pbrMetallicRoughness, so the lookups below
    // need no separate branch and end in their defaults.
    static const json kAbsent;
    const json* pbr_member = json_member(material, "pbrMetallicRoughness");
    const json& pbr = pbr_member ? *pbr_member : kAbsent;

    ViewerMaterial out;
    // Shared by all three textures below; an image referenced twice is read and charged twice.
    TextureBudget budget;
    auto base = embedded_texture(document, json_member(pbr, "baseColorTexture"), budget);
    if (!base) return fail(base.error());
    const json* normal_info = json_member(material, "normalTexture");
    auto normal = embedded_texture(document, normal_info, budget);
    if (!normal) return fail(normal.error());
    auto metallic = embedded_texture(document, json_member(pbr, "metallicRoughnessTexture"), budget);
    if (!metallic) return fail(metallic.error());
    out.baseColorTexture = std::move(*base);
    out.normalTexture = std::move(*normal);
    out.metallicRoughnessTexture = std::move(*metallic);

    // An absent or non-string mode keeps the default of ViewerMaterial; only an unknown string is
    // an error.
    if (const json* mode = json_member(material, "alphaMode"); mode && mode->is_string()) {
        const std::string& text = mode->get_ref<const std::string&>();
        if (text != "OPAQUE" && text != "MASK" && text != "BLEND")
            return fail("GLB-Material besitzt einen ungültigen Alphamodus.");
        out.alphaMode = text;
    }
    // Without a normal texture or a scale the result is 1; a scale of 6 becomes 4 and a negative
    // one 0.
    out.normalScale =
        clamped(json_number(normal_info ? json_member(*normal_info, "scale") : nullptr), 1.0f, 0.0f, 4.0f);
    auto factor = finite_factor(json_member(pbr, "baseColorFactor"), {1, 1, 1, 1});
    if (!factor) return fail(factor.error());
    // Out-of-range components are clamped one by one, not refused: (1.5, 0.2, -1, 1) becomes (1,
    // 0.2, 0, 1).
    for (std::size_t i = 0; i < 4; ++i)
        out.baseColorFactor[i] = std::clamp((*factor)[i], 0.0f, 1.0f);
    out.metallicFactor = bounded_unit_factor(json_member(pbr, "metallicFactor"));
    out.roughnessFactor = bounded_unit_factor(json_member(pbr, "roughnessFactor"));
    if (const json* sided = json_member(material, "doubleSided"); sided && sided->is_boolean())
        out.doubleSided = sided->get<bool>();
    out.alphaCutoff = clamped(json_number(json_member(material, "alphaCutoff")), 0.5f, 0.0f, 1.0f);
    return out;
}

// The extension is read before locking but its value is tested inside, so with a poisoned lock an
// unsupported file gets the lock message.
Result<viewer_scene::ViewerScene> load_model_viewer_scene(const fs::path& path) {
    const auto extension = lower_extension(path);
    if (!extension) return fail("Die glTF-Datei besitzt keine Endung.");
    return under_render_lock<viewer_scene::ViewerScene>(
        "Die glTF-Vorschausperre ist beschädigt.", [&]() -> Result<viewer_scene::ViewerScene> {
            if (*extension != "gltf" && *extension != "glb")
                return fail("Der glTF-Viewer unterstützt nur GLB und GLTF.");
            auto document = parse_by_extension(path, *extension);
            if (!document) return fail(document.error());
            auto mesh = decode_mesh(*document);
            if (!mesh) return fail(mesh.error());
            auto material = extract_viewer_material(*document, *mesh);
            // A material error is logged and then dropped, since the geometry is still good for a
            // neutral preview; an empty optional takes the same path without a warning.
            if (!material)
                console_log::err().warn(
                    "GLB-Materialansicht nicht verfügbar, neutrale Vorschau wird verwendet: {}",
                    material.error());
            const std::uint64_t count = mesh->triangle_count;
            // Tests both layers: that extraction succeeded and that it found a material. The mesh
            // arrays are moved out from here on, so extraction has to be finished by now.
            if (material && *material)
                return viewer_scene::textured_triangle_scene_u32(
                    *extension, std::move(mesh->positions), std::move(mesh->normals), std::move(mesh->uvs),
                    std::move(mesh->triangles), count, std::move(**material));
            // The plain scene gets positions and triangles only; normals and UVs are dropped.
            return viewer_scene::triangle_scene_u32(*extension, std::move(mesh->positions),
                                                    std::move(mesh->triangles), count);
        });
}

namespace {

// Shared body of both thumbnail functions, which differ in the accepted extension and the two
// messages.
Result<RgbImage> render_thumbnail(const fs::path& path, std::uint32_t side, std::string_view extension,
                                  const char* wrong_extension, const char* poisoned) {
    // A path without an extension compares unequal too and gets the same message; this happens
    // before the lock is touched.
    if (lower_extension(path) != extension) return fail(wrong_extension);
    return under_render_lock<RgbImage>(poisoned, [&]() -> Result<RgbImage> {
        auto document = parse_by_extension(path, extension);
        if (!document) return fail(document.error());
        auto mesh = decode_mesh(*document);
        if (!mesh) return fail(mesh.error());
        return render_mesh(*mesh, side);
    });
}

} // namespace

Result<RgbImage> render_glb_thumbnail(const fs::path& path, std::uint32_t side) {
    return render_thumbnail(path, side, "glb", "Der eingebettete Modellrenderer unterstützt nur GLB.",
                            "Die GLB-Vorschausperre ist beschädigt.");
}

Result<RgbImage> render_gltf_thumbnail(const fs::path& path, std::uint32_t side) {
    return render_thumbnail(path, side, "gltf", "Der JSON-Modellrenderer unterstützt nur GLTF-Dateien.",
                            "Die glTF-Vorschausperre ist beschädigt.");
}

} // namespace kestrova::model_preview
