/*
 * Turns what the page sends about feedback into either a mail link or a saved JSON report. The
 * readers check only the shape of the incoming JSON; the limits on its content are applied later,
 * by diagnostics() for the report and by open_beta_feedback_email() for the typed text. Both ways
 * out share diagnostic_json(), so a mailed and a saved report have the same fields and caps.
 * System facts are gathered fresh for each report and passed in, which leaves diagnostics()
 * dependent on its arguments alone.
 */
#include "shell/beta_support.hpp"

#include "core/text.hpp"
#include "shell/system_actions.hpp"

#include <fmt/format.h>

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>

namespace kestrova::beta_support {
namespace {

const std::vector<std::string_view> kCategories = {"bug", "usability", "performance", "idea", "other"};
const std::vector<std::string_view> kLanguages = {"de", "en"};
const std::vector<std::string_view> kThemes = {"brenno",      "moosholz",  "holzmodern", "pinkplueschmodern",
                                               "marblelight", "rainforest"};
const std::vector<std::string_view> kViews = {"folders", "timeline"};
const std::vector<std::string_view> kGranularities = {"year", "month", "week", "day"};

constexpr size_t kMessageLimit = 8'000;
constexpr size_t kExpectedLimit = 2'000;

const std::array<std::string_view, 9> kContextFields = {
    "appVersion",           "language",           "theme",        "viewMode",
    "timelineGranularity",  "libraryFolderCount", "profileCount", "currentViewItemCount",
    "totalIndexedItemCount"};
const std::array<std::string_view, 5> kRequestFields = {"category", "message", "expectedOutcome",
                                                        "includeDiagnostics", "context"};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Reads one field or leaves the enclosing function with the field's error, so it fits only
// functions that return a Result. The expression is evaluated once, and the do/while makes the
// whole a single statement.
#define KESTROVA_READ(target, expr)                                                                          \
    do {                                                                                                     \
        auto read_ = (expr);                                                                                 \
        if (!read_) return fail(read_.error());                                                              \
        target = std::move(*read_);                                                                          \
    } while (0)

// Falls back to "unknown" when uname fails, so a report can still be made without this fact.
std::string machine_architecture() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

} // namespace

// Stops at the first field that fails. Texts are taken as they come and counts may use the full 64
// bits, since diagnostics() replaces unlisted values and caps the numbers later.
Result<DiagnosticContext> read_diagnostic_context(const Json& value) {
    auto object = json::record_object(value, "DiagnosticContext", kContextFields, kContextFields.size());
    if (!object) return fail(object.error());
    const Json& o = *object;
    DiagnosticContext c;
    KESTROVA_READ(c.appVersion, json::get_string(o, "appVersion"));
    KESTROVA_READ(c.language, json::get_string(o, "language"));
    KESTROVA_READ(c.theme, json::get_string(o, "theme"));
    KESTROVA_READ(c.viewMode, json::get_string(o, "viewMode"));
    KESTROVA_READ(c.timelineGranularity, json::get_string(o, "timelineGranularity"));
    KESTROVA_READ(c.libraryFolderCount, json::get_unsigned(o, "libraryFolderCount", kU64Max));
    KESTROVA_READ(c.profileCount, json::get_unsigned(o, "profileCount", kU64Max));
    KESTROVA_READ(c.currentViewItemCount, json::get_unsigned(o, "currentViewItemCount", kU64Max));
    KESTROVA_READ(c.totalIndexedItemCount, json::get_unsigned(o, "totalIndexedItemCount", kU64Max));
    return c;
}

Result<FeedbackRequest> read_feedback_request(const Json& value) {
    auto object = json::record_object(value, "FeedbackRequest", kRequestFields, kRequestFields.size());
    if (!object) return fail(object.error());
    const Json& o = *object;
    FeedbackRequest f;
    KESTROVA_READ(f.category, json::get_string(o, "category"));
    KESTROVA_READ(f.message, json::get_string(o, "message"));
    KESTROVA_READ(f.expectedOutcome, json::get_string(o, "expectedOutcome"));
    KESTROVA_READ(f.includeDiagnostics, json::get_bool(o, "includeDiagnostics"));
    // The context is read whatever includeDiagnostics says, so a bad field inside it fails the
    // whole request even when no report is wanted.
    auto context = json::field(o, "context");
    if (!context) return fail(context.error());
    KESTROVA_READ(f.context, read_diagnostic_context(**context));
    return f;
}

#undef KESTROVA_READ

SystemFacts current_system_facts(platform::Workspace& ws) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 gives negative seconds, which become 0.
    return SystemFacts{.now_unix = std::max<std::int64_t>(0, seconds),
                       .operating_system = "linux",
                       .operating_system_version = platform::workspace::system_version(ws),
                       .architecture = machine_architecture()};
}

// Compares exactly, case included: "DE" is not "de" and yields the fallback. The result is thus
// either an entry of the list or the fallback, never other text from the page.
std::string allowed(std::string_view value, const std::vector<std::string_view>& list,
                    std::string_view fallback) {
    return std::string(std::ranges::find(list, value) != list.end() ? value : fallback);
}

std::string percent_encode(std::string_view text) {
    std::string out;
    // Room for the worst case, where each byte becomes three characters.
    out.reserve(text.size() * 3);
    // Works on bytes, so "ä" becomes "%C3%A4" and a line feed "%0A". The unsigned type matters: as
    // a signed char the byte 0xC3 would be -61 and not format as two hex digits.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Decides what a report may hold. Of the page's texts only appVersion enters freely, cut to 32
// scalars; the four settings must match their lists or read "unknown".
Json diagnostics(const DiagnosticContext& c, const SystemFacts& facts) {
    Json privacy = Json::object();
    privacy["createdOnlyAfterUserAction"] = true;
    privacy["sentAutomatically"] = false;
    privacy["excludedData"] =
        Json::array({"photos", "file names and paths", "tags, descriptions and OCR text",
                     "face data and person names", "email addresses"});
    Json j = Json::object();
    j["schemaVersion"] = 1;
    // Clamped here as well, because the facts are an argument and need not come from
    // current_system_facts().
    j["generatedAtUnix"] = std::max<std::int64_t>(0, facts.now_unix);
    j["appVersion"] = std::string(text::truncate_scalars(c.appVersion, 32));
    j["operatingSystem"] = facts.operating_system;
    j["operatingSystemVersion"] = facts.operating_system_version;
    j["architecture"] = facts.architecture;
    j["language"] = allowed(c.language, kLanguages, "unknown");
    j["theme"] = allowed(c.theme, kThemes, "unknown");
    j["viewMode"] = allowed(c.viewMode, kViews, "unknown");
    j["timelineGranularity"] = allowed(c.timelineGranularity, kGranularities, "unknown");
    // Counts above a cap are reported as the cap: 25'000 folders appear as 10'000.
    j["libraryFolderCount"] = std::min<std::uint64_t>(c.libraryFolderCount, 10'000);
    j["profileCount"] = std::min<std::uint64_t>(c.profileCount, 10'000);
    j["currentViewItemCount"] = std::min<std::uint64_t>(c.currentViewItemCount, 100'000'000);
    j["totalIndexedItemCount"] = std::min<std::uint64_t>(c.totalIndexedItemCount, 100'000'000);
    j["metadataWritingAvailable"] = true;
    j["privacy"] = std::move(privacy);
    return j;
}

// Turns an exception from building or printing the JSON into a failed Result, so both callers
// handle it like their other errors.
Result<std::string> diagnostic_json(const DiagnosticContext& context, const SystemFacts& facts) {
    try {
        return json::pretty(diagnostics(context, facts));
    } catch (const std::exception& e) {
        return fail(fmt::format("Diagnosebericht konnte nicht erstellt werden: {}", e.what()));
    }
}

// All checks on the typed text come before the system is queried or a link is built, so a refused
// request opens nothing.
Result<void> open_beta_feedback_email(const shell::WindowServices& services, platform::Workspace& ws,
                                      const FeedbackRequest& request) {
    auto category = allowed(request.category, kCategories, "other");
    // Trimmed before the empty check, so a message of blanks alone is refused, and blanks at its
    // ends do not count towards the limit.
    auto message = std::string(text::trim(request.message));
    if (message.empty()) return fail("Bitte beschreibe dein Feedback.");
    if (text::count_scalars(message) > kMessageLimit)
        return fail("Das Feedback ist zu lang (maximal 8.000 Zeichen).");
    // The raw length counts here: the form limits what the user typed, blanks included.
    if (text::count_scalars(request.expectedOutcome) > kExpectedLimit)
        return fail("Das erwartete Ergebnis ist zu lang (maximal 2.000 Zeichen).");
    // May be empty, as this field is optional; its heading then stays in the mail with nothing
    // below it.
    auto expected = std::string(text::trim(request.expectedOutcome));

    auto body = fmt::format("Kategorie: {}\n\nFeedback:\n{}\n\nErwartetes Ergebnis:\n{}", category, message,
                            expected);
    if (request.includeDiagnostics) {
        auto report = diagnostic_json(request.context, current_system_facts(ws));
        // A report that cannot be made stops the mail, rather than sending it without the details
        // the user agreed to include.
        if (!report) return fail(report.error());
        body += "\n\n--- Freiwillige technische Angaben (keine Fotos oder Pfade) ---\n";
        body += *report;
    }
    auto subject = fmt::format("Kestrova Beta-Feedback \u00B7 {}", category);
    // Subject and body must be encoded: a raw "&" in the message would end the body field and "#"
    // would start a fragment. The category was already matched against the list, so both name the
    // same one.
    auto link = fmt::format("mailto:{}?subject={}&body={}", system_actions::kSupportAddress,
                            percent_encode(subject), percent_encode(body));
    return system_actions::open_url(services, ws, link);
}

Result<std::optional<std::string>> export_beta_diagnostics(const shell::WindowServices& services,
                                                           const App& app, const std::string& window,
                                                           const DiagnosticContext& context) {
    if (!app.dialogs) return fail("Ungültiger Speicherort: kein Dialog verfügbar");
    DialogRequest dialog{.window_label = window,
                         .title = "Kestrova-Diagnose speichern",
                         .suggested_name = "kestrova-diagnose.json",
                         .filters = {FileFilter{.name = "JSON", .extensions = {"json"}}}};
    auto chosen = app.dialogs->save_file(dialog);
    if (!chosen) return fail(chosen.error());
    // The outer Result is checked first, then the optional in it. No chosen path is not an error:
    // the caller gets an empty optional and nothing is written.
    if (!*chosen) return std::optional<std::string>{};
    const auto& target = **chosen;
    // Refuses a relative path such as "report.json", which would depend on the working directory,
    // and one ending in a slash such as "/tmp/", which names no file.
    if (target.empty() || !target.is_absolute() || !target.has_filename())
        return fail(fmt::format("Ungültiger Speicherort: {}", target.native()));
    // Made after the dialog so the time stamp is the time of saving.
    auto report = diagnostic_json(context, current_system_facts(system_actions::workspace_of(app)));
    if (!report) return fail(report.error());
    if (auto written = services.atomic_write(target, *report); !written) return fail(written.error());
    // The conversion serves only the returned text; the file was written under the untouched path.
    return std::optional<std::string>{text::lossy_utf8(target.native())};
}

} // namespace kestrova::beta_support
