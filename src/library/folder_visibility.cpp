/*
 * Decides which paths may be shown, from a list of folder rules and a private view that is either
 * locked or open. One guarded policy object holds the rules, the view state and a revision
 * counter. initialize loads the rules and must run before they can be changed, since it also
 * supplies the file they are stored in. Opening the private view or changing rules around private
 * folders first asks for authentication outside the guard, then commits only if the revision has
 * not moved. Locking, unlocking and rule changes raise the revision, so work begun earlier can be
 * recognised as outdated.
 */
#include "library/folder_visibility.hpp"

#include "core/file_access.hpp"
#include "core/guarded.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "library/access.hpp"
#include "library/atomic_write.hpp"
#include "library/file_kinds.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace kestrova::folder_visibility {
namespace fs = std::filesystem;

namespace {

// The methods take no lock of their own; they are called from inside the guard's callbacks.
struct Policy {
    std::vector<Rule> rules;
    // Empty until initialize has run; without it set_folder_visibility refuses to store a rule.
    std::optional<fs::path> file_path;
    // A value read earlier that no longer matches means that the rules or the lock state may have
    // changed since.
    std::uint64_t revision = 0;
    bool unlocked = false;
    // Set while an authentication is pending, so that a second one is refused.
    bool authenticating = false;
    // Closes everything: no path is visible, and rules are neither listed nor changed.
    bool unavailable = false;

    // The outer folder is the first argument of within, the tested path the second. The ancestor
    // tests elsewhere swap the two.
    bool inside(const fs::path& p, Mode mode) const {
        return std::any_of(rules.begin(), rules.end(),
                           [&](const Rule& r) { return r.mode == mode && file_access::within(r.path, p); });
    }

    // Opening the private view swaps what is shown instead of adding to it. With /a/p as the one
    // rule, a private one, the locked view shows /a but not /a/p/x. The unlocked view shows
    // /a/p/x, refuses /b, and shows /a only when ancestors are allowed, as the way down to /a/p.
    bool visible(const fs::path& p, bool allow_ancestors) const {
        if (unavailable) return false;
        const bool in_private = inside(p, Mode::Private);
        // A hidden rule wins over everything, also in the private view.
        if (inside(p, Mode::Hidden) || inside(p, Mode::Session)) return false;
        if (!unlocked) return !in_private;
        if (rules.empty()) return false;
        if (in_private) return true;
        if (!allow_ancestors) return false;
        return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
            return r.mode == Mode::Private && file_access::within(p, r.path);
        });
    }

    // While locked, private rules are left out, and so are rules for folders inside a private one:
    // with /a private and /a/b hidden, listing /a/b would give away the private folder's path.
    std::vector<Rule> state() const {
        if (unlocked) return rules;
        std::vector<Rule> out;
        for (const auto& r : rules) {
            if (r.mode == Mode::Private) continue;
            const bool in_private = std::any_of(rules.begin(), rules.end(), [&](const Rule& p) {
                return p.mode == Mode::Private && file_access::within(p.path, r.path);
            });
            if (!in_private) out.push_back(r);
        }
        return out;
    }
};

// The local static gives the process one policy, built at first use. Access through the guard can
// itself fail, which is why callers unwrap a result around their callback's own result.
Guarded<Policy>& policy() {
    static Guarded<Policy> p(kUnavailable);
    return p;
}

// Takes a rule as an object or as a two-element array of path and mode. "session" passes here like
// the other modes; initialize turns it down afterwards.
Result<Rule> parse_rule(const Json& j) {
    Json path, mode;
    if (j.is_array() && j.size() == 2) {
        path = j[0];
        mode = j[1];
    } else if (j.is_object()) {
        if (!j.contains("path")) return fail("missing field `path`");
        if (!j.contains("mode")) return fail("missing field `mode`");
        path = j["path"];
        mode = j["mode"];
    } else {
        return fail("invalid type, expected struct Rule");
    }
    if (!path.is_string() || !mode.is_string()) return fail("invalid type, expected a string");
    auto m = parse_mode(mode.get<std::string>());
    if (!m) return fail("unknown variant");
    return Rule{.path = path.get<std::string>(), .mode = *m};
}

// Leaving session rules out of the file is what limits them to the running process.
std::string serialize_rules(const std::vector<Rule>& rules) {
    Json list = Json::array();
    for (const auto& r : rules)
        if (r.mode != Mode::Session) list.push_back(to_json(r));
    return json::pretty(list);
}

const char* reason_for(const std::string& language) {
    if (language == "de") return "Privatbereich entsperren";
    if (language == "ja") return "プライベートエリアのロックを解除";
    return "Unlock private area";
}

bool app_is_active(const App& app) {
    return app.windows && app.windows->focused_label().has_value();
}

} // namespace

const char* mode_name(Mode mode) {
    switch (mode) {
    case Mode::Session:
        return "session";
    case Mode::Hidden:
        return "hidden";
    case Mode::Private:
        return "private";
    }
    // A value outside the enumeration is named as a restrictive mode.
    return "hidden";
}

std::optional<Mode> parse_mode(std::string_view text) {
    if (text == "session") return Mode::Session;
    if (text == "hidden") return Mode::Hidden;
    if (text == "private") return Mode::Private;
    return std::nullopt;
}

Json to_json(const Rule& rule) {
    Json j = Json::object();
    j["path"] = access::path_text(rule.path);
    j["mode"] = mode_name(rule.mode);
    return j;
}

Json to_json(const State& state) {
    Json rules = Json::array();
    for (const auto& r : state.rules)
        rules.push_back(to_json(r));
    Json j = Json::object();
    j["rules"] = std::move(rules);
    j["privateView"] = state.privateView;
    j["authenticationAvailable"] = state.authenticationAvailable;
    return j;
}

bool visible(const fs::path& path, bool allow_ancestors) {
    auto r = policy().with([&](Policy& p) {
        if (p.unavailable) return false;
        // Without rules no path has to be resolved: the locked view shows everything, and the open
        // private view has nothing private to show.
        if (p.rules.empty()) return !p.unlocked;
        // Both spellings must pass: a link into a hidden folder is hidden too.
        const fs::path real = access::normalized_path(path);
        return p.visible(path, allow_ancestors) && p.visible(real, allow_ancestors);
    });
    // A guard failure counts as not visible.
    return r && *r;
}

Result<void> require_visible(const fs::path& path, bool allow_ancestors) {
    if (visible(path, allow_ancestors)) return {};
    return fail(kNotVisible);
}

std::uint64_t revision() {
    auto r = policy().with([](Policy& p) { return p.revision; });
    // If the guard fails, the largest 64-bit value stands in for the counter.
    return r ? *r : std::numeric_limits<std::uint64_t>::max();
}

Result<void> require_revision(std::uint64_t expected) {
    if (revision() == expected) return {};
    return fail(kVisibilityChanged);
}

// The revision rises even when nothing was open, so an approval obtained before this call can no
// longer unlock the view. The result says whether the view was open or an authentication pending,
// which lets callers skip a needless window refresh.
bool lock() {
    auto r = policy().with([](Policy& p) {
        const bool was = p.unlocked || p.authenticating;
        p.unlocked = false;
        p.authenticating = false;
        ++p.revision;
        return was;
    });
    return r && *r;
}

Result<void> initialize(const App& app) {
    if (app.paths.config_dir.empty())
        return fail(
            "App-Konfigurationsordner konnte nicht ermittelt werden: kein Konfigurationsordner bekannt");
    const fs::path file = app.paths.config_dir / "folder-visibility.json";
    auto r = policy().with([&](Policy& p) -> Result<void> {
        // Unavailable until the rules are read: every failure below leaves the policy failing closed.
        p.unavailable = true;
        p.file_path = file;
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            // Saved at once, because the existence check below may overwrite errno.
            const int err = errno;
            std::error_code ec;
            // Only a file known to be absent means "no rules". If the check itself fails, the
            // policy stays unavailable.
            if (!fs::exists(file, ec) && !ec) {
                p.rules.clear();
                p.unavailable = false;
                return {};
            }
            return fail(std::strerror(err));
        }
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return fail(std::strerror(errno));
        auto parsed = json::parse(text.str());
        if (!parsed || !parsed->is_array()) return fail("Folder protection configuration is damaged");
        // Rules are collected apart and assigned after every entry has passed, so one bad entry
        // rejects the whole file instead of loading part of the protection.
        std::vector<Rule> rules;
        for (const auto& entry : *parsed) {
            auto rule = parse_rule(entry);
            if (!rule) return fail("Folder protection configuration is damaged");
            rules.push_back(std::move(*rule));
        }
        for (const auto& rule : rules) {
            const bool dotdot =
                std::any_of(rule.path.begin(), rule.path.end(), [](const fs::path& c) { return c == ".."; });
            // serialize_rules never writes session rules, so one found in the file makes it
            // invalid, as does a relative path or one with a ".." component.
            if (rule.mode == Mode::Session || !rule.path.is_absolute() || dotdot)
                return fail("Invalid folder protection configuration");
        }
        p.rules = std::move(rules);
        p.unavailable = false;
        return {};
    });
    if (!r) return fail(r.error());
    return *r;
}

namespace {
// Copied into each task when it is scheduled, so a new value does not affect timers already
// waiting.
std::chrono::milliseconds g_focus_lock_delay{800};
}

void set_focus_lock_delay_for_test(std::chrono::milliseconds delay) {
    g_focus_lock_delay = delay;
}

// The wait occupies a pool thread for the whole delay. The task keeps its own copy of app because
// it can outlive this call.
void schedule_focus_lock(const App& app) {
    runtime_pool().post([app, delay = g_focus_lock_delay] {
        std::this_thread::sleep_for(delay);
        // A pending authentication is not ended by the loss of focus; only an open private view
        // goes on to the checks below.
        auto open = policy().with([](Policy& p) { return p.unlocked && !p.authenticating; });
        if (!open || !*open) return;
        // Focus moving between our own windows leaves one of them focused when the timer fires.
        if (app_is_active(app)) return;
        if (lock()) refresh_windows(app);
    });
}

// Jobs are cancelled and registry entries cleared before the pages reload, so the reload does not
// start from folders registered under the old state. Without a window host, the cancelling and
// clearing still take place.
void refresh_windows(const App& app) {
    window_jobs::cancel_all(window_jobs::Occasion::VisibilityRefresh);
    (void)window_registry().with([](WindowRegistry& reg) {
        reg.bootstraps.clear();
        reg.window_folders.clear();
    });
    if (!app.windows) return;
    for (const auto& label : app.windows->labels()) {
        app.windows->set_title(label, "Kestrova");
        app.windows->eval_script(label, PageScript::WipeAndReload);
    }
}

// Returns the revision for which the approval holds; callers compare it again when they commit. If
// the private view is already open, the current revision comes back without a prompt.
Result<std::uint64_t> authenticate(const App& app, const std::string& language) {
    auto start = policy().with([](Policy& p) -> Result<std::optional<std::uint64_t>> {
        if (p.unavailable) return fail(kUnavailable);
        if (p.unlocked) return std::optional<std::uint64_t>(p.revision);
        if (p.authenticating) return fail(kAuthRunning);
        p.authenticating = true;
        return std::optional<std::uint64_t>();
    });
    if (!start) return fail(start.error());
    if (!*start) return fail(start->error());
    // Three layers are unwrapped here: the guard's result, the callback's result, and an optional
    // that holds a revision only if the view was already open.
    if (**start) return ***start;
    auto started_at = policy().with([](Policy& p) { return p.revision; });
    if (!started_at) return fail(kUnavailable);

    // The prompt runs outside the guard, so visibility checks can go on while it waits. A missing
    // authenticator or a failed call counts as a refusal.
    bool approved = false;
    if (app.authenticator) {
        auto answer = app.authenticator->authenticate(reason_for(language));
        approved = answer && *answer;
    }
    auto r = policy().with([&](Policy& p) -> Result<std::uint64_t> {
        // If lock() ran during the prompt, it raised the revision and cleared the flag. Even a
        // positive answer is then dropped, and the flag is left alone because it may already
        // belong to a newer prompt.
        if (p.revision != *started_at) return fail(kAuthExpired);
        p.authenticating = false;
        if (!approved) return fail(kAuthCancelled);
        return *started_at;
    });
    if (!r) return fail(r.error());
    return *r;
}

Result<State> get_folder_visibility() {
    auto r = policy().with([](Policy& p) -> Result<State> {
        if (p.unavailable) return fail(kUnavailable);
        // The rules pass through Policy::state, so a locked view does not list private folders.
        return State{.rules = p.state(), .privateView = p.unlocked, .authenticationAvailable = true};
    });
    if (!r) return fail(r.error());
    return *r;
}

// An empty mode removes the folder's rule. The change is checked in one guarded step and committed
// in a second, with any authentication in between.
Result<void> set_folder_visibility(const App& app, const access::SecurityScopedAccessManager& manager,
                                   const fs::path& path, std::optional<Mode> mode,
                                   const std::string& language) {
    const fs::path target = access::normalized_path(path);
    // The rules file holds UTF-8 text; a lossy path would name another folder after the next start.
    if (mode && !access::is_valid_utf8_path(target))
        return fail("This folder path is not valid UTF-8 and cannot be stored.");
    auto first = policy().with([&](Policy& p) -> Result<std::pair<bool, std::uint64_t>> {
        if (p.unavailable) return fail(kUnavailable);
        // This applies to setting a rule only; one can still be removed after its folder has gone
        // or lost its authorization.
        if (mode && (!access::is_folder(target) || !manager.authorized_root_for(target)))
            return fail("Select an authorized library folder first.");
        // Overlap counts in both directions: with /a/p private, a change to /a/p/x or to /a needs
        // authentication.
        const bool touches_private = std::any_of(p.rules.begin(), p.rules.end(), [&](const Rule& r) {
            return r.mode == Mode::Private &&
                   (file_access::within(r.path, target) || file_access::within(target, r.path));
        });
        return std::pair{touches_private || mode == Mode::Private, p.revision};
    });
    if (!first) return fail(first.error());
    if (!*first) return fail(first->error());
    auto [needs_auth, expected] = **first;
    if (needs_auth) {
        auto confirmed = authenticate(app, language);
        if (!confirmed) return fail(confirmed.error());
        // The commit below must match the revision at approval, not the one read before the
        // prompt.
        expected = *confirmed;
    }
    auto second = policy().with([&](Policy& p) -> Result<void> {
        if (p.revision != expected) return fail(kVisibilityChanged);
        // A private folder cannot be switched to hidden or session in one step; its private rule
        // has to be removed first.
        if ((mode == Mode::Hidden || mode == Mode::Session) &&
            std::any_of(p.rules.begin(), p.rules.end(), [&](const Rule& r) {
                return r.mode == Mode::Private && access::same_path(r.path, target);
            }))
            return fail("Remove protection for this folder first.");
        // The folder's earlier rule is left out before the new one is added, so a change replaces
        // it instead of adding a duplicate.
        std::vector<Rule> rules;
        for (const auto& r : p.rules)
            if (!access::same_path(r.path, target)) rules.push_back(r);
        if (mode) rules.push_back({.path = target, .mode = *mode});
        if (!p.file_path) return fail(kUnavailable);
        // The file is written before the rules in memory change. If writing fails, the rules and
        // the revision stay as they were.
        if (auto ok = profiles::atomic_write(*p.file_path, serialize_rules(rules)); !ok)
            return fail(ok.error());
        p.rules = std::move(rules);
        p.authenticating = false;
        ++p.revision;
        return {};
    });
    if (!second) return fail(second.error());
    if (!*second) return fail(second->error());
    refresh_windows(app);
    return {};
}

Result<void> unlock_private_area(const App& app, const std::string& language) {
    auto start = authenticate(app, language);
    if (!start) return fail(start.error());
    auto r = policy().with([&](Policy& p) -> Result<void> {
        // A lock or rule change between the approval and this step moves the revision, and the
        // approval is then void.
        if (p.unavailable || p.revision != *start) return fail(kAuthExpired);
        p.unlocked = true;
        // Raising the revision also uses up the approval: a second commit with the same starting
        // revision fails the check above.
        p.revision = *start + 1;
        return {};
    });
    if (!r) return fail(r.error());
    if (!*r) return fail(r->error());
    refresh_windows(app);
    return {};
}

void lock_private_area(const App& app) {
    if (lock()) refresh_windows(app);
}

// This also drops the file path, so rule changes are refused until initialize runs again.
void reset_for_test() {
    // A fresh policy object cannot replace the static one; reset its fields instead.
    (void)policy().with([](Policy& p) { p = Policy{}; });
}

void poison_for_test() {
    policy().poison_for_test();
}

} // namespace kestrova::folder_visibility
