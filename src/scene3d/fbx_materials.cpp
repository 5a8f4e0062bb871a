/*
 * Turns the colour values and texture references read from an FBX into viewer materials.
 * import_materials checks the folders first, then computes each material's factors and looks up
 * its texture through a cache keyed by texture index. A lookup tries embedded images, then exact
 * file names, then folder listings matched by folded name. Both kinds of image end in
 * bounded_texture, which charges one TextureBudget shared by the whole import. Bad folders or too
 * many materials fail the import, while a texture that can't be used only leaves its material
 * without one.
 */
#include "scene3d/fbx_materials.hpp"

#include "core/byte_order.hpp"
#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "scene3d/model_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace kestrova::fbx_material_viewer {

namespace {

namespace fs = std::filesystem;

// Pixel dimensions as the image header states them, not yet checked: a zero or oversized side is
// refused later in bounded_texture.
struct Size {
    std::uint32_t width = 0, height = 0;
};

// Relies on IHDR being the first chunk: 8 signature bytes and a 4-byte chunk length put the type
// at 12, the width at 16 and the height at 20. Both reads therefore end at byte 24, the minimum
// size tested.
std::optional<Size> png_size(std::span<const std::uint8_t> b) {
    if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return Size{load_be32(b.data() + 16), load_be32(b.data() + 20)};
}

// Walks the marker segments up to the first frame header.
std::optional<Size> jpeg_size(std::span<const std::uint8_t> b) {
    // Starts after the two-byte start-of-image marker, which the caller has already matched.
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xff) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        // A marker may be preceded by extra 0xff fill bytes, so step by one and look again.
        if (marker == 0xff) {
            ++at;
            continue;
        }
        const std::size_t length = load_be16(b.data() + at + 2);
        // C4, C8 and CC lie within the frame header range but aren't frame headers; reading a size
        // from them would give garbage.
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            // The length field counts itself: 2 bytes, plus 1 for precision, 2 for height and 2
            // for width make 7. The width's last byte is at + 8, hence the bound of at + 9.
            if (length < 7 || at + 9 > b.size()) return std::nullopt;
            return Size{load_be16(b.data() + at + 7), load_be16(b.data() + at + 5)};
        }
        // A length below 2 can't cover its own field, so the segment is malformed.
        if (length < 2) return std::nullopt;
        // The marker's two bytes aren't part of the length: a segment at 2 with length 16 puts the
        // next marker at 20.
        at += 2 + length;
    }
    return std::nullopt;
}

// NaN and infinity give the fallback, while finite values are pulled into 0 to 1, so 1.7 becomes
// 1.
float clamp_or(double v, float otherwise) {
    const auto f = static_cast<float>(v);
    return std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : otherwise;
}

// Appends the UTF-8 of one scalar value.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Decodes one scalar value of valid UTF-8 at `at`, advancing it; a stray byte stands for itself.
char32_t next_scalar(std::string_view s, std::size_t& at) {
    // The caller must keep `at` below the size, as this read is unchecked.
    const auto b = static_cast<unsigned char>(s[at]);
    // The lead byte's high bits give the sequence length: 110 means 2, 1110 means 3 and 11110
    // means 4.
    const std::size_t n = b < 0x80 ? 1 : b >> 5 == 6 ? 2 : b >> 4 == 14 ? 3 : b >> 3 == 30 ? 4 : 1;
    if (at + n > s.size() || n == 1) {
        ++at;
        return b;
    }
    // Masks off the length bits, then each following byte adds six: C3 A7 gives 3, then 3 << 6 |
    // 0x27 = 0xE7, "ç".
    char32_t c = b & (0x7f >> n);
    for (std::size_t i = 1; i < n; ++i)
        c = c << 6 | (static_cast<unsigned char>(s[at + i]) & 0x3f);
    at += n;
    return c;
}

// Expects lower-cased input, as only the small letters are listed. Null means the character has no
// folded form and the caller keeps it, as with "ç" or "ñ".
const char* folded(char32_t c) {
    if (c >= 0xe0 && c <= 0xe5) return "a";
    if (c >= 0xe8 && c <= 0xeb) return "e";
    if (c >= 0xec && c <= 0xef) return "i";
    if (c >= 0xf2 && c <= 0xf6) return "o";
    if (c >= 0xf9 && c <= 0xfc) return "u";
    if (c == 0xdf) return "ss";
    return nullptr;
}

// The read limit equals the one in bounded_texture, so an oversized file is turned away while
// reading. The budget is charged only if the image is accepted.
std::optional<ViewerTexture> read_texture_file(const fs::path& path, TextureBudget& budget) {
    auto bytes = scene3d::read_model_file(path, kMaxTextureBytes, "too large");
    if (!bytes || bytes->empty()) return std::nullopt;
    return bounded_texture(*bytes, budget);
}

// A folder of the model opened beneath the open library root that holds it, so a folder swapped for a link
// is never listed outside; a folder in no open root (tests, tools) is opened by name.
std::optional<file_access::OpenedFile> open_folder(const fs::path& folder) {
    const file_access::OpenOptions options{.expect = file_access::Expect::Folder};
    const auto root = access::shared_manager().held_root_for(folder);
    const auto rest = root ? file_access::remainder(root->path(), folder) : std::nullopt;
    // Opening beneath the root needs both a held root and a path relative to it; if either is
    // missing, the folder is opened by name.
    auto opened = root && rest ? file_access::open_beneath(*root, *rest, options)
                               : file_access::open_checked(folder, options);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// Both paths are canonical and model lies within root once import_materials has filled them;
// resolve relies on that for its containment checks.
struct Folders {
    fs::path model;
    fs::path root;
    std::vector<fs::path> search; // the model folder, then its texture folders
};

std::optional<ViewerTexture> resolve(const TextureSource& source, const Folders& folders,
                                     TextureBudget& budget) {
    // A refused embedded image isn't fatal: the next one is tried, then the file names.
    for (const auto& image : source.embedded)
        if (!image.empty())
            if (auto t = bounded_texture(image, budget)) return t;
    std::vector<std::string> bases;
    for (const std::string& name : source.names) {
        if (name.empty()) continue;
        std::string slashed = name;
        // Names may carry Windows separators, which other systems would treat as part of the file
        // name.
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        std::string base;
        // Keeps the last non-empty component: "C:\tex\wood.png" leaves "wood.png", and a trailing
        // slash doesn't clear it. Without a further slash, `slash` is the size, so `from` passes
        // it and the loop ends.
        for (std::size_t from = 0; from <= slashed.size();) {
            const auto slash = std::min(slashed.find('/', from), slashed.size());
            if (slash > from) base = slashed.substr(from, slash - from);
            from = slash + 1;
        }
        if (base.empty()) continue;
        bases.push_back(base);
        std::vector<fs::path> candidates;
        for (const auto& folder : folders.search)
            candidates.push_back(folder / base);
        // An absolute path belongs to the exporting machine, so only its base name is used; a
        // relative one is also tried with its subfolders, after the plain base names.
        if (fs::path(slashed).is_relative()) candidates.push_back(folders.model / slashed);
        // The first candidate that passes the checks decides the result, even if reading or the
        // budget then refuses it.
        for (const auto& c : candidates)
            if (auto hit = canonical_allowed_texture(c, folders.model, folders.root))
                return read_texture_file(*hit, budget);
    }
    // Names from another system often differ in case or in the composition of accents.
    std::vector<std::string> keys;
    for (const auto& b : bases)
        keys.push_back(filename_match_key(b));
    for (const auto& folder : folders.search) {
        std::error_code ec;
        // Resolves links before anything is listed, so a texture folder linking out of the model
        // folder or the root is caught here.
        const fs::path canonical = fs::canonical(folder, ec);
        if (ec || !fs::is_directory(canonical, ec) || !file_access::within(folders.model, canonical) ||
            !file_access::within(folders.root, canonical))
            return std::nullopt;
        auto opened = open_folder(canonical);
        if (!opened) return std::nullopt;
        for (const auto& entry : file_access::list_folder(*opened, kMaxListing)) {
            // The matching key decodes UTF-8, so names that aren't valid can't be compared.
            if (!text::is_valid_utf8(entry.name)) continue;
            const std::string key = filename_match_key(entry.name);
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
            // The entry itself may be a link, a folder or hidden, so it passes the same checks as
            // an exact name.
            if (auto hit = canonical_allowed_texture(canonical / entry.name, folders.model, folders.root))
                return read_texture_file(*hit, budget);
        }
    }
    return std::nullopt;
}

} // namespace

// Opaque, non-metallic and fully rough; alphaMode keeps the default of its type.
ViewerMaterial neutral_material() {
    ViewerMaterial m;
    m.baseColorFactor = {0.2f, 0.72f, 0.69f, 1.0f};
    m.metallicFactor = 0;
    m.roughnessFactor = 1;
    m.doubleSided = true;
    return m;
}

ViewerMaterial material_factors(const MaterialInputs& in) {
    // The base colour alone picks the set, and its factor comes from the same set, so a PBR colour
    // is never scaled by a diffuse factor. Opacity, metalness and roughness are tested separately.
    const bool pbr = in.pbr_base_color.present();
    const MaterialValue& color = pbr ? in.pbr_base_color : in.diffuse_color;
    const MaterialValue& factor = pbr ? in.pbr_base_factor : in.diffuse_factor;
    // Light grey stands in when the chosen colour has fewer than three components.
    double r = 0.8, g = 0.8, b = 0.8, a = 1.0;
    if (color.components.size() >= 3)
        r = color.components[0], g = color.components[1], b = color.components[2];
    if (color.components.size() >= 4) a = color.components[3];
    // Scales red, green and blue but not alpha: 0.5 with a factor of 0.5 gives 0.25.
    const double f = factor.present() ? factor.components[0] : 1.0;
    // Opacity multiplies alpha directly, while transparency runs the other way: 0.25 leaves an
    // alpha of 0.75. Opacity wins when both are given.
    if (in.pbr_opacity.present())
        a *= in.pbr_opacity.components[0];
    else if (in.transparency_factor.present())
        a *= 1.0 - in.transparency_factor.components[0];
    ViewerMaterial m;
    m.doubleSided = true;
    m.baseColorFactor = {clamp_or(r * f, 0.8f), clamp_or(g * f, 0.8f), clamp_or(b * f, 0.8f),
                         clamp_or(a, 1.0f)};
    m.metallicFactor = in.pbr_metalness.present() ? clamp_or(in.pbr_metalness.components[0], 0.0f) : 0.0f;
    m.roughnessFactor = in.pbr_roughness.present() ? clamp_or(in.pbr_roughness.components[0], 0.8f) : 0.8f;
    // The small margin keeps an alpha just under 1 from rounding out of the opaque mode.
    m.alphaMode = m.baseColorFactor[3] < 0.999f ? "BLEND" : "OPAQUE";
    return m;
}

std::optional<ViewerTexture> bounded_texture(std::span<const std::uint8_t> bytes, TextureBudget& budget) {
    if (bytes.empty() || bytes.size() > kMaxTextureBytes || budget.count >= kMaxTextures) return std::nullopt;
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Stays empty for an unknown signature or an unreadable header, so one test below refuses
    // both.
    std::optional<Size> size;
    std::string mime;
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) {
        size = png_size(bytes), mime = "image/png";
    } else if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
        size = jpeg_size(bytes), mime = "image/jpeg";
    }
    if (!size || size->width < 1 || size->height < 1 || size->width > kMaxTextureSide ||
        size->height > kMaxTextureSide)
        return std::nullopt;
    // Widened before multiplying. The largest image, 4,096 by 4,096, has 16,777,216 pixels, so
    // four of them use up the pixel budget exactly.
    const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
    if (budget.bytes + bytes.size() > kMaxBudgetBytes || budget.pixels + pixels > kMaxBudgetPixels)
        return std::nullopt;
    // Charged only after the last refusal, so a rejected image costs nothing.
    ++budget.count, budget.bytes += bytes.size(), budget.pixels += pixels;
    return ViewerTexture{mime,
                         ids::base64_encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()})};
}

std::optional<fs::path> canonical_allowed_texture(const fs::path& candidate, const fs::path& model_folder,
                                                  const fs::path& root) {
    std::error_code ec;
    // Resolves links and ".." and fails if the path doesn't exist, so the containment checks below
    // judge the real location.
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(canonical, ec)) return std::nullopt;
    if (!file_access::within(model_folder, canonical) || !file_access::within(root, canonical))
        return std::nullopt;
    // A texture is shown to the page like a gallery file, so a hidden or locked folder keeps it out too.
    if (!folder_visibility::visible(canonical, false)) return std::nullopt;
    // Callers read this resolved path rather than the candidate, so what was checked is what they
    // open.
    return canonical;
}

// "Böden.PNG" becomes "boden.png" and "Straße" becomes "strasse". The key is for comparison only
// and isn't a path to open.
std::string filename_match_key(std::string_view name) {
    // Composed first, so "c" with a combining cedilla stays the "ç" it shows as.
    const std::string lower = text::to_lower(text::to_nfc(name));
    std::string out;
    for (std::size_t at = 0; at < lower.size();) {
        const char32_t c = next_scalar(lower, at);
        // Drops combining marks that had no composed form to merge into.
        if (c >= 0x300 && c <= 0x36f) continue;
        if (const char* f = folded(c))
            out += f;
        else
            put_utf8(out, c);
    }
    return out;
}

Result<ImportedMaterials> import_materials(const std::vector<MaterialInputs>& materials,
                                           const std::vector<TextureSource>& textures,
                                           const fs::path& model_path, const fs::path& root) {
    if (materials.size() > kMaxMaterials) return fail("FBX überschreitet das sichere Materiallimit.");
    std::error_code ec;
    Folders folders;
    // Both folders are made canonical because the containment checks compare them with canonical
    // paths.
    folders.root = fs::canonical(root, ec);
    if (ec) return fail("Bibliotheksroot konnte nicht erneut geprüft werden.");
    if (!model_path.has_parent_path()) return fail("FBX besitzt keinen Modellordner.");
    folders.model = fs::canonical(model_path.parent_path(), ec);
    if (ec) return fail("FBX-Modellordner konnte nicht erneut geprüft werden.");
    if (!file_access::within(folders.root, folders.model))
        return fail("FBX-Modellordner liegt außerhalb der Bibliothek.");
    // The model's own folder comes first, so a file there wins over one of the same name in a
    // texture folder.
    folders.search.push_back(folders.model);
    auto model_folder = open_folder(folders.model);
    // If the folder can't be opened, materials still get their factors but no textures.
    const bool listed = model_folder.has_value();
    if (model_folder) {
        for (const auto& entry : file_access::list_folder(*model_folder, SIZE_MAX)) {
            const std::string lower = text::ascii_lower(entry.name);
            if (!text::is_valid_utf8(entry.name) || !entry.folder) continue;
            // Matches in any ASCII case, so "Chair.FBM" counts as a texture folder too.
            if ((lower.size() > 3 && lower.ends_with(".fbm")) || lower == "fbxexporter")
                folders.search.push_back(folders.model / entry.name);
        }
    }

    TextureBudget budget;
    // Failures are cached as well, so a texture shared by several materials is searched for and
    // charged once.
    std::unordered_map<std::uint32_t, std::optional<ViewerTexture>> cache;
    ImportedMaterials out;
    for (std::size_t i = 0; i < materials.size(); ++i) {
        const MaterialInputs& in = materials[i];
        ViewerMaterial m = material_factors(in);
        const auto texture = in.pbr_texture ? in.pbr_texture : in.diffuse_texture;
        // An index beyond the list leaves the material untextured, with no error.
        if (texture && *texture < textures.size()) {
            auto hit = cache.find(*texture);
            if (hit == cache.end())
                hit = cache
                          .emplace(*texture,
                                   listed ? resolve(textures[*texture], folders, budget) : std::nullopt)
                          .first;
            m.baseColorTexture = hit->second;
        }
        // Must precede push_back: the current size is the index this material is about to take.
        out.map.emplace(static_cast<std::uint32_t>(i), out.materials.size());
        out.materials.push_back(std::move(m));
    }
    return out;
}

} // namespace kestrova::fbx_material_viewer
