// Command bodies of thumbnails, pre-generation and the preview cache, and the hooks they install.

#include "core/text.hpp"
#include "core/thread_pool.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/path_checks.hpp"
#include "library/profiles.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"
#include "thumbnails/kind_dispatch.hpp"
#include "thumbnails/pregeneration.hpp"
#include "thumbnails/preview_cache.hpp"
#include "thumbnails/thumbnail_files.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/thumbnail_jobs.hpp"
#include "thumbnails/worker_budget.hpp"

#include <fmt/format.h>

namespace kestrova::shell {
namespace {

std::shared_ptr<preview_cache::CacheManager> cache_manager() {
    return preview_cache::manager();
}
constexpr const char* kNoManager = "Die Speicherverwaltung wird noch initialisiert.";

// What both thumbnail commands establish first: the size, the window profile's thumbnail folder and the
// authorised library folder.
struct Request {
    std::uint32_t size = 0;
    std::filesystem::path thumbs;
    std::filesystem::path root;
};

// Checks run in a fixed order and stop at the first failure, so the order decides which error the
// page sees: size, window profile, thumbnail folder, then library root. An absent `maxSize`
// arrives as nullopt, and `requested_size` settles what that means.
Result<Request> thumbnail_request(Call& c) {
    auto size = thumbnails::requested_size(c.opt_uint("maxSize"));
    if (!size) return fail(size.error());
    auto profile = profiles::window_profile_id(c.app(), c.window());
    if (!profile) return fail(profile.error());
    auto folder = thumbnails::thumbs_dir(c.app(), *profile);
    if (!folder) return fail(folder.error());
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), c.str("basePath"));
    if (!root) return fail(root.error());
    return Request{*size, std::move(*folder), std::move(*root)};
}

Result<Reply> get_thumbnail(Call& c, const thumbnails::CardServices& services) {
    // Has to be a named object: it then lives until the function returns and spans the render and
    // each early failure, where an unnamed temporary would end on this line.
    const thumbnails::ForegroundUse in_use;
    // Read before any path is resolved, so a change of the rules at any later step is noticed. If
    // 7 is read here and the rules move to 8 during the render, `require_revision(7)` fails the
    // call although the thumbnail exists.
    const std::uint64_t revision = folder_visibility::revision();
    auto request = thumbnail_request(c);
    if (!request) return fail(request.error());
    // Opened once beneath the held root; the cache name and every decoded byte come from this descriptor.
    auto file = path_checks::open_gallery_file(access::shared_manager(), request->root, c.str("imagePath"));
    if (!file) return fail(file.error());
    // The lambda borrows `request`, `file` and `services` by reference. That holds because the
    // result is used right below, so the work has ended before these locals go away.
    auto served = run_blocking("Thumbnail task failed: ", [&] {
        return thumbnails::serve_thumbnail(request->thumbs, thumbnails::SourceFile(*file), request->size,
                                           folder_visibility::visible, services);
    });
    if (!served) return fail(served.error());
    // A change of the rules while the file was rendered must not reveal its thumbnail's path.
    if (auto same = folder_visibility::require_revision(revision); !same) return fail(same.error());
    // The answer is the path of the thumbnail, not its bytes. JSON strings are UTF-8 while a
    // native path need not be, hence the conversion.
    return Reply{Json(text::lossy_utf8(served->native()))};
}

// Answers as soon as the job is started; the page polls its progress. The run keeps its own copy of the
// services, since it outlives the command.
Result<Reply> pregenerate_thumbnails(Call& c, thumbnails::CardServices services) {
    auto request = thumbnail_request(c);
    if (!request) return fail(request.error());
    const std::string label = c.window();
    // Marked after the request has passed, so a refused request leaves no started run behind, and
    // before the post, so the first progress poll does not depend on the worker having begun. The
    // generation travels with the job and ties it to this start.
    const std::uint64_t generation = thumbnails::mark_starting(label);
    // Captures by value or by move, because the call and its strings may be gone when the worker
    // runs. Failures inside the run do not reach this command's answer, which is already null.
    blocking_pool().post([label, generation, request = std::move(*request), services = std::move(services)] {
        thumbnails::pregenerate(label, generation, request.thumbs, request.root, request.size,
                                folder_visibility::visible, services);
    });
    return null_reply();
}

// Holds its own shared pointer while the body runs, so the manager cannot be destroyed under it.
// The reference is good for that call alone; a body must not store it.
Result<Reply> with_manager(const std::function<Result<Reply>(preview_cache::CacheManager&)>& body) {
    auto manager = cache_manager();
    if (!manager) return fail(kNoManager);
    return body(*manager);
}

} // namespace

void bind_thumbnails(CommandTable& table, AppContext& context) {
    context.card_services.kind_renderers = thumbnails::kind_renderers();
    using window_jobs::Occasion;
    window_jobs::add(window_jobs::Job{.name = "thumbnails",
                                      .forget = [](const std::string& label) { thumbnails::forget(label); },
                                      .cancel_all = [] { thumbnails::cancel_all(); }}
                         .at(Occasion::WindowClosed, 40)
                         .at(Occasion::ProfileSwitch, 60)
                         .at(Occasion::VisibilityRefresh, 30));
    // Reads the same status as `get_thumbnail_progress`, so the probe and the page agree on
    // whether a run is active.
    context.set_job_running_probe(BackgroundJob::Thumbnails, [](const std::string& label) {
        return thumbnails::get_status(label).is_running;
    });
    context.set_setup_step(SetupStep::PreviewCache,
                           [](const App& app) { return preview_cache::initialize(app); });
    context.set_state_available(SharedState::Manager, [] { return preview_cache::manager() != nullptr; });

    // Captures the context by reference, so it must outlive the table. The services are read at
    // each call; the pre-generation below copies them at each call instead.
    bind(table, "get_thumbnail", [&context](Call& c) { return get_thumbnail(c, context.card_services); });
    bind(table, "pregenerate_thumbnails",
         [&context](Call& c) { return pregenerate_thumbnails(c, context.card_services); });
    bind(table, "get_thumbnail_progress",
         [](Call& c) -> Result<Reply> { return Reply{to_json(thumbnails::get_status(c.window()))}; });
    // Affects the calling window's run and answers null whether or not one was active.
    bind(table, "cancel_thumbnail_preparation", [](Call& c) -> Result<Reply> {
        thumbnails::cancel(c.window());
        return null_reply();
    });

    bind(table, "get_preview_cache_status", [](Call&) {
        return with_manager([](preview_cache::CacheManager& m) -> Result<Reply> {
            return Reply{to_json(preview_cache::get_preview_cache_status(m))};
        });
    });
    bind(table, "inspect_preview_cache", [](Call&) {
        return with_manager([](preview_cache::CacheManager& m) {
            return json_reply(m.start({preview_cache::CacheJob::Kind::Inspect, {}}));
        });
    });
    // Capturing the call by reference is fine here, as `with_manager` runs the body before it
    // returns.
    bind(table, "clean_preview_cache", [](Call& c) {
        return with_manager([&](preview_cache::CacheManager& m) {
            return json_reply(preview_cache::clean_preview_cache(m, c.str("mode"), c.opt_str("profileId")));
        });
    });
    bind(table, "set_preview_cache_limit", [](Call& c) {
        return with_manager([&](preview_cache::CacheManager& m) {
            // An absent limit stays nullopt and is thus distinct from 0.
            const auto limit = c.opt_uint("limitBytes");
            return json_reply(run_blocking("Vorschau-Limit konnte nicht gespeichert werden: ",
                                           [&] { return preview_cache::set_preview_cache_limit(m, limit); }));
        });
    });
    bind(table, "cancel_preview_cache_job", [](Call&) {
        return with_manager([](preview_cache::CacheManager& m) -> Result<Reply> {
            m.cancel();
            return null_reply();
        });
    });
}

} // namespace kestrova::shell
