// Command bodies of the local AI subsystem: the two servers' models and availability, the batch analysis run
// with its progress and stop, single-image tags, analysis drafts and their commit, and directly edited tags.

#include "ai/analysis_drafts.hpp"
#include "ai/analysis_run.hpp"
#include "ai/analysis_status.hpp"
#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "core/text.hpp"
#include "core/window_jobs.hpp"
#include "library/access.hpp"
#include "library/path_checks.hpp"
#include "library/profiles.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"
#include "texts/trip_summary.hpp"

namespace kestrova::shell {
namespace {

Result<Reply> list_lmstudio_models(const Call&) {
    auto ids = vision::lmstudio_model_ids();
    if (!ids) return fail(ids.error());
    return Reply{Json(*ids)};
}

// Sets the model name used for LM Studio. A name of only blanks is refused before the lock is
// taken; trimming serves that test alone, so a name sent with outer spaces is stored with them.
Result<Reply> set_lmstudio_model(const Call& c) {
    const std::string model = c.str("model");
    if (text::trim(model).empty()) return fail("Model name must not be empty");
    // The status lock is held to the end, so no run can start between the test and the change.
    auto changed = get_analysis_status().with([&](AnalysisStatus& status) -> Result<void> {
        // Both tests run before the change, so a refused call leaves the current model as it was.
        if (trip_summary::is_busy())
            return fail("Während einer Ausflugszusammenfassung kann das Modell nicht gewechselt werden.");
        if (status.is_running)
            return fail("Während einer laufenden Bildanalyse kann das Modell nicht gewechselt werden");
        vision::set_lmstudio_model(model);
        return {};
    });
    // Two layers of failure: the outer result belongs to the access to the status, the inner one
    // is the lambda's own refusal. Testing only the outer one would report a refused change as
    // done.
    if (!changed) return fail(changed.error());
    if (!*changed) return fail(changed->error());
    return null_reply();
}

// Turns the page's object of drafts into key and result pairs and passes them on in one call.
// Parsing is finished before anything is saved, so if the second of three drafts is malformed,
// none of the three reaches the subsystem.
Result<Reply> save_analysis_drafts(const Call& c) {
    SentResults drafts;
    for (const auto& [key, value] : c.value("drafts").items()) {
        auto result = analysis_result_from_json(value);
        if (!result) return fail(c.invalid("drafts", result.error()));
        drafts.emplace_back(key, std::move(*result));
    }
    AnalysisOptions options;
    // A null value keeps the default-constructed options; any other value has to parse, or the
    // whole call is refused as an invalid argument.
    if (const Json& o = c.value("options"); !o.is_null()) {
        auto read = analysis_options_from_json(o);
        if (!read) return fail(c.invalid("options", read.error()));
        options = std::move(*read);
    }
    // The qualified name selects the subsystem's function rather than this command body of the
    // same name. The other wrappers here that share a name with their target do the same.
    auto answer =
        kestrova::save_analysis_drafts(access::shared_manager(), c.str("basePath"), drafts, options);
    if (!answer) return fail(answer.error());
    return Reply{std::move(*answer)};
}

// Commits one draft whose content comes from the page itself. The batch form below sends only
// image paths and no content.
Result<Reply> commit_analysis_draft(const Call& c) {
    auto draft = analysis_result_from_json(c.value("draft"));
    if (!draft) return fail(c.invalid("draft", draft.error()));
    return json_reply(kestrova::commit_analysis_draft(access::shared_manager(), c.str("basePath"),
                                                      c.str("imagePath"), *draft,
                                                      c.boolean("replaceApproved")));
}

Result<Reply> commit_analysis_drafts(const Call& c) {
    auto answer = kestrova::commit_analysis_drafts(access::shared_manager(), c.str("basePath"),
                                                   c.strings("imagePaths"), c.boolean("replaceApproved"));
    if (!answer) return fail(answer.error());
    return Reply{std::move(*answer)};
}

// Checks each entry by parsing it, then forwards the page's original JSON. As with the drafts, one
// bad entry refuses the call before any tag is handed on.
Result<Reply> save_tags(const Call& c) {
    std::vector<std::pair<std::string, Json>> sent;
    for (const auto& [key, value] : c.value("cacheData").items()) {
        // The parsed entry is only a check and is dropped at the end of the if statement. What
        // goes into the list is the untouched value, so fields the parser ignores are still passed
        // along.
        if (auto entry = cache_entry_from_json(value); !entry)
            return fail(c.invalid("cacheData", entry.error()));
        sent.emplace_back(key, value);
    }
    return json_reply(kestrova::save_tags(access::shared_manager(), c.str("basePath"), sent));
}

// Builds the run request and hands it over together with a progress callback. The window label
// comes from the call and not from the page's arguments, which ties the run to the window that
// asked for it; get_analysis_progress and cancel_analysis_run pass the same kind of label with the
// run id.
Result<Reply> analyze_folder(const Call& c) {
    AnalyzeFolderRequest request{.run_id = c.str("runId"),
                                 .base_path = c.str("basePath"),
                                 .image_paths = c.opt_strings("imagePaths"),
                                 .window_label = c.window()};
    // Null leaves the request's own default options in place.
    if (const Json& o = c.value("options"); !o.is_null()) {
        auto read = analysis_options_from_json(o);
        if (!read) return fail(c.invalid("options", read.error()));
        request.options = std::move(*read);
    }
    // The callback copies this pointer and keeps no reference to the call, so it does not depend
    // on the call object when it fires. Without a window host, progress events are dropped and the
    // run itself goes on.
    WindowHost* windows = c.app().windows;
    auto progress = [windows](const AnalysisProgress& p) {
        if (!windows) return;
        // Serialised once, then the same text goes to each open window and not just to the one
        // that started the run. The labels are read anew for each event, so a window opened during
        // the run gets the later events.
        const std::string payload = json::compact(to_json(p));
        for (const auto& label : windows->labels())
            windows->emit_event(label, "analysis-progress", payload);
    };
    return json_reply(kestrova::analyze_folder(access::shared_manager(), request, progress));
}

// Lets a window ask for the state of a run instead of relying on events. The folder must pass the
// authorisation check first, and the root returned by that check, not the path text from the page,
// is used for the lookup.
Result<Reply> get_analysis_progress(const Call& c) {
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), c.str("basePath"));
    if (!root) return fail(root.error());
    auto status = kestrova::get_analysis_progress(*root, c.window(), c.str("runId"), c.uint("after"));
    if (!status) return fail(status.error());
    // An empty optional is no error: the page receives null when there is no status to report for
    // this window, run id and "after" value.
    if (!*status) return null_reply();
    return Reply{to_json(**status)};
}

} // namespace

// Registers the AI commands, the hook that tells others whether an analysis is running, and the
// job entry through which runs are ended from outside.
void bind_ai(CommandTable& t, AppContext& context) {
    // The profile switch in bind_library reads this hook from the context when its command runs
    // and passes it on to switch_profile.
    context.analysis_running = &analysis_running;
    using window_jobs::Occasion;
    // Analysis is registered for a closed window and for a visibility refresh, but not for a
    // profile switch as the duplicate search is; switch_profile receives the analysis_running hook
    // instead.
    window_jobs::add(window_jobs::Job{
        .name = "analysis", .forget = &forget_analysis_window, .cancel_all = &cancel_all_analysis}
                         .at(Occasion::WindowClosed, 70)
                         .at(Occasion::VisibilityRefresh, 10));
    bind(t, "analyze_folder", [](Call& c) { return analyze_folder(c); });
    bind(t, "analyze_image", [](Call& c) -> Result<Reply> {
        auto tags = kestrova::analyze_image(access::shared_manager(), c.str("basePath"), c.str("imagePath"));
        if (!tags) return fail(tags.error());
        return Reply{Json(*tags)};
    });
    bind(t, "get_analysis_progress", [](Call& c) { return get_analysis_progress(c); });
    // The label of the calling window goes along with the run id, and the reply carries the
    // outcome of the cancel call back to the page.
    bind(t, "cancel_analysis_run", [](Call& c) -> Result<Reply> {
        return Reply{Json(kestrova::cancel_analysis_run(c.window(), c.str("runId")))};
    });
    bind(t, "list_lmstudio_models", [](Call& c) { return list_lmstudio_models(c); });
    bind(t, "get_lmstudio_model",
         [](Call&) -> Result<Reply> { return Reply{Json(vision::get_lmstudio_model())}; });
    bind(t, "set_lmstudio_model", [](Call& c) { return set_lmstudio_model(c); });
    bind(t, "check_ai_availability",
         [](Call&) -> Result<Reply> { return Reply{to_json(vision::check_ai_availability())}; });
    bind(t, "save_analysis_drafts", [](Call& c) { return save_analysis_drafts(c); });
    bind(t, "discard_analysis_draft", [](Call& c) {
        return json_reply(kestrova::discard_analysis_draft(access::shared_manager(), c.str("basePath"),
                                                           c.str("imagePath")));
    });
    bind(t, "discard_analysis_drafts", [](Call& c) -> Result<Reply> {
        auto removed = kestrova::discard_analysis_drafts(access::shared_manager(), c.str("basePath"),
                                                         c.strings("imagePaths"));
        if (!removed) return fail(removed.error());
        return Reply{Json(*removed)};
    });
    bind(t, "commit_analysis_draft", [](Call& c) { return commit_analysis_draft(c); });
    bind(t, "commit_analysis_drafts", [](Call& c) { return commit_analysis_drafts(c); });
    bind(t, "save_tags", [](Call& c) { return save_tags(c); });
}

} // namespace kestrova::shell
