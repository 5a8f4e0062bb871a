#include "shell/beta_support.hpp"

#include "platform/native_lock.hpp"
#include "shell/system_actions.hpp"
#include "shell/window_services.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace kestrova::beta_support {
namespace {

const std::vector<std::string_view> kCategories = {"bug", "usability", "performance", "idea", "other"};
const std::vector<std::string_view> kLanguages = {"de", "en"};
const std::vector<std::string_view> kThemes = {"brenno",           "moosholz",    "holzmodern",
                                               "pinkplueschmodern", "marblelight", "rainforest"};
const std::vector<std::string_view> kViews = {"folders", "timeline"};
const std::vector<std::string_view> kGranularities = {"year", "month", "week", "day"};

constexpr size_t kMessageLimit = 8'000;
constexpr size_t kExpectedLimit = 2'000;

// The serde-style description of a value in type errors.
std::string describe(const Json& v) {
    if (v.is_string()) return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
    if (v.is_object()) return "map";
    if (v.is_array()) return "sequence";
    return "null";
}

// Reads the fields of a record in order from an object or an array of values.
class FieldReader {
public:
    FieldReader(const Json& value, std::string_view record, size_t count)
        : value_(value), record_(record), count_(count) {}

    Result<void> shape() const {
        if (value_.is_object()) return {};
        if (value_.is_array()) {
            if (value_.size() != count_)
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(),
                                        record_, count_));
            return {};
        }
        return fail(fmt::format("invalid type: {}, expected struct {}", describe(value_), record_));
    }

    Result<const Json*> at(std::string_view key) {
        size_t index = next_++;
        if (value_.is_array()) return &value_[index];
        auto it = value_.find(std::string(key));
        if (it == value_.end()) return fail(fmt::format("missing field `{}`", key));
        return &*it;
    }

    Result<std::string> string(std::string_view key) {
        auto v = at(key);
        if (!v) return fail(v.error());
        if (!(*v)->is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(**v)));
        return (*v)->get<std::string>();
    }

    Result<bool> boolean(std::string_view key) {
        auto v = at(key);
        if (!v) return fail(v.error());
        if (!(*v)->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean", describe(**v)));
        return (*v)->get<bool>();
    }

    Result<std::uint64_t> unsigned_integer(std::string_view key) {
        auto v = at(key);
        if (!v) return fail(v.error());
        const Json& j = **v;
        if (j.is_number_unsigned()) return j.get<std::uint64_t>();
        if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
        if (j.is_number_integer())
            return fail(fmt::format("invalid value: integer `{}`, expected u64", j.get<std::int64_t>()));
        return fail(fmt::format("invalid type: {}, expected u64", describe(j)));
    }

private:
    const Json& value_;
    std::string_view record_;
    size_t count_;
    size_t next_ = 0;
};

#define KESTROVA_READ(target, expr)                                                                                    \
    do {                                                                                                               \
        auto read_ = (expr);                                                                                           \
        if (!read_) return fail(read_.error());                                                                        \
        target = std::move(*read_);                                                                                    \
    } while (0)

// Unicode scalar values, assuming UTF-8 text (JSON strings are).
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string first_chars(std::string_view s, size_t limit) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == limit) return std::string(s.substr(0, i));
    }
    return std::string(s);
}

// Trims Unicode white space (the White_Space property) from both ends.
std::string trim_unicode(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(bytes, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string machine_architecture() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

} // namespace

Result<DiagnosticContext> read_diagnostic_context(const Json& value) {
    FieldReader r(value, "DiagnosticContext", 9);
    if (auto s = r.shape(); !s) return fail(s.error());
    DiagnosticContext c;
    KESTROVA_READ(c.appVersion, r.string("appVersion"));
    KESTROVA_READ(c.language, r.string("language"));
    KESTROVA_READ(c.theme, r.string("theme"));
    KESTROVA_READ(c.viewMode, r.string("viewMode"));
    KESTROVA_READ(c.timelineGranularity, r.string("timelineGranularity"));
    KESTROVA_READ(c.libraryFolderCount, r.unsigned_integer("libraryFolderCount"));
    KESTROVA_READ(c.profileCount, r.unsigned_integer("profileCount"));
    KESTROVA_READ(c.currentViewItemCount, r.unsigned_integer("currentViewItemCount"));
    KESTROVA_READ(c.totalIndexedItemCount, r.unsigned_integer("totalIndexedItemCount"));
    return c;
}

Result<FeedbackRequest> read_feedback_request(const Json& value) {
    FieldReader r(value, "FeedbackRequest", 5);
    if (auto s = r.shape(); !s) return fail(s.error());
    FeedbackRequest f;
    KESTROVA_READ(f.category, r.string("category"));
    KESTROVA_READ(f.message, r.string("message"));
    KESTROVA_READ(f.expectedOutcome, r.string("expectedOutcome"));
    KESTROVA_READ(f.includeDiagnostics, r.boolean("includeDiagnostics"));
    auto context = r.at("context");
    if (!context) return fail(context.error());
    KESTROVA_READ(f.context, read_diagnostic_context(**context));
    return f;
}

#undef KESTROVA_READ

SystemFacts current_system_facts(platform::Workspace& ws) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return SystemFacts{.now_unix = std::max<std::int64_t>(0, seconds),
                       .operating_system = "linux",
                       .operating_system_version = platform::workspace::system_version(ws),
                       .architecture = machine_architecture()};
}

std::string allowed(std::string_view value, const std::vector<std::string_view>& list, std::string_view fallback) {
    return std::string(std::ranges::find(list, value) != list.end() ? value : fallback);
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

Json diagnostics(const DiagnosticContext& c, const SystemFacts& facts) {
    Json privacy = Json::object();
    privacy["createdOnlyAfterUserAction"] = true;
    privacy["sentAutomatically"] = false;
    privacy["excludedData"] = Json::array({"photos", "file names and paths", "tags, descriptions and OCR text",
                                           "face data and person names", "email addresses"});
    Json j = Json::object();
    j["schemaVersion"] = 1;
    j["generatedAtUnix"] = std::max<std::int64_t>(0, facts.now_unix);
    j["appVersion"] = first_chars(c.appVersion, 32);
    j["operatingSystem"] = facts.operating_system;
    j["operatingSystemVersion"] = facts.operating_system_version;
    j["architecture"] = facts.architecture;
    j["language"] = allowed(c.language, kLanguages, "unknown");
    j["theme"] = allowed(c.theme, kThemes, "unknown");
    j["viewMode"] = allowed(c.viewMode, kViews, "unknown");
    j["timelineGranularity"] = allowed(c.timelineGranularity, kGranularities, "unknown");
    j["libraryFolderCount"] = std::min<std::uint64_t>(c.libraryFolderCount, 10'000);
    j["profileCount"] = std::min<std::uint64_t>(c.profileCount, 10'000);
    j["currentViewItemCount"] = std::min<std::uint64_t>(c.currentViewItemCount, 100'000'000);
    j["totalIndexedItemCount"] = std::min<std::uint64_t>(c.totalIndexedItemCount, 100'000'000);
    j["metadataWritingAvailable"] = true;
    j["privacy"] = std::move(privacy);
    return j;
}

Result<std::string> diagnostic_json(const DiagnosticContext& context, const SystemFacts& facts) {
    try {
        return json::pretty(diagnostics(context, facts));
    } catch (const std::exception& e) {
        return fail(fmt::format("Diagnosebericht konnte nicht erstellt werden: {}", e.what()));
    }
}

Result<void> open_beta_feedback_email(platform::Workspace& ws, const FeedbackRequest& request) {
    auto category = allowed(request.category, kCategories, "other");
    auto message = trim_unicode(request.message);
    if (message.empty()) return fail("Bitte beschreibe dein Feedback.");
    if (char_count(message) > kMessageLimit) return fail("Das Feedback ist zu lang (maximal 8.000 Zeichen).");
    // The raw length counts here: the form limits what the user typed, blanks included.
    if (char_count(request.expectedOutcome) > kExpectedLimit)
        return fail("Das erwartete Ergebnis ist zu lang (maximal 2.000 Zeichen).");
    auto expected = trim_unicode(request.expectedOutcome);

    auto body = fmt::format("Kategorie: {}\n\nFeedback:\n{}\n\nErwartetes Ergebnis:\n{}", category, message, expected);
    if (request.includeDiagnostics) {
        auto report = diagnostic_json(request.context, current_system_facts(ws));
        if (!report) return fail(report.error());
        body += "\n\n--- Freiwillige technische Angaben (keine Fotos oder Pfade) ---\n";
        body += *report;
    }
    auto subject = fmt::format("Kestrova Beta-Feedback \u00B7 {}", category);
    auto link = fmt::format("mailto:{}?subject={}&body={}", system_actions::kSupportAddress, percent_encode(subject),
                            percent_encode(body));
    return system_actions::open_url(ws, link);
}

Result<std::optional<std::string>> export_beta_diagnostics(const App& app, const std::string& window,
                                                           const DiagnosticContext& context) {
    if (!app.dialogs) return fail("Ungültiger Speicherort: kein Dialog verfügbar");
    DialogRequest dialog{.window_label = window,
                         .title = "Kestrova-Diagnose speichern",
                         .suggested_name = "kestrova-diagnose.json",
                         .filters = {FileFilter{.name = "JSON", .extensions = {"json"}}}};
    auto chosen = app.dialogs->save_file(dialog);
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return std::optional<std::string>{};
    const auto& target = **chosen;
    if (target.empty() || !target.is_absolute() || !target.has_filename())
        return fail(fmt::format("Ungültiger Speicherort: {}", target.native()));
    // Made after the dialog so the time stamp is the time of saving.
    auto report = diagnostic_json(context, current_system_facts(system_actions::workspace_of(app)));
    if (!report) return fail(report.error());
    if (auto written = shell::window_services().atomic_write(target, *report); !written) return fail(written.error());
    return std::optional<std::string>{native_bridge::lossy_utf8(target.native())};
}

} // namespace kestrova::beta_support
