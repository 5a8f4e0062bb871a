/*
 * Finds a picture for a 3D or CAD file by trying one source after another, and draws a substitute
 * when none works. generate_model_3d_thumbnail picks the chain by extension; a step that yields no
 * picture is logged and the next one follows. Readers and renderers come from
 * services.model_readers and may be absent, which counts as a failed step. The answer is true once
 * a preview is stored and false when the placeholder had to stand in. An error comes back only
 * when store_thumbnail fails for a finished picture or for the placeholder.
 */
#include "thumbnails/model_thumbs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/console_log.hpp"
#include "thumbnails/cards.hpp"
#include "thumbnails/code_preview.hpp"
#include "thumbnails/representation.hpp"
#include "thumbnails/thumbnail_store.hpp"

namespace kestrova::thumbnails {

namespace {

void log_step(const std::string& message, const std::filesystem::path& source) {
    console_log::err().warn("⚠️ {} ({})", message, source.string());
}

std::string missing_reader(std::string_view ext) {
    return fmt::format("Der Vorschau-Renderer für „{}“ ist noch nicht verfügbar.", ext);
}

// Callers return this result directly, so a storage failure ends the chain instead of moving on to
// the next source.
Result<bool> store_final(const RgbCanvas& picture, const std::filesystem::path& thumb,
                         const CardServices& services) {
    if (auto stored = store_thumbnail(picture, thumb, services); !stored) return fail(stored.error());
    return true;
}

// Last stage of the chains except gsm_chain, which puts its text card between these two steps.
// False is still a success: a picture was stored, but only the substitute.
Result<bool> general_fallback(const SourceFile& source, const std::filesystem::path& thumb,
                              uint32_t requested, const CardServices& services) {
    auto represented = generate_quicklook_representation(source, thumb, requested, false, services);
    if (represented) return true;
    log_step(represented.error(), source.path);
    if (auto placeholder = generate_model_3d_placeholder(source.path, thumb, requested, services);
        !placeholder)
        return fail(placeholder.error());
    return false;
}

// The size check's descriptor, held for both DWG steps so they read the file that passed it.
Result<bool> dwg_chain(const SourceFile& source, const std::filesystem::path& thumb, uint32_t requested,
                       const CardServices& services) {
    const ModelPreviewReaders& r = services.model_readers;
    auto reader = open_source(source);
    // If the open failed, held stays a plain copy of source, and the later steps still get their
    // turn with it.
    SourceFile held = source;
    if (reader) {
        held.fd = reader->fd;
        held.st = reader->st;
    }
    // The lambda is called on the spot, so its early returns end only this step and not the whole
    // chain.
    const auto stored = [&]() -> Result<RgbCanvas> {
        if (!reader)
            return fail(
                fmt::format("DWG-Datei kann nicht geöffnet werden: {}", std::strerror(reader.error().code)));
        const uint64_t size = static_cast<uint64_t>(reader->st.st_size);
        // Both limits are inclusive: 128 bytes and 2 GiB (2147483648 bytes) pass. The check comes
        // before the reader is called, so no file outside the range reaches it.
        if (size < 128 || size > (uint64_t{1} << 31))
            return fail("DWG-Dateigröße liegt außerhalb des sicheren Bereichs.");
        if (!r.dwg_stored_preview) return fail(missing_reader("dwg"));
        // This reader takes the final card side, while the line reader below takes the request as
        // it came.
        return r.dwg_stored_preview(held, size, card_side(requested));
    }();
    if (stored) return store_final(*stored, thumb, services);
    log_step(stored.error(), source.path);
    auto lines = r.dwg_line_preview ? r.dwg_line_preview(held, requested) : fail(missing_reader("dwg"));
    if (lines) return store_final(*lines, thumb, services);
    log_step(lines.error(), source.path);
    return general_fallback(held, thumb, requested, services);
}

// Tries the stored preview, the general representation, a card of the source text and the
// placeholder, in that order. The text card counts as a real preview and answers true, so only the
// placeholder leads to a retry.
Result<bool> gsm_chain(const SourceFile& source, const std::filesystem::path& thumb, uint32_t requested,
                       const CardServices& services) {
    const ModelPreviewReaders& r = services.model_readers;
    auto stored =
        r.gsm_stored_preview ? r.gsm_stored_preview(source, requested) : fail(missing_reader("gsm"));
    if (stored) return store_final(*stored, thumb, services);
    log_step(stored.error(), source.path);
    auto represented = generate_quicklook_representation(source, thumb, requested, false, services);
    if (represented) return true;
    log_step(represented.error(), source.path);
    // The reader receives this callback and passes it the text, so the layout happens inside the
    // reader's call. The path supplies only the label and accent colour.
    const auto draw = [&](std::string text) {
        return windows_code_preview::render_source(text, source.path, requested);
    };
    auto card = r.gsm_source_text ? r.gsm_source_text(source, draw) : fail(missing_reader("gsm"));
    if (card) return store_final(*card, thumb, services);
    log_step(card.error(), source.path);
    if (auto placeholder = generate_model_3d_placeholder(source.path, thumb, requested, services);
        !placeholder)
        return fail(placeholder.error());
    return false;
}

// Rounds down, so pct(256, 18) is 46. The product is 32-bit, which leaves ample room for S at
// thumbnail sizes.
uint32_t pct(uint32_t S, uint32_t n) {
    return S * n / 100;
}

// Draws a floor plan whose coordinates scale with S; bim only switches the wall and accent
// colours.
void paint_plan(RgbCanvas& c, uint32_t S, bool bim) {
    fill_vertical_gradient(c, hex(0x141D2B), {24, 31, 39}, GradientMode::Truncate);
    const Colour grid = hex(0x304358), wall = hex(bim ? 0x5BCDAE : 0x48D3CD),
                 accent = hex(bim ? 0xDBAD4C : 0x896FE1);
    // The count is S / g rounded up, which keeps the last line inside the canvas. For S = 256, g
    // is 25 and 11 lines are drawn, the last at 250.
    const uint32_t g = std::max(S / 10, 12u);
    for (uint32_t i = 0; i < (S + g - 1) / g; ++i) {
        draw_line(c, i * g, 0, i * g, S - 1, 1, grid);
        draw_line(c, 0, i * g, S - 1, i * g, 1, grid);
    }
    // Wall width grows with the side but never drops below 3: S = 256 gives 3 and S = 512 gives 7.
    const uint32_t w = (S / 2) / 35 >= 4 ? (S / 2) / 35 : 3;
    const uint32_t x18 = pct(S, 18), x82 = pct(S, 82), y80 = pct(S, 80), top = S / 5, mid = S / 2;
    draw_line(c, x18, top, x82, top, w, wall);
    draw_line(c, x82, top, x82, y80, w, wall);
    draw_line(c, x82, y80, x18, y80, w, wall);
    draw_line(c, x18, y80, x18, top, w, wall);
    // The inner walls stop short of each other, leaving openings from 48 to 62 percent down and
    // from 38 to 62 percent across. The accent lines below connect the ends of those openings.
    draw_line(c, mid, top, mid, pct(S, 48), w, wall);
    draw_line(c, mid, pct(S, 62), mid, y80, w, wall);
    draw_line(c, x18, pct(S, 52), pct(S, 38), pct(S, 52), w, wall);
    draw_line(c, pct(S, 62), pct(S, 52), x82, pct(S, 52), w, wall);
    const uint32_t a = w / 2 >= 3 ? w / 2 : 2;
    draw_line(c, pct(S, 38), pct(S, 52), mid, pct(S, 62), a, accent);
    draw_line(c, mid, pct(S, 48), pct(S, 62), pct(S, 52), a, accent);
}

// Draws a wireframe box over a perspective floor, with a small axis cross at the lower left.
void paint_model(RgbCanvas& c, uint32_t S) {
    fill_vertical_gradient(c, hex(0x0F1625), {24, 29, 40}, GradientMode::Round);
    const Colour floor = hex(0x364865);
    const uint32_t h = pct(S, 68);
    // For S = 512 the rows lie at 348, 376, 404, 433, 461 and 490. The comparison with S keeps a
    // row off the canvas edge.
    for (uint32_t y : {h, h + S / 18, h + S / 9, h + S / 6, h + (4 * S) / 18, h + (5 * S) / 18})
        if (y < S) draw_line(c, 0, y, S - 1, y, 2, floor);
    for (uint32_t i = 0; i <= 8; ++i)
        draw_line(c, S / 2, h, std::min(i * S / 8, S - 1), S - 1, 2, floor);
    const uint32_t t = S / 80 >= 4 ? S / 80 : 3;
    const std::pair<uint32_t, uint32_t> Q[4] = {{pct(S, 40), pct(S, 24)},
                                                {pct(S, 74), pct(S, 18)},
                                                {pct(S, 74), pct(S, 54)},
                                                {pct(S, 40), pct(S, 60)}};
    const std::pair<uint32_t, uint32_t> P[4] = {{pct(S, 27), pct(S, 38)},
                                                {pct(S, 61), pct(S, 32)},
                                                {pct(S, 61), pct(S, 68)},
                                                {pct(S, 27), pct(S, 74)}};
    // Corner k of P belongs to corner k of Q, which lies 13 percent further right and 14 percent
    // higher. The modulo joins corner 3 to corner 0 and closes both outlines.
    for (int k = 0; k < 4; ++k) {
        const int n = (k + 1) % 4;
        draw_line(c, Q[k].first, Q[k].second, Q[n].first, Q[n].second, t, hex(0x8B6AE1));
        draw_line(c, P[k].first, P[k].second, P[n].first, P[n].second, t, hex(0x41D3CB));
        draw_line(c, P[k].first, P[k].second, Q[k].first, Q[k].second, t, hex(0x67AED5));
    }
    const uint32_t cx = pct(S, 19), cy = pct(S, 82);
    fill_disc(c, cx, cy, S / 55 >= 4 ? S / 55 : 3, hex(0xEF5C73));
    draw_line(c, cx, cy, pct(S, 30), cy, 3, hex(0xEF5C73));
    draw_line(c, cx, cy, cx, pct(S, 71), 3, hex(0x5ED389));
}

} // namespace

// Drawing files get the floor plan and pln and pla its bim colours; everything else, including a
// path without an extension, gets the box.
RgbCanvas paint_model_placeholder(const std::filesystem::path& source, uint32_t requested) {
    const uint32_t S = card_side(requested);
    RgbCanvas c(S);
    const std::string ext = card_extension(source).value_or("");
    if (ext == "dwg" || ext == "dxf" || ext == "pln" || ext == "pla")
        paint_plan(c, S, ext == "pln" || ext == "pla");
    else
        paint_model(c, S);
    return c;
}

Result<void> generate_model_3d_placeholder(const std::filesystem::path& source,
                                           const std::filesystem::path& thumb, uint32_t requested,
                                           const CardServices& services) {
    return store_thumbnail(paint_model_placeholder(source, requested), thumb, services);
}

Result<bool> generate_model_3d_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                         uint32_t requested, const CardServices& services) {
    const auto ext = card_extension(source.path);
    if (!ext) return general_fallback(source, thumb, requested, services);
    if (*ext == "dwg") return dwg_chain(source, thumb, requested, services);
    if (*ext == "gsm") return gsm_chain(source, thumb, requested, services);
    // Extensions outside this list, such as ifc or usdz, go straight to the general fallback
    // without a message about a missing renderer.
    static constexpr std::string_view kRendered[] = {"c4d",  "obj",   "fbx",   "stl",         "3mf",
                                                     "3ds",  "ply",   "dxf",   "glb",         "dae",
                                                     "gltf", "blend", "kavra", "kavra-native"};
    if (std::find(std::begin(kRendered), std::end(kRendered), *ext) == std::end(kRendered))
        return general_fallback(source, thumb, requested, services);
    // Both companion formats share one renderer.
    const std::string key = *ext == "kavra-native" ? "kavra" : *ext;
    // The lookup uses the shared key, but the error text names the file's own extension.
    const auto& renderers = services.model_readers.renderers;
    const auto found = renderers.find(key);
    // An absent renderer becomes an ordinary failed step, logged below like a failed rendering. A
    // renderer receives only the path, not the SourceFile with its descriptor.
    auto picture =
        found != renderers.end() ? found->second(source.path, requested) : fail(missing_reader(*ext));
    if (picture) return store_final(*picture, thumb, services);
    log_step(picture.error(), source.path);
    return general_fallback(source, thumb, requested, services);
}

} // namespace kestrova::thumbnails
