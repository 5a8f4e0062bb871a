// Command bodies of the marketing texts (saving a reviewed record, exporting the stored ones) and of the trip
// summaries.

#include "ai/marketing_review.hpp"
#include "ai/trip_generation.hpp"
#include "core/host.hpp"
#include "core/text.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "library/access.hpp"
#include "library/path_checks.hpp"
#include "library/profiles.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"
#include "shell/window_services.hpp"
#include "texts/trip_summary.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kestrova::shell {
namespace {

// A clock set before 1970 gives a negative count. It is raised to 0, because the cast would
// otherwise turn -1 into 18446744073709551615.
std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The text is parsed before anything is stored, so a malformed record is refused as an argument
// error and changes nothing.
Result<Reply> save_marketing_review(const Call& c) {
    const std::string base = c.str("basePath");
    const std::string image = c.str("imagePath");
    auto marketing = marketing_content_from_json(c.value("marketing"));
    if (!marketing) return fail(c.invalid("marketing", marketing.error()));
    // The namespace must be spelt out: inside this one the bare name would find the command body
    // itself. The time is taken here and passed in, so the function called needs no clock.
    auto merged =
        kestrova::save_marketing_review(access::shared_manager(), base, image, *marketing, unix_seconds());
    if (!merged) return fail(merged.error());
    return Reply{JsonText{json::compact(to_json(*merged))}};
}

// Builds the complete content before the dialog opens. Nobody is asked for a place to save when
// the format is unknown or there is nothing to export, and cancelling leaves no half-written file.
Result<Reply> export_marketing_data(const WindowServices& services, const Call& c) {
    const std::string base = c.str("basePath");
    // The list is optional, and a missing one is passed on as missing, not as an empty list.
    const auto paths = c.opt_strings("imagePaths");
    const std::string format = c.str("format");
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), base);
    if (!root) return fail(root.error());
    auto rows = marketing_export_rows(*root, paths);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("Für den gewählten Umfang liegen noch keine Marketing-Texte vor.");
    std::string content;
    if (format == "csv") {
        content = marketing_export_csv(*rows);
    } else if (format == "json") {
        // Only the JSON form can fail to be made, so only this branch checks for an error.
        auto made = marketing_export_json(*rows);
        if (!made) return fail(made.error());
        content = std::move(*made);
    } else {
        return fail("Unbekanntes Exportformat.");
    }
    if (!c.app().dialogs) return fail("Ungültiger Speicherort: kein Dialog verfügbar");
    // At this point the format can only be "csv" or "json", so it may go into the file name and
    // the filter: "csv" suggests kestrova-marketing.csv with a filter named CSV.
    DialogRequest dialog{.window_label = c.window(),
                         .title = "Kestrova-Marketingdaten speichern",
                         .suggested_name = "kestrova-marketing." + format,
                         .filters = {FileFilter{.name = text::ascii_upper(format), .extensions = {format}}}};
    auto chosen = c.app().dialogs->save_file(dialog);
    // The answer has two layers: an error means that the dialog failed, while an empty value below
    // means that the user cancelled, which is answered with null and not as a failure.
    if (!chosen) return fail(fmt::format("Ungültiger Speicherort: {}", chosen.error()));
    if (!*chosen) return null_reply();
    const auto& target = **chosen;
    // The dialog's answer is checked again before writing. A relative "export.csv" is refused, and
    // so is a path that ends in a slash, because it names no file.
    if (target.empty() || !target.is_absolute() || !target.has_filename())
        return fail(fmt::format("Ungültiger Speicherort: {}", text::lossy_utf8(target.native())));
    // Writes through the window services, so the target is replaced in one step; the path goes
    // back to the page only after that has succeeded.
    if (auto written = services.atomic_write(target, content); !written) return fail(written.error());
    return Reply{Json(text::lossy_utf8(target.native()))};
}

// Only starts the summary and answers null. The run id comes from the page, which uses the same
// one to ask for progress and to cancel.
Result<Reply> start_trip_summary(const Call& c) {
    const std::string profile = c.str("profile");
    const std::string run_id = c.str("runId");
    const std::string model = c.str("model");
    auto input = trip_summary::input_from_json(c.value("input"));
    if (!input) return fail(c.invalid("input", input.error()));
    auto started = trip_summary::start_trip_summary(c.app(), c.window(), profile, run_id, model, *input);
    if (!started) return fail(started.error());
    return null_reply();
}

Result<Reply> get_trip_summary_progress(const Call& c) {
    const std::string run_id = c.str("runId");
    // The profile is looked up from the calling window here, whereas start_trip_summary takes it
    // from the call.
    auto profile = profiles::window_profile_id(c.app(), c.window());
    if (!profile) return fail(profile.error());
    auto progress = trip_summary::get_trip_summary_progress(c.window(), *profile, run_id);
    if (!progress) return fail(progress.error());
    return Reply{to_json(*progress)};
}

} // namespace

void bind_texts(CommandTable& t, AppContext& context) {
    using window_jobs::Occasion;
    // Has a cancel_all besides the per-window forget, unlike the map jobs. It is also the one job
    // here that is tied to leaving a folder.
    window_jobs::add(window_jobs::Job{
        .name = "trips", .forget = trip_summary::forget, .cancel_all = trip_summary::forget_all}
                         .at(Occasion::ProfileSwitch, 20)
                         .at(Occasion::FolderLeft, 10)
                         .at(Occasion::VisibilityRefresh, 60));
    bind(t, "start_trip_summary", [](Call& c) { return start_trip_summary(c); });
    bind(t, "get_trip_summary_progress", [](Call& c) { return get_trip_summary_progress(c); });
    // Answers null in any case; what became of the run shows in its progress.
    bind(t, "cancel_trip_summary", [](Call& c) -> Result<Reply> {
        trip_summary::cancel_trip_summary(c.window(), c.str("runId"));
        return null_reply();
    });
    bind(t, "save_marketing_review", [](Call& c) { return save_marketing_review(c); });
    // The export is the one command here that needs the window services, for its file write. They
    // are held by reference and belong to the context.
    bind(t, "export_marketing_data",
         [&services = context.window_services](Call& c) { return export_marketing_data(services, c); });
}

} // namespace kestrova::shell
