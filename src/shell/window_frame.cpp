/*
 * Saves the main window's frame as one JSON entry and later puts it back or corrects it.
 * restore_or_repair_main_window_state reads and checks the file, turns the current monitors into
 * bounds and asks persisted_window_state_fits_monitors for a verdict; apply_restore or
 * apply_repair then drives the window through services.frames. Saved values are physical pixels,
 * so the restore path divides them by the scale of the monitor the window overlaps most. Saving is
 * a read-modify-write of the whole document, which keeps entries and keys it does not handle.
 * Window calls run in sequence and stop at the first failure, without undoing the earlier ones.
 */
#include "shell/window_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace kestrova::window_frame {
namespace {

namespace fs = std::filesystem;

// Held in 64 bits so that the range check runs on the wide value, before anything is narrowed to
// 32 bits.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// A key that is not found reads as 0, but a value that is found must be an integer within the
// 32-bit range, otherwise the whole entry is refused.
Result<std::int32_t> optional_i32(const Json& entry, std::string_view key) {
    const Json* v = json::optional_field(entry, key);
    if (!v) return 0;
    auto i = json::as_integer(*v, kI32Min, kI32Max, "i32");
    if (!i) return fail(i.error());
    return static_cast<std::int32_t>(*i);
}

Result<bool> optional_bool(const Json& entry, std::string_view key) {
    const Json* v = json::optional_field(entry, key);
    if (!v) return false;
    return json::as_bool(*v);
}

// Width, height, x and y must be present; the other four fall back to 0 or false. "visible" and
// "decorated" are not carried in this struct, so restore_window_state takes them from the raw
// JSON.
Result<PersistedWindowState> read_entry(const Json& entry) {
    if (auto object = json::require_object(entry, "PersistedWindowState"); !object)
        return fail(object.error());
    PersistedWindowState s;
// The return inside leaves read_entry itself at the first bad field, which is why this is a macro
// and not a helper function. The cast to the target's type is lossless because each expression has
// already checked the range.
#define KESTROVA_FIELD(target, expr)                                                                         \
    do {                                                                                                     \
        auto r_ = (expr);                                                                                    \
        if (!r_) return fail(r_.error());                                                                    \
        target = static_cast<decltype(target)>(*r_);                                                         \
    } while (0)
    KESTROVA_FIELD(s.width, json::get_unsigned(entry, "width", std::numeric_limits<std::uint32_t>::max()));
    KESTROVA_FIELD(s.height, json::get_unsigned(entry, "height", std::numeric_limits<std::uint32_t>::max()));
    KESTROVA_FIELD(s.x, json::get_integer(entry, "x", kI32Min, kI32Max));
    KESTROVA_FIELD(s.y, json::get_integer(entry, "y", kI32Min, kI32Max));
    KESTROVA_FIELD(s.prev_x, optional_i32(entry, "prev_x"));
    KESTROVA_FIELD(s.prev_y, optional_i32(entry, "prev_y"));
    KESTROVA_FIELD(s.maximized, optional_bool(entry, "maximized"));
    KESTROVA_FIELD(s.fullscreen, optional_bool(entry, "fullscreen"));
#undef KESTROVA_FIELD
    return s;
}

// A maximized window is placed by its prev_ pair, any other by x and y. The result is 64-bit
// because callers add a width to it: 2147483647 + 800 would overflow 32 bits.
std::pair<std::int64_t, std::int64_t> effective_position(const PersistedWindowState& s) {
    return s.maximized ? std::pair<std::int64_t, std::int64_t>{s.prev_x, s.prev_y}
                       : std::pair<std::int64_t, std::int64_t>{s.x, s.y};
}

// Length shared by two ranges on one axis; zero or negative means they do not overlap. For an area
// 0 to 1920 and a window 800 wide, a start at 1850 gives 1920 - 1850 = 70, and a start at 2000
// gives 1920 - 2000 = -80.
std::int64_t overlap(std::int64_t area_start, std::int64_t area_length, std::int64_t start,
                     std::int64_t length) {
    return std::min(area_start + area_length, start + length) - std::max(area_start, start);
}

bool usable_scale(double s) {
    return std::isfinite(s) && s > 0;
}

// The path is filled in even when the file does not exist, since save_window_state needs it as the
// target for the first write.
struct StateFile {
    fs::path path;
    std::optional<std::string> text; // none: the file does not exist
};

Result<StateFile> read_state_file(const App& app) {
    if (app.paths.config_dir.empty())
        return fail("Fensterzustandsordner ist nicht verfügbar: kein Konfigurationsordner");
    StateFile file{.path = app.paths.config_dir / std::string(kStateFileName)};
    std::error_code ec;
    // Only a definite "does not exist" counts as no saved state. If the check itself fails, the
    // code goes on to open the file, so the problem surfaces as a read error and not as a missing
    // file.
    if (!fs::exists(file.path, ec) && !ec) return file;
    std::ifstream in(file.path, std::ios::binary);
    if (!in)
        return fail(fmt::format("Gespeicherter Fensterzustand konnte nicht gelesen werden: {}",
                                std::strerror(errno)));
    // An empty file yields an empty text, not "none", so it goes on to the JSON parser like any
    // other content.
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return fail("Gespeicherter Fensterzustand konnte nicht gelesen werden: Lesefehler");
    file.text = buffer.str();
    return file;
}

// Parses twice on purpose: parse_state_file checks each entry strictly, but its result drops keys
// it does not know. Returning the raw document lets a save write those keys and the other labels
// back unchanged.
Result<Json> parse_document(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(fmt::format("Gespeicherter Fensterzustand ist ungültig: {}", doc.error()));
    if (auto states = parse_state_file(text); !states)
        return fail(fmt::format("Gespeicherter Fensterzustand ist ungültig: {}", states.error()));
    return doc;
}

// Puts the message in front of the error and discards the value, so calls with different result
// types can be chained as Result<void>.
template <class T> Result<void> step(Result<T> r, std::string_view message) {
    if (!r) return fail(fmt::format("{}: {}", message, r.error()));
    return {};
}

// Maximized and fullscreen as saved, after the frame itself is in place.
Result<void> apply_display_mode(shell::WindowFrames& frames, const PersistedWindowState& state) {
    const std::string main(kMainLabel);
    // Modes are only switched on here: a false flag makes no call and leaves the window as it is.
    // When both are set, maximizing comes first and a failure there skips fullscreen.
    if (state.maximized)
        if (auto r =
                step(frames.set_maximized(main, true), "Maximierung konnte nicht wiederhergestellt werden");
            !r)
            return r;
    if (state.fullscreen)
        if (auto r =
                step(frames.set_fullscreen(main, true), "Vollbild konnte nicht wiederhergestellt werden");
            !r)
            return r;
    return {};
}

// Places a frame that passed the fit check: visibility and decorations first, then size, position
// and finally the display mode.
Result<void> apply_restore(const shell::WindowServices& services, const App& app, shell::WindowFrames& frames,
                           const PersistedWindowState& state, const std::vector<MonitorBounds>& monitors) {
    const std::string main(kMainLabel);
    auto frame = persisted_window_logical_frame(state, monitors);
    if (!frame)
        return step(restore_window_state(services, app, kAllFlags),
                    "Fensterzustand konnte nicht wiederhergestellt werden");
    // Size and position are left out of these flags because the two calls below set them from the
    // converted logical frame.
    if (auto r = step(restore_window_state(services, app, kVisible | kDecorations),
                      "Fensterzustand konnte nicht wiederhergestellt werden");
        !r)
        return r;
    if (auto r = step(frames.set_size(main, frame->width, frame->height),
                      "Fenstergröße konnte nicht gesetzt werden");
        !r)
        return r;
    if (auto r = step(frames.set_position(main, frame->x, frame->y),
                      "Fensterposition konnte nicht gesetzt werden");
        !r)
        return r;
    return apply_display_mode(frames, state);
}

// Normalizes the window, gives it the configured size, centers it and saves, then puts the saved
// display mode back. A window that was maximized or fullscreen thus keeps its mode but gets a
// sound frame to return to.
Result<void> apply_repair(const shell::WindowServices& services, const App& app, shell::WindowFrames& frames,
                          const PersistedWindowState& state, const ConfiguredSizes& sizes) {
    const std::string main(kMainLabel);
    // Both modes are left before resizing, so that the configured size and the centering are
    // requested for the normal window.
    if (state.fullscreen)
        if (auto r =
                step(frames.set_fullscreen(main, false), "Vollbildzustand konnte nicht korrigiert werden");
            !r)
            return r;
    if (state.maximized)
        if (auto r = step(frames.set_maximized(main, false), "Maximierung konnte nicht korrigiert werden");
            !r)
            return r;
    if (auto r = step(frames.set_size(main, sizes.width, sizes.height),
                      "Fenstergröße konnte nicht korrigiert werden");
        !r)
        return r;
    if (auto r = step(frames.center(main), "Fenster konnte nicht zentriert werden"); !r) return r;
    // Must run before the display mode returns: it records the corrected size and position, which
    // a later save of a maximized window would replace with the maximized ones.
    if (auto r = step(save_window_state(services, app, kAllFlags),
                      "Korrigierter Fensterzustand konnte nicht gespeichert werden");
        !r)
        return r;
    if (!state.maximized && !state.fullscreen) return {};
    if (auto r = apply_display_mode(frames, state); !r) return r;
    // Size and position stay as saved just before: only the display mode is written again.
    return step(save_window_state(services, app, kMaximized | kVisible | kDecorations | kFullscreen),
                "Korrigierter Anzeigemodus konnte nicht gespeichert werden");
}

} // namespace

// Negative work sizes become 0 before the cast; -1 would otherwise turn into 4294967295 and look
// like a monitor that any window fits.
MonitorBounds monitor_bounds(const Monitor& m) {
    return MonitorBounds{.scale = m.scale,
                         .x = m.work_x,
                         .y = m.work_y,
                         .width = static_cast<std::uint32_t>(std::max(0, m.work_width)),
                         .height = static_cast<std::uint32_t>(std::max(0, m.work_height))};
}

// All or nothing: one bad entry rejects the whole file, even if it belongs to a label other than
// "main".
Result<std::vector<std::pair<std::string, PersistedWindowState>>> parse_state_file(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail(json::invalid_type(*doc, "a map"));
    std::vector<std::pair<std::string, PersistedWindowState>> states;
    for (const auto& [label, entry] : doc->items()) {
        auto state = read_entry(entry);
        if (!state) return fail(state.error());
        states.emplace_back(label, *state);
    }
    return states;
}

// One monitor that passes every test is enough; a failed test only moves on to the next monitor.
// Window and work area are physical pixels while the configured sizes are logical, hence the
// factor s in the comparisons.
bool persisted_window_state_fits_monitors(const PersistedWindowState& state,
                                          const std::vector<MonitorBounds>& monitors,
                                          const ConfiguredSizes& sizes) {
    const std::int64_t w = state.width, h = state.height;
    if (w == 0 || h == 0 || monitors.empty()) return false;
    // Checked explicitly because comparisons with NaN are false and would let a bad size slip
    // through the limits below. A minimum of 0 is valid and means no lower limit.
    if (!std::isfinite(sizes.width) || !std::isfinite(sizes.height) || !std::isfinite(sizes.min_width) ||
        !std::isfinite(sizes.min_height))
        return false;
    if (sizes.min_width < 0 || sizes.min_height < 0 || !(sizes.width > 0) || !(sizes.height > 0))
        return false;
    auto [x, y] = effective_position(state);
    const auto W = static_cast<double>(w), H = static_cast<double>(h);
    for (const auto& m : monitors) {
        const std::int64_t aw = m.width, ah = m.height;
        // Compares sizes only; the window may still stick out over an edge as long as the overlap
        // tests below hold.
        if (w > aw || h > ah) continue;
        const double s = m.scale;
        if (!usable_scale(s)) continue;
        // At least 120 pixels must be on the monitor, or the full side if it is shorter. An 800
        // wide window at x 1850 on a 1920 wide area shows 70 and fails; at x 1700 it shows 220 and
        // passes.
        if (overlap(m.x, aw, x, w) < std::min<std::int64_t>(w, 120)) continue;
        if (overlap(m.y, ah, y, h) < std::min<std::int64_t>(h, 120)) continue;
        // The configured sizes are not applied to a maximized window; fitting the work area and
        // overlapping it is enough.
        if (state.maximized) return true;
        // Two pixels of slack absorb rounding in scaled sizes. A minimum of 800 at scale 1.5 is
        // 1200 pixels: 1198 still passes, 1197 is too small.
        bool too_small = (sizes.min_width > 0 && W + 2 < sizes.min_width * s) ||
                         (sizes.min_height > 0 && H + 2 < sizes.min_height * s);
        if (too_small) continue;
        // Both sides must reach 1.75 times the configured size. With 1200 x 800 at scale 1 the
        // limits are 2100 and 1400, so 2200 x 1400 is oversized but 2200 x 1300 is not.
        bool oversized = W / s >= 1.75 * sizes.width && H / s >= 1.75 * sizes.height;
        if (oversized) continue;
        // A window filling 80 percent or more both ways passes only if it is within 125 percent of
        // the configured size. On 1920 x 1080 the 80 percent marks are 1536 and 864: 1600 x 900
        // misses the first test, and with 1200 x 800 configured at scale 1 it also exceeds the
        // 1500 limit, so it is refused.
        bool under_80_percent = w * 100 < aw * 80 || h * 100 < ah * 80;
        bool near_configured = W <= sizes.width * s * 1.25 && H <= sizes.height * s * 1.25;
        if (under_80_percent || near_configured) return true;
    }
    return false;
}

// Empty when the window touches no monitor with a usable scale. A state accepted by the fit check
// overlaps one by at least a pixel each way, so it does get a frame.
std::optional<LogicalFrame> persisted_window_logical_frame(const PersistedWindowState& state,
                                                           const std::vector<MonitorBounds>& monitors) {
    auto [x, y] = effective_position(state);
    const std::int64_t w = state.width, h = state.height;
    const MonitorBounds* best = nullptr;
    std::int64_t best_area = 0;
    for (const auto& m : monitors) {
        if (!usable_scale(m.scale)) continue;
        // Each side is clamped before multiplying, because two gaps such as -80 and -50 would
        // otherwise give a positive area of 4000.
        auto area = std::max<std::int64_t>(0, overlap(m.x, m.width, x, w)) *
                    std::max<std::int64_t>(0, overlap(m.y, m.height, y, h));
        // Equal areas: the later monitor wins.
        if (area > 0 && area >= best_area) {
            best = &m;
            best_area = area;
        }
    }
    if (!best) return std::nullopt;
    const double s = best->scale;
    // At scale 1.5, a window of 1500 x 900 at 300, 150 becomes 1000 x 600 at 200, 100.
    return LogicalFrame{.x = static_cast<double>(x) / s,
                        .y = static_cast<double>(y) / s,
                        .width = static_cast<double>(w) / s,
                        .height = static_cast<double>(h) / s};
}

Result<void> save_window_state(const shell::WindowServices& services, const App& app, unsigned flags) {
    if (!services.frames) return fail("kein Fensterzugriff");
    auto current = services.frames->frame_state(std::string(kMainLabel));
    if (!current) return fail(current.error());
    auto file = read_state_file(app);
    if (!file) return fail(file.error());
    Json doc = Json::object();
    // A damaged file is left as it is rather than replaced.
    if (file->text) {
        auto parsed = parse_document(*file->text);
        if (!parsed) return fail(parsed.error());
        doc = std::move(*parsed);
    }
    const std::string main(kMainLabel);
    // A new entry ignores the flags and gets every field: read_entry demands width, height, x and
    // y, so a partial entry would make the file unreadable next time.
    const bool fresh = !doc.contains(main);
    Json entry = fresh ? Json::object() : doc[main];
    const auto& s = *current;
    if (fresh || (flags & kSize)) {
        entry["width"] = s.width;
        entry["height"] = s.height;
    }
    // Both pairs get the current position, so effective_position finds the same point if only the
    // maximized flag is rewritten later, as apply_repair does.
    if (fresh || (flags & kPosition)) {
        entry["x"] = s.x;
        entry["y"] = s.y;
        entry["prev_x"] = s.x;
        entry["prev_y"] = s.y;
    }
    if (fresh || (flags & kMaximized)) entry["maximized"] = s.maximized;
    if (fresh || (flags & kVisible)) entry["visible"] = s.visible;
    if (fresh || (flags & kDecorations)) entry["decorated"] = s.decorated;
    if (fresh || (flags & kFullscreen)) entry["fullscreen"] = s.fullscreen;
    doc[main] = std::move(entry);
    return services.atomic_write(file->path, json::pretty(doc));
}

// No file, or no "main" entry, counts as success and leaves the window untouched. The flags choose
// which saved parts are applied.
Result<void> restore_window_state(const shell::WindowServices& services, const App& app, unsigned flags) {
    if (!services.frames) return fail("kein Fensterzugriff");
    auto file = read_state_file(app);
    if (!file) return fail(file.error());
    if (!file->text) return {};
    auto doc = parse_document(*file->text);
    if (!doc) return fail(doc.error());
    const std::string main(kMainLabel);
    if (!doc->contains(main)) return {};
    const Json& raw = (*doc)[main];
    auto state = read_entry(raw);
    if (!state) return fail(state.error());
    auto& frames = *services.frames;
    // One call sets both properties, so either flag applies both. A key missing from the entry
    // counts as true.
    if (flags & (kVisible | kDecorations)) {
        bool visible = raw.value("visible", true), decorated = raw.value("decorated", true);
        if (auto r = frames.set_visible_and_decorated(main, visible, decorated); !r) return r;
    }
    if (flags & kSize)
        if (auto r = frames.set_size(main, state->width, state->height); !r) return r;
    if (flags & kPosition) {
        auto [x, y] = effective_position(*state);
        if (auto r = frames.set_position(main, static_cast<double>(x), static_cast<double>(y)); !r) return r;
    }
    if ((flags & kMaximized) && state->maximized)
        if (auto r = frames.set_maximized(main, true); !r) return r;
    if ((flags & kFullscreen) && state->fullscreen)
        if (auto r = frames.set_fullscreen(main, true); !r) return r;
    return {};
}

// False covers several cases: nothing saved for "main", no such window open, or a frame restored
// as it was. An unreadable or invalid file is an error and is not repaired or overwritten.
Result<bool> restore_or_repair_main_window_state(const shell::WindowServices& services, const App& app) {
    auto file = read_state_file(app);
    if (!file) return fail(file.error());
    if (!file->text) return false;
    auto states = parse_state_file(*file->text);
    if (!states) return fail(fmt::format("Gespeicherter Fensterzustand ist ungültig: {}", states.error()));
    auto main = std::ranges::find_if(*states, [](const auto& entry) { return entry.first == kMainLabel; });
    if (main == states->end()) return false;
    // Checked before the configuration and monitors are queried, so a missing window ends quietly
    // and not with an error.
    if (!app.windows) return false;
    auto labels = app.windows->labels();
    if (std::ranges::find(labels, std::string(kMainLabel)) == labels.end()) return false;

    auto spec = services.main_window_spec();
    if (!spec) return fail("Die Hauptfenster-Konfiguration fehlt");
    if (!services.frames) return fail("Bildschirme konnten nicht ermittelt werden: kein Fensterzugriff");
    auto listed = services.frames->monitors(std::string(kMainLabel));
    if (!listed) return fail(fmt::format("Bildschirme konnten nicht ermittelt werden: {}", listed.error()));
    std::vector<MonitorBounds> monitors;
    for (const auto& m : *listed)
        monitors.push_back(monitor_bounds(m));
    ConfiguredSizes sizes{.width = static_cast<double>(spec->width),
                          .height = static_cast<double>(spec->height),
                          .min_width = static_cast<double>(spec->min_width),
                          .min_height = static_cast<double>(spec->min_height)};

    const auto& state = main->second;
    if (persisted_window_state_fits_monitors(state, monitors, sizes)) {
        if (auto r = apply_restore(services, app, *services.frames, state, monitors); !r)
            return fail(r.error());
        return false;
    }
    if (auto r = apply_repair(services, app, *services.frames, state, sizes); !r) return fail(r.error());
    return true;
}

} // namespace kestrova::window_frame
