/*
 * Paints the substitute pictures in whole-pixel coordinates. Each painter clamps the requested
 * size, derives its positions as fractions of the result, then lays shapes from back to front, so
 * the order of the fills decides what stays visible. Coordinates are unsigned and the fill helpers
 * clip only the far edges, so a subtraction that fell below zero would wrap to a huge value.
 * Colours that follow the file come from tables searched by lower-case extension, with a default
 * for the rest. Nothing is kept between calls; the finished canvas is returned by value.
 */
#include "thumbnails/cards.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "thumbnails/bitmap_font.hpp"

namespace kestrova::thumbnails {

namespace {

// Scans in table order and compares exactly, so keys must be lower case and the first of two equal
// keys wins. A miss is left to the caller, which chooses its own default.
template <size_t N>
std::optional<Colour> lookup(const std::array<std::pair<std::string_view, uint32_t>, N>& table,
                             std::string_view key) {
    for (const auto& [name, colour] : table)
        if (name == key) return hex(colour);
    return std::nullopt;
}

} // namespace

std::optional<std::string> card_extension(const std::filesystem::path& path) {
    auto ext = lowercase_extension(path);
    // An empty extension is folded into "none", so callers have a single case to test.
    if (!ext || ext->empty()) return std::nullopt;
    return ext;
}

RgbCanvas paint_document_card(const std::filesystem::path& source, uint32_t requested) {
    // The array size must equal the number of rows. Too few rows would still compile and leave
    // blank entries at the end, which match an empty key and give black.
    static constexpr std::array<std::pair<std::string_view, uint32_t>, 16> kHeaders{{
        {"pdf", 0xC2362D},
        {"doc", 0x2D68B1},
        {"docx", 0x2D68B1},
        {"odt", 0x2D68B1},
        {"pages", 0x2D68B1},
        {"xls", 0x2A8958},
        {"xlsx", 0x2A8958},
        {"ods", 0x2A8958},
        {"numbers", 0x2A8958},
        {"csv", 0x2A8958},
        {"tsv", 0x2A8958},
        {"ppt", 0xD36334},
        {"pptx", 0xD36334},
        {"odp", 0xD36334},
        {"key", 0xD36334},
        {"epub", 0x744FA0},
    }};
    const auto ext = card_extension(source);
    // HTML leaves here, before the colour lookup, because it has a card of its own.
    if (ext && (*ext == "htm" || *ext == "html")) return paint_web_card(requested);
    const Colour header = ext ? lookup(kHeaders, *ext).value_or(hex(0x5C6574)) : hex(0x5C6574);

    const uint32_t S = card_side(requested);
    const uint32_t T = S / 6;
    RgbCanvas c(S);
    fill_rect(c, 0, 0, S, S, hex(0xEEEBE4));
    // The shadow is the page rectangle moved right and down by this much, and it is painted first
    // so that only its right and lower strips show. At S = 256 the page spans 42 to 214 and the
    // shadow 49 to 221.
    const uint32_t off = S / 48 + 2;
    fill_rect(c, T + off, T + off, S - T + off, S - T + off, hex(0xBDB8AF));
    fill_rect(c, T, T, S - T, S - T, hex(0xFFFFFC));
    fill_rect(c, T, T, S - T, T + S / 9, header);
    const uint32_t h = std::max(2u, S / 70);
    const uint32_t x0 = T + S / 12;
    const uint32_t x1 = S - T - S / 12;
    if (x0 < x1) {
        const uint32_t y = S / 4 + T;
        const uint32_t tops[] = {y, y + S / 11, y + (2 * S) / 11, y + (3 * S) / 11, y + (4 * S) / 11};
        for (int i = 0; i < 4; ++i)
            fill_rect(c, x0, tops[i], x1, tops[i] + h, hex(0xB8BCC1));
        // The last text line is two thirds as long as the others, like the end of a paragraph. At
        // S = 256 the full lines run from 63 to 193 and this one stops at 63 + 86 = 149.
        fill_rect(c, x0, tops[4], x0 + (2 * (S - 2 * (T + S / 12))) / 3, tops[4] + h, hex(0xB8BCC1));
    }
    return c;
}

RgbCanvas paint_web_card(uint32_t requested) {
    const uint32_t S = card_side(requested);
    const uint32_t L = S / 9, R = S - S / 9, Top = S / 7, B = S - S / 6;
    // The lower bounds keep small details visible: at S = 128 the bar would be 12 pixels high and
    // the dots 1 pixel in radius without them, instead of 18 and 3.
    const uint32_t bar = std::max(18u, S / 10), d = std::max(3u, S / 42), r = std::max(3u, S / 75);
    RgbCanvas c(S);
    // The deltas are signed and lead to the bottom row's colour: (222, 242, 242) at the top
    // becomes (247, 228, 239) at the bottom.
    fill_vertical_gradient(c, hex(0xDEF2F2), {25, -14, -3}, GradientMode::Round);
    fill_rect(c, L + d, Top + d, R + d, B + d, hex(0x9F9DB1));
    fill_rect(c, L, Top, R, B, hex(0xFFFDFA));
    fill_rect(c, L, Top, R, Top + bar, hex(0x20263C));
    const uint32_t dot_y = Top + bar / 2, dot_x = L + bar / 3;
    fill_disc(c, dot_x, dot_y, r, hex(0xFF6B73));
    fill_disc(c, dot_x + 3 * r, dot_y, r, hex(0xF3BD55));
    fill_disc(c, dot_x + 6 * r, dot_y, r, hex(0x50C98A));
    fill_rect(c, L + bar, Top + bar / 3, R - bar / 4, Top + (2 * bar) / 3, hex(0x39405B));
    const uint32_t CL = L + S / 20, CR = R - S / 20, CW = CR - CL, CT = Top + bar + S / 20;
    fill_rect(c, CL, CT, CR, CT + S / 10, hex(0x6757C6));
    // Painted over the left quarter of the banner just drawn, so the two fills must stay in this
    // order.
    fill_rect(c, CL, CT, CL + CW / 4, CT + S / 10, hex(0x37B8C1));
    fill_rect(c, CL + S / 18, CT + S / 18, CL + S / 18 + S / 4, CT + S / 18 + 2 * r, hex(0xFFFFFF));
    fill_rect(c, CL + S / 18, CT + S / 9, CL + S / 18 + S / 3, CT + S / 9 + r, hex(0xCDDCEF));
    // Three tiles and two gaps share the content width, and the division drops the remainder. At S
    // = 256, CW is 176 and the gap 9, so each tile is 52 wide and the last ends 2 pixels short of
    // CR.
    const uint32_t gap = S / 28, TW = (CW - 2 * gap) / 3;
    const uint32_t tile_top = CT + S / 10 + S / 20, tile_bottom = B - S / 20;
    const uint32_t tiles[] = {0xEBEEF7, 0xF6E9F1, 0xE4F3EF};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t x = CL + i * (TW + gap);
        fill_rect(c, x, tile_top, x + TW, tile_bottom, hex(tiles[i]));
    }
    return c;
}

RgbCanvas paint_creative_card(const std::filesystem::path& source, uint32_t requested) {
    struct Family {
        std::string_view ext;
        uint32_t accent, top, bottom;
    };
    static constexpr Family kFamilies[] = {
        {"psd", 0x31A8FF, 0x0E2339, 0x164366},  {"ai", 0xFF9A00, 0x341905, 0x693005},
        {"indd", 0xFF3366, 0x360C23, 0x69123F}, {"idml", 0xDE5CB4, 0x2B133E, 0x5B2670},
        {"xcf", 0xAD9F71, 0x252520, 0x4B4D3D},
    };
    // These default colours stay in place when the extension is missing or not in the list.
    Family family{"", 0xAEB8C7, 0x222730, 0x4C5563};
    if (const auto ext = card_extension(source))
        for (const Family& f : kFamilies)
            if (f.ext == *ext) family = f;
    const Colour accent = hex(family.accent), top = hex(family.top), bottom = hex(family.bottom);

    const uint32_t S = card_side(requested);
    const uint32_t P = S / 6, Q = S / 7, k = S / 24, m = S / 18;
    RgbCanvas c(S);
    // The uint8_t channels are promoted to int before the subtraction, so a channel that darkens
    // gives a negative delta instead of wrapping. For psd the result is {8, 32, 45}.
    fill_vertical_gradient(c, top, {bottom.r - top.r, bottom.g - top.g, bottom.b - top.b},
                           GradientMode::Round);
    // Three sheets of equal size, back to front, each moved k left and k down from the one before.
    // At S = 256 they start at (62, 36), (52, 46) and (42, 56).
    fill_rect(c, P + 2 * k, Q, S - Q, S - P - 2 * k, hex(0x74777E));
    fill_rect(c, P + k, Q + k, S - Q - k, S - P - k, hex(0xD2CFCA));
    fill_rect(c, P, Q + 2 * k, S - Q - 2 * k, S - P, hex(0xFAF8F4));
    const uint32_t AL = P + m, AR = S - Q - 2 * k - m;
    fill_rect(c, AL, Q + 2 * k + m, AR, Q + 2 * k + m + Q, accent);
    const uint32_t h = std::max(3u, S / 65);
    const uint32_t G = Q + 2 * k + m + Q + S / 14;
    const uint32_t tops[] = {G, G + S / 13, G + (2 * S) / 13, G + (3 * S) / 13};
    for (int i = 0; i < 4; ++i) {
        const uint32_t right = i < 3 ? AR : AL + (2 * (AR - AL)) / 3;
        if (AL < right) fill_rect(c, AL, tops[i], right, tops[i] + h, hex(0xAEAEB2));
    }
    // The badge is a square of side S / 5 set m away from the right and bottom edges. It comes
    // after the sheets because it overlaps the front one's corner.
    const uint32_t sw = S - m - S / 5;
    fill_rect(c, sw, sw, S - m, S - m, accent);
    // Filling the middle with the paper colour leaves an accent frame S / 20 thick, 12 pixels at S
    // = 256.
    fill_rect(c, sw + S / 20, sw + S / 20, S - m - S / 20, S - m - S / 20, hex(0xFAF8F4));
    return c;
}

RgbCanvas paint_archive_card(uint32_t requested) {
    const uint32_t S = card_side(requested);
    const uint32_t Q = S / 7, F = S / 5, k = S / 24, d = std::max(3u, S / 40);
    RgbCanvas c(S);
    fill_vertical_gradient(c, hex(0x1F2A3A), {43, 41, 38}, GradientMode::Round);
    // Only the rearmost sheet gets a shadow; the three sheets then step left and down by k, each
    // covering part of the one behind.
    fill_rect(c, F + 2 * k + d, Q + d, S - F + d, S - Q - 2 * k + d, hex(0x141B26));
    fill_rect(c, F + 2 * k, Q, S - F, S - Q - 2 * k, hex(0xBEC6CC));
    fill_rect(c, F + k, Q + k, S - F - k, S - Q - k, hex(0xDEDDD6));
    fill_rect(c, F, Q + 2 * k, S - F - 2 * k, S - Q, hex(0xFAF7EE));
    const uint32_t XL = (47 * S) / 100, XR = (54 * S) / 100;
    fill_rect(c, XL, Q + 2 * k, XR, S - Q, hex(0x705B46));
    const Colour brass = hex(0xE2B54F);
    const uint32_t e = std::max(3u, S / 55), o = std::max(4u, S / 42);
    // Each pass draws a left tooth and, one tooth height lower, a right tooth, so the two sides
    // interlock. At S = 256 the teeth are 4 high, and y runs from 66 in steps of 8 while y + 4 is
    // below 192.
    for (uint32_t y = Q + 3 * k; y + e < S - Q - S / 9; y += 2 * e) {
        // The test comes before the unsigned subtraction, because fill_rect takes the near edge as
        // given and a wrapped value would not be corrected.
        fill_rect(c, XL > o ? XL - o : 0, y, XL, y + e, brass);
        fill_rect(c, XR, y + e, XR + o, y + 2 * e, brass);
    }
    // The slider, its stem and the pull bar go on last, over the strip and its teeth. The extra
    // pixel in the stem's right edge gives it an odd width around S / 2.
    const uint32_t Z = S - 2 * Q;
    fill_rect(c, S / 2 - S / 20, Z, S / 2 - S / 20 + S / 10, Z + S / 13, brass);
    fill_rect(c, S / 2 - S / 80, Z + S / 13, S / 2 + S / 80 + 1, Z + 2 * (S / 13), brass);
    fill_rect(c, S / 2 - S / 18, Z + S / 13 + S / 15, S / 2 + S / 18, Z + S / 13 + S / 11, brass);
    return c;
}

RgbCanvas paint_video_card(uint32_t requested) {
    const uint32_t W = card_side(requested, 192, 768);
    // Height follows 16:9 but never drops below 128. At W = 256 it is 144; at W = 192 the ratio
    // would give 108, so the picture becomes taller than 16:9.
    const uint32_t H = std::max(128u, (9 * W) / 16);
    RgbCanvas c(W, H);
    fill_rect(c, 0, 0, W, H, hex(0x1F262A));
    fill_rect(c, 0, 0, W, H / 8, hex(0x111619));
    fill_rect(c, 0, H - H / 8, W, H, hex(0x111619));
    const uint32_t u = std::max(8u, W / 28), pitch = u + u / 2, t = std::max(4u, H / 16);
    const uint32_t band = H / 8; // H >= 128 keeps t <= band, so the hole rows never start above the canvas
    const uint32_t top0 = (band - t) / 2, top1 = (band + t) / 2;
    for (uint32_t n = 0;; ++n) {
        const uint32_t x = u / 2 + n * pitch;
        // Stops before a hole that would touch or cross the right edge. At W = 256 the holes are 9
        // wide and 13 apart, so the last one starts at 238.
        if (n > 0 && x + u >= W) break;
        fill_rect(c, x, top0, x + u, top1, hex(0x768489));
        // Mirrors the upper row by measuring the same two offsets from the bottom edge.
        fill_rect(c, x, H - top1, x + u, H - top0, hex(0x768489));
    }
    // The play triangle is drawn as one-pixel columns that shrink to the right. It starts a third
    // of its width left of the centre because a triangle's centroid lies a third of the way from
    // its base. At W = 256 the columns go from 49 pixels high down to 1.
    const uint32_t span = W / 5;
    for (uint32_t j = 0; j < span; ++j) {
        const uint32_t x = W / 2 - span / 3 + j;
        const uint32_t e = ((H / 3) * (span - j) / span) / 2;
        fill_rect(c, x, H / 2 - e, x + 1, H / 2 + e + 1, hex(0xF4F6F4));
    }
    fill_rect(c, 0, H / 8, W, H / 8 + std::max(3u, H / 80), hex(0x458E84));
    return c;
}

RgbCanvas paint_font_card(const std::filesystem::path& source, uint32_t requested) {
    const uint32_t S = card_side(requested);
    // Z sets both the shadow's shift and the size argument of the "Aa" sample, so changing it
    // alters both.
    const uint32_t X = S / 8, Z = std::max(3u, S / 48);
    RgbCanvas c(S);
    fill_rect(c, 0, 0, S, S, hex(0xEFEAF4));
    fill_rect(c, X + Z, X + Z, S - X + Z, S - X + Z, hex(0xA899B3));
    fill_rect(c, X, X, S - X, S - X, hex(0xFFFDF9));
    fill_rect(c, X, X, S - X, X + S / 9, hex(0x674C86));
    windows_text_preview::draw_text(c, "Aa", X + S / 9, X + S / 4, Z, hex(0x40304C));
    const auto ext = card_extension(source);
    // The label is the extension in capitals, so a ttf file shows "TTF".
    const std::string label = ext ? text::ascii_upper(*ext) : "FONT";
    windows_text_preview::draw_text(c, label, X + S / 9, S - X - S / 7, std::max(2u, S / 96), hex(0x674C86));
    return c;
}

std::optional<Colour> language_accent(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, uint32_t>, 29> kAccents{{
        {"c", 0x6A81B5},       {"h", 0x6A81B5},     {"cc", 0x6A81B5},   {"cpp", 0x6A81B5},
        {"cxx", 0x6A81B5},     {"hpp", 0x6A81B5},   {"hxx", 0x6A81B5},  {"rs", 0xDE6D4A},
        {"js", 0xF0D24B},      {"mjs", 0xF0D24B},   {"cjs", 0xF0D24B},  {"jsx", 0xF0D24B},
        {"ts", 0x3178C6},      {"tsx", 0x3178C6},   {"py", 0x4689BF},   {"css", 0xB84CC7},
        {"scss", 0xB84CC7},    {"sass", 0xB84CC7},  {"less", 0xB84CC7}, {"json", 0x5BB889},
        {"jsonc", 0x5BB889},   {"yaml", 0x5BB889},  {"yml", 0x5BB889},  {"toml", 0x5BB889},
        {"xml", 0x5BB889},     {"plist", 0x5BB889}, {"sql", 0xD365A2},  {"gql", 0xD365A2},
        {"graphql", 0xD365A2},
    }};
    return lookup(kAccents, key);
}

Colour editor_accent(const std::filesystem::path& source) {
    // These rows are known to the editor card only. Adding one to language_accent instead would
    // also change the rendered code preview.
    static constexpr std::array<std::pair<std::string_view, uint32_t>, 5> kMore{
        {{"go", 0x41BED3}, {"java", 0xDA5E48}, {"kt", 0xDA5E48}, {"kts", 0xDA5E48}, {"swift", 0xF26939}}};
    std::string key = "code";
    if (const auto ext = card_extension(source)) {
        key = *ext;
    } else {
        // A file without a usable extension is looked up by its whole name, so one called "SQL"
        // gets the sql colour. The name is checked as UTF-8 before it is lowered; otherwise the
        // key stays "code", which neither table lists, and the default applies.
        const std::string name = source.filename().native();
        if (!name.empty() && text::is_valid_utf8(name)) key = text::ascii_lower(name);
    }
    if (const auto hit = language_accent(key)) return *hit;
    return lookup(kMore, key).value_or(hex(0x67B6E2));
}

RgbCanvas paint_editor_card(const std::filesystem::path& source, uint32_t requested) {
    const uint32_t S = card_side(requested);
    const Colour accent = editor_accent(source);
    RgbCanvas c(S);
    fill_vertical_gradient(c, hex(0x141B2B), {18, 20, 24}, GradientMode::Truncate);
    const uint32_t o = S / 55;
    fill_rect(c, S / 10 + o, S / 8 + o, S - S / 10 + o, S - S / 9 + o, hex(0x080C15));
    fill_rect(c, S / 10, S / 8, S - S / 10, S - S / 9, hex(0x1C2230));
    fill_rect(c, S / 10, S / 8, S - S / 10, S / 8 + S / 11, hex(0x0D121D));
    const uint32_t dot_r = std::max(3u, S / 85), dot_y = S / 8 + S / 22;
    fill_disc(c, S / 10 + S / 33, dot_y, dot_r, hex(0xF45E5E));
    fill_disc(c, S / 10 + 2 * (S / 33), dot_y, dot_r, hex(0xEFBE49));
    fill_disc(c, S / 10 + S / 33 + (2 * (S / 11)) / 3, dot_y, dot_r, hex(0x4FBF72));
    fill_rect(c, S / 10, S / 8 + S / 11, S / 10 + S / 8, S - S / 9, hex(0x161B27));
    static constexpr uint32_t kPercent[] = {72, 48, 82, 31, 65, 54, 76, 39};
    // Worked out in signed 64-bit so that a negative width becomes 0 instead of wrapping. At S =
    // 256 it is 231 - 79 = 152.
    const int64_t usable = int64_t{S - S / 10} - int64_t{S / 8 + S / 10 + S / 24 + S / 20};
    const uint32_t W = usable > 0 ? static_cast<uint32_t>(usable) : 0;
    for (uint32_t j = 0; j < 8; ++j) {
        const uint32_t top = S / 8 + S / 11 + S / 18 + (S * j) / 13;
        if (top >= S) continue;
        const uint32_t bottom = top + std::max(3u, S / 62);
        uint32_t left = S / 8 + S / 10 + S / 24;
        // Three of the rows are indented to look like nested code.
        if (j == 2 || j == 3 || j == 5) left += S / 17;
        // The percentage is taken of W and added to the row's own start, then capped inside the
        // window's right edge. At S = 256 the first row runs from 67 to 67 + 109 = 176.
        const uint32_t right = std::min(S - S / 10 - S / 24, left + W * kPercent[j] / 100);
        // Colours repeat every three rows: 0, 3 and 6 take the accent, 1, 4 and 7 the light tone,
        // 2 and 5 the grey-blue.
        const Colour colour = j % 3 == 0 ? accent : (j % 3 == 1 ? hex(0xC1CBE0) : hex(0x7E93B5));
        fill_rect(c, left, top, right, bottom, colour);
        fill_rect(c, S / 10 + S / 22, top, S / 8 + S / 10 - S / 28, bottom, hex(0x495268));
    }
    return c;
}

RgbCanvas paint_raw_placeholder(uint32_t requested) {
    const uint32_t S = card_side(requested);
    const uint32_t m = S / 9, T = std::max(3u, (S / 2) / 35);
    // The picture area is the frame drawn below, inset by T on each side, which leaves a pale
    // border of that width.
    const uint32_t top = S / 7 + T, bottom = S - S / 6 - T, left = m + T, right = S - m - T, W = right - left;
    RgbCanvas c(S);
    fill_vertical_gradient(c, hex(0x222B44), {21, 68, 43}, GradientMode::Round);
    fill_rect(c, m, S / 7, S - m, S - S / 6, hex(0xF6F1E6));
    fill_rect(c, left, top, right, bottom, hex(0x5BA5B1));
    fill_disc(c, right - S / 8, top + S / 8, std::max(5u, S / 23), hex(0xF7CC6F));
    // Draws a peak at column p, row a, one row at a time, with the half-width growing towards S /
    // 4 at the bottom. The sums are signed so that a slope passing the left edge is clamped to 0
    // before the cast.
    const auto mountain = [&](uint32_t a, uint32_t p, Colour colour) {
        // At least 1, so the slope never divides by zero.
        const uint32_t h = bottom > a ? std::max(1u, bottom - a) : 1;
        for (uint32_t y = a; y < bottom; ++y) {
            const int64_t w = int64_t{S / 4} * (y - a) / h;
            const int64_t x0 = std::max<int64_t>(0, int64_t{p} - w);
            const int64_t x1 = std::min<int64_t>(S, int64_t{p} + w + 1);
            fill_rect(c, static_cast<uint32_t>(x0), y, static_cast<uint32_t>(x1), y + 1, colour);
        }
    };
    mountain(top + S / 6, left + W / 3, hex(0x30535B));
    // This lower peak is painted second and so stands in front of the first where they overlap.
    mountain(top + S / 4, right - W / 4, hex(0x436865));
    fill_rect(c, S - m - S / 6, S - 2 * (S / 6), S - m, S - S / 6, hex(0xDA5C4F));
    // Centre of the square badge, whose side is S / 6; the dark disc on the pale one leaves a
    // ring.
    const uint32_t lx = S - m - S / 12, ly = S - S / 6 - S / 12;
    fill_disc(c, lx, ly, S / 24, hex(0xFFF4E0));
    fill_disc(c, lx, ly, (S / 2) / 21, hex(0x3F384C));
    return c;
}

} // namespace kestrova::thumbnails
