// Command bodies of the duplicate search and the hooks that end its jobs.

#include "core/thread_pool.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "duplicates/fingerprint_store.hpp"
#include "duplicates/search_jobs.hpp"
#include "duplicates/search_run.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/path_checks.hpp"
#include "library/profiles.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"
#include "thumbnails/thumbnail_files.hpp"

#include <fmt/format.h>

#include <thread>

namespace kestrova::shell {
namespace {

// Starts a search for the calling window and replies with the number of candidates, while the
// search itself goes on in its own thread. Every check that can refuse the request comes before
// mark_starting, so a refused request leaves the window's search state untouched.
Result<Reply> start_duplicate_search(Call& c, const thumbnails::CardServices& services) {
    const Json& sent = c.value("files");
    // The length is tested before parsing, so an oversized list is turned away without reading its
    // entries. A value that is no array skips this test and goes to read_search_files.
    if (sent.is_array() && sent.size() > duplicates::kMaxSearchFiles) return fail(duplicates::kTooManyFiles);
    auto files = duplicates::read_search_files(sent);
    if (!files) return fail(c.invalid("files", files.error()));
    auto profile = profiles::window_profile_id(c.app(), c.window());
    if (!profile) return fail(profile.error());
    auto thumbs = thumbnails::thumbs_dir(c.app(), *profile);
    if (!thumbs) return fail(thumbs.error());
    auto cache = profiles::profile_cache_dir(c.app(), *profile);
    if (!cache) return fail(cache.error());
    const std::string base_path = c.str("basePath");
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), base_path);
    if (!root) return fail(root.error());

    // From here on the window counts as starting. The cancel object returned here goes to both the
    // candidate step and the run, so one signal reaches either phase.
    auto started = duplicates::mark_starting(c.window());
    // Filled by position: reordering the members of RunInput would put values in the wrong fields.
    // The candidates stay empty here and are assigned once they are built.
    duplicates::RunInput input{c.window(),
                               started.run_id,
                               started.cancel,
                               base_path,
                               {},
                               *thumbs,
                               *cache / duplicates::kStoreFileName,
                               {},
                               access::shared_manager().held_root_for(*root),
                               folder_visibility::visible,
                               services};
    return run_blocking("Duplikatsuche konnte nicht starten: ", [&]() -> Result<Reply> {
        auto candidates = duplicates::build_candidates(*root, *files, *started.cancel);
        // A failed candidate step yields an empty list rather than an error. The thread still
        // starts, so the run already marked as starting is handed to duplicates::run, and the
        // reply is 0.
        input.candidates = candidates ? std::move(*candidates) : std::vector<duplicates::Candidate>{};
        // Has to be read before input is moved into the thread; afterwards the list belongs to the
        // run.
        const std::size_t count = input.candidates.size();
        // The run outlives the command and is never joined: the job registry is its only link back.
        std::thread([input = std::move(input)]() mutable { duplicates::run(std::move(input)); }).detach();
        return Reply{Json(count)};
    });
}

} // namespace

// Registers the search commands and the job entry that ends searches on a closed window, a profile
// switch or a visibility refresh.
void bind_duplicates(CommandTable& table, AppContext& context) {
    using window_jobs::Occasion;
    window_jobs::add(window_jobs::Job{.name = "duplicates",
                                      .forget = [](const std::string& label) { duplicates::forget(label); },
                                      .cancel_all = [] { duplicates::cancel_all(); }}
                         .at(Occasion::WindowClosed, 50)
                         .at(Occasion::ProfileSwitch, 70)
                         .at(Occasion::VisibilityRefresh, 40));

    // The context is captured by reference and card_services is read at each call, so the context
    // must outlive the table.
    bind(table, "start_duplicate_search",
         [&context](Call& c) { return start_duplicate_search(c, context.card_services); });
    bind(table, "get_duplicate_search_progress",
         [](Call& c) -> Result<Reply> { return Reply{to_json(duplicates::status(c.window()))}; });
    // Null tells the page that there is no result for its window; it is not reported as an error.
    bind(table, "get_duplicate_search_result", [](Call& c) -> Result<Reply> {
        auto result = duplicates::result(c.window());
        if (!result) return null_reply();
        return Reply{to_json(*result)};
    });
    bind(table, "cancel_duplicate_search", [](Call& c) -> Result<Reply> {
        duplicates::cancel(c.window());
        return null_reply();
    });
}

} // namespace kestrova::shell
