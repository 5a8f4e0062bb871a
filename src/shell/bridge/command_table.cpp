/*
 * Holds the list of commands as data and maps each name to its spec and its body. The constructor
 * makes one entry per spec without a body, the bind functions fill the entries, and the lookups
 * read them by name. Binding a name that is not listed adds no entry but is noted, and a listed
 * name left without a body shows up in `unbound`, so both kinds of mismatch can be found. Nothing
 * here takes a lock, so binding has to be finished before other threads look commands up.
 */
#include "shell/bridge/command_table.hpp"

#include <utility>

namespace kestrova::shell {
namespace {

using enum ArgType;
// Short names keep a row of the list readable. The choice matters: `M` rows share the serial
// command thread, so a slow body there holds up the other `M` commands, and work that waits on
// files, dialogs or the network fits `A` better.
constexpr Mode M = Mode::Sync;
constexpr Mode A = Mode::Async;
// The casts are needed because a scoped enum has no `|` of its own. The values are separate bits,
// so they can be combined and tested one by one: `kApp | kWindow | kAccess` is 2 + 1 + 4 = 7. A
// further value of `Supplied` has to be the next power of two.
constexpr unsigned kWindow = static_cast<unsigned>(Supplied::Window);
constexpr unsigned kApp = static_cast<unsigned>(Supplied::App);
constexpr unsigned kAccess = static_cast<unsigned>(Supplied::BookmarkAccess);
constexpr unsigned kManager = static_cast<unsigned>(Supplied::Manager);
// Commands whose arguments list files of a folder: a library of tens of thousands sends one entry per file.
constexpr ArgumentSize kPerFile = ArgumentSize::PerFile;

// The key is kept as a view, so it must point at text that lives as long as the list. The string
// literals in the rows do; a temporary string would leave the spec dangling.
ArgSpec req(std::string_view key, ArgType type) {
    return {key, type, false};
}
// Pairs with the `opt_` accessors of `Call`. A body that reads such a key with a plain accessor
// would try to convert null whenever the page leaves it out.
ArgSpec opt(std::string_view key, ArgType type) {
    return {key, type, true};
}

// Rows are filled by position in the order of the fields of `CommandSpec`: name, mode, supplied
// bits, arguments, size. The keys are a contract with the bodies. The row of `get_thumbnail` lists
// `basePath`, `imagePath` and an optional `maxSize`, and its body reads them with `str`, `str` and
// `opt_uint`; a key renamed on one side alone would reach the body as null. A name should appear
// once, since lookups go by name and return a single entry.
std::vector<CommandSpec> build_specs() {
    // A row that ends after its arguments gets `ArgumentSize::Small`. Commands that take a map or
    // list with an entry per image, such as `save_tags`, need `kPerFile` as the fifth value, or a
    // large folder would be held to the small size. `Any` leaves the shape of the argument to the
    // body, which then has to report errors itself through `Call::invalid`. `U32` and `U64` stand
    // for whole numbers of that width, while `Number` also admits fractions, as the durations and
    // coordinates need.
    return {
        // Application shell and command surface
        {"begin_window_drag", M, kWindow, {}},
        {"create_gallery_window", A, kApp | kWindow | kAccess, {opt("initialFolder", String)}},
        {"dismiss_companion_open_request", M, 0, {req("requestId", U64)}},
        {"export_beta_diagnostics", A, kApp, {req("context", Any)}},
        {"get_app_build_info", M, 0, {}},
        {"get_kavra_studio_companion_status", M, 0, {}},
        {"get_pending_companion_open_request", M, kApp | kWindow | kAccess, {}},
        {"get_platform_capabilities", M, 0, {}},
        {"get_window_bootstrap", M, kWindow, {}},
        {"open_beta_feedback_email", M, 0, {req("request", Any)}},
        {"open_file_default", A, kAccess, {req("basePath", String), req("filePath", String)}},
        {"open_file_in_kavra_studio", A, kAccess, {req("basePath", String), req("filePath", String)}},
        {"open_file_with_application_dialog",
         A,
         kApp | kAccess,
         {req("basePath", String), req("filePath", String), req("dialogTitle", String)}},
        {"open_kestrova_legal_link", M, 0, {req("kind", String)}},
        {"open_kestrova_support_email", M, 0, {req("language", String)}},
        {"record_gallery_scroll",
         M,
         kWindow,
         {req("durationMs", Number), req("frames", U64), req("frameP50Ms", Number), req("frameP95Ms", Number),
          req("frameMaxMs", Number), req("longFrames", U64), req("tiles", U64), req("tileP50Ms", Number),
          req("tileP95Ms", Number), req("tileMaxMs", Number), req("tilesUnsettled", U64),
          req("viewportSettleMs", Number)}},
        {"record_gallery_visible",
         M,
         kWindow,
         {req("files", U64), req("scanMs", Number), req("renderMs", Number), req("visibleMs", Number)}},
        {"record_lightbox_image",
         M,
         kWindow,
         {req("opened", Bool), req("loadMs", Number), req("shownMs", Number), req("megapixels", Number)}},
        {"set_gallery_window_title", M, kApp | kWindow, {opt("folder", String)}},
        {"set_menu_language", M, 0, {req("language", String)}},
        {"show_in_finder", M, kAccess, {req("basePath", String), req("filePath", String)}},

        // Library, access, scanning and image records
        {"add_library_folder", M, kApp | kWindow | kAccess, {req("path", String)}},
        {"authorize_library_parent", M, kApp | kWindow | kAccess, {req("path", String)}},
        {"cancel_directory_scan", M, kWindow, {req("scanId", U64)}},
        {"cancel_exif_indexing", M, kWindow, {}},
        {"create_profile", M, kApp | kWindow, {req("name", String)}},
        {"delete_profile", M, kApp | kWindow, {req("profileId", String)}},
        {"get_exif_indexing_progress", M, kWindow, {}},
        {"get_folder_visibility", M, 0, {}},
        {"get_folder_watch_status", M, kWindow, {}},
        {"get_library", M, kApp | kWindow | kAccess, {}},
        {"get_library_folder_conflict", M, kApp | kWindow, {req("path", String)}},
        {"get_profiles", M, kApp | kWindow, {}},
        {"lock_private_area", M, kApp, {}},
        {"move_library_folder_to_active_profile", M, kApp | kWindow | kAccess, {req("path", String)}},
        {"open_folder_dialog", A, kApp | kAccess, {}},
        {"open_library_collective_access_dialog",
         A,
         kApp | kWindow | kAccess,
         {req("expectedPaths", StringList), req("title", String)}},
        {"open_library_reauthorization_dialog",
         A,
         kApp | kWindow | kAccess,
         {req("expectedPaths", StringList), req("title", String)}},
        {"prepare_directory_scan", M, kWindow, {}},
        {"read_video_data", A, kAccess, {req("path", String)}},
        {"read_video_head", A, kAccess, {req("path", String)}},
        {"reauthorize_library_folders", M, kApp | kWindow | kAccess, {req("paths", StringList)}},
        {"remove_library_folder", M, kApp | kWindow | kAccess, {req("path", String)}},
        {"rename_profile", M, kApp | kWindow, {req("profileId", String), req("name", String)}},
        {"scan_directory", A, kWindow | kApp, {req("path", String), req("scanId", U64)}},
        {"set_active_library_folder", M, kApp | kWindow | kAccess, {req("path", String)}},
        {"set_folder_visibility",
         A,
         kApp | kAccess,
         {req("path", String), opt("mode", Any), req("language", String)}},
        {"start_exif_indexing", M, kApp | kWindow | kAccess, {req("path", String)}},
        {"start_folder_watcher", M, kWindow | kAccess, {req("path", String)}},
        {"switch_profile", M, kApp | kWindow | kAccess, {req("profileId", String)}},
        {"unlock_private_area", A, kApp, {req("language", String)}},

        // Metadata and image editing
        {"check_metadata_support", M, 0, {}},
        {"export_edited_image",
         A,
         kAccess | kApp,
         {req("basePath", String), req("imagePath", String), req("parameters", Any)}},
        {"export_metadata_copies",
         A,
         kAccess,
         {req("basePath", String), req("metadataMap", Object)},
         kPerFile},
        {"get_image_editor_capabilities", M, 0, {}},
        {"inspect_image_metadata", A, kAccess | kApp, {req("basePath", String), req("imagePath", String)}},
        {"load_image_editor_preview", A, kAccess, {req("basePath", String), req("imagePath", String)}},
        {"load_panorama_preview", A, kAccess | kApp, {req("basePath", String), req("imagePath", String)}},
        {"preflight_metadata_write",
         A,
         kAccess,
         {req("basePath", String), req("metadataMap", Object)},
         kPerFile},
        {"restore_metadata_backup_run", A, kAccess, {req("basePath", String), req("backupRun", String)}},
        {"save_image_rotation",
         M,
         kAccess,
         {req("basePath", String), req("imagePath", String), req("quarterTurns", Integer0To255),
          req("revision", Object)}},
        {"set_image_rating",
         M,
         kAccess,
         {req("basePath", String), req("imagePath", String), req("rating", Integer0To255)}},
        {"write_metadata_expert",
         A,
         kAccess,
         {req("basePath", String), req("metadataMap", Object), req("expectedRevisions", Object)},
         kPerFile},

        // Thumbnails and preview cache
        {"cancel_preview_cache_job", M, kManager, {}},
        {"cancel_thumbnail_preparation", M, kWindow, {}},
        {"clean_preview_cache", M, kManager, {req("mode", String), opt("profileId", String)}},
        {"get_preview_cache_status", M, kManager, {}},
        {"get_thumbnail",
         A,
         kApp | kWindow | kAccess,
         {req("basePath", String), req("imagePath", String), opt("maxSize", U32)}},
        {"get_thumbnail_progress", M, kWindow, {}},
        {"inspect_preview_cache", M, kManager, {}},
        {"pregenerate_thumbnails",
         A,
         kApp | kWindow | kAccess,
         {req("basePath", String), opt("maxSize", U32)}},
        {"set_preview_cache_limit", A, kManager, {opt("limitBytes", U64)}},

        // Local AI analysis
        {"analyze_folder",
         A,
         kWindow | kAccess | kApp,
         {req("runId", String), req("basePath", String), opt("imagePaths", StringList), opt("options", Any)},
         kPerFile},
        {"analyze_image", A, kAccess, {req("basePath", String), req("imagePath", String)}},
        {"cancel_analysis_run", M, kWindow, {req("runId", String)}},
        {"check_ai_availability", A, 0, {}},
        {"commit_analysis_draft",
         M,
         kAccess,
         {req("basePath", String), req("imagePath", String), req("draft", Any),
          req("replaceApproved", Bool)}},
        {"commit_analysis_drafts",
         M,
         kAccess,
         {req("basePath", String), req("imagePaths", StringList), req("replaceApproved", Bool)},
         kPerFile},
        {"discard_analysis_draft", M, kAccess, {req("basePath", String), req("imagePath", String)}},
        {"discard_analysis_drafts",
         M,
         kAccess,
         {req("basePath", String), req("imagePaths", StringList)},
         kPerFile},
        {"get_analysis_progress",
         M,
         kWindow | kAccess,
         {req("basePath", String), req("runId", String), req("after", U64)}},
        {"get_lmstudio_model", M, 0, {}},
        {"list_lmstudio_models", A, 0, {}},
        {"save_analysis_drafts",
         M,
         kAccess,
         {req("basePath", String), req("drafts", Object), opt("options", Any)},
         kPerFile},
        {"save_tags", A, kAccess, {req("basePath", String), req("cacheData", Object)}, kPerFile},
        {"set_lmstudio_model", M, 0, {req("model", String)}},

        // Maps
        {"apple_map", A, kWindow, {req("request", Any), opt("accessToken", String)}},
        {"end_map_session", M, kWindow, {req("sessionId", String)}},
        {"get_map_names", M, kWindow, {req("profileId", String)}},
        {"get_map_provider", M, 0, {opt("providerId", String)}},
        {"get_map_settings", M, kWindow, {req("profileId", String)}},
        {"get_map_tile",
         A,
         kApp | kWindow,
         {req("sessionId", String), req("z", U32), req("x", U32), req("y", U32)}},
        {"open_map_link",
         M,
         0,
         {req("action", String), opt("providerId", String), opt("latitude", Number),
          opt("longitude", Number)}},
        {"remove_place_name",
         M,
         kWindow,
         {req("profileId", String), req("expectedToken", String), req("latitude", Number),
          req("longitude", Number)}},
        {"remove_trip_name",
         M,
         kWindow,
         {req("profileId", String), req("expectedToken", String), req("latitude", Number),
          req("longitude", Number), req("startDay", String)}},
        {"set_map_settings",
         M,
         kWindow,
         {req("profileId", String), req("expectedToken", String), req("settings", Any)}},
        {"set_place_name",
         M,
         kWindow,
         {req("profileId", String), req("expectedToken", String), req("name", String),
          req("latitude", Number), req("longitude", Number), req("radiusMeters", Number)}},
        {"set_trip_name",
         M,
         kWindow,
         {req("profileId", String), req("expectedToken", String), req("name", String),
          req("latitude", Number), req("longitude", Number), req("radiusMeters", Number),
          req("startDay", String)}},
        {"start_map_session", M, kWindow, {req("providerId", String), opt("accessToken", String)}},

        // 3D, CAD and BIM previews
        {"load_model_viewer_scene",
         A,
         kAccess,
         {req("basePath", String), req("imagePath", String), opt("primitiveBudget", U64),
          opt("coarse", Bool)}},

        // Marketing texts and trip summaries
        {"cancel_trip_summary", M, kWindow, {req("runId", String)}},
        {"export_marketing_data",
         A,
         kApp | kAccess,
         {req("basePath", String), opt("imagePaths", StringList), req("format", String)},
         kPerFile},
        {"get_trip_summary_progress", M, kWindow, {req("runId", String)}},
        {"save_marketing_review",
         M,
         kAccess,
         {req("basePath", String), req("imagePath", String), req("marketing", Any)}},
        {"start_trip_summary",
         M,
         kWindow,
         {req("profile", String), req("runId", String), req("model", String), req("input", Any)}},

        // Duplicate search and Photos import
        {"apple_photos_available", M, 0, {}},
        {"apple_photos_progress", M, kWindow, {}},
        {"cancel_apple_photos_import", M, kWindow, {}},
        {"cancel_duplicate_search", M, kWindow, {}},
        {"get_duplicate_search_progress", M, kWindow, {}},
        {"get_duplicate_search_result", M, kWindow, {}},
        {"import_apple_photos", A, kApp | kWindow, {req("path", String)}},
        {"start_duplicate_search",
         A,
         kApp | kWindow | kAccess,
         {req("basePath", String), req("files", Any)},
         kPerFile},
    };
}

} // namespace

// The list is built on the first call and kept for the rest of the program. C++ guarantees that a
// local static is initialised once even if threads arrive together, and being local it does not
// depend on the initialisation order of other source files. The vector is const and never grows,
// so the span and pointers to its elements stay valid.
std::span<const CommandSpec> command_specs() {
    static const std::vector<CommandSpec> specs = build_specs();
    return specs;
}

// Each entry stores the address of its spec, which is sound because the list is static, and starts
// with both bodies empty. A fresh table therefore finds each listed command, yet `handler` and
// `deferred` return null until something is bound.
CommandTable::CommandTable() {
    for (const CommandSpec& spec : command_specs())
        entries_.emplace(std::string(spec.name), Entry{&spec, {}});
}

// Answers whether a name is listed, not whether it can run: a command without a body still returns
// its spec. The pointer leads into the static list and not into this table, so it remains valid
// after the table is gone.
const CommandSpec* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second.spec;
}

// Null has two meanings here: the name is not listed, or it is listed without a plain handler. The
// second includes commands bound with `bind_deferred`, so a caller must also ask `deferred` before
// treating a command as missing.
const Handler* CommandTable::handler(std::string_view name) const {
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.handler) return nullptr;
    // Points into the entry itself. It is good while the table lives, and a later `bind` of the
    // same name changes what it points at.
    return &it->second.handler;
}

// Counterpart of `handler` for bodies that answer later through a responder. A command bound with
// `bind` alone gives null here.
const DeferredHandler* CommandTable::deferred(std::string_view name) const {
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.deferred) return nullptr;
    return &it->second.deferred;
}

// Lists the commands that cannot run yet. Either kind of body is enough to count as bound. If
// everything but `get_lmstudio_model` has a body, the result holds that one name; an empty result
// means the list is fully covered.
std::vector<std::string_view> CommandTable::unbound() const {
    std::vector<std::string_view> names;
    // The names are taken from the spec and not from the map's key, so the views refer to the
    // literals of the static list and can be kept after the table is destroyed.
    for (const auto& [name, entry] : entries_)
        if (!entry.handler && !entry.deferred) names.push_back(entry.spec->name);
    return names;
}

// Looks the name up without inserting, so the set of commands is fixed by the list and cannot be
// widened by a binding. A second `bind` of the same name replaces the first body without a notice.
void bind(CommandTable& table, std::string_view name, Handler handler) {
    auto it = table.entries_.find(name);
    if (it == table.entries_.end()) {
        // Noted instead of thrown, so start-up goes on and the remaining bindings still take
        // effect. A misspelt "get_thumbnial" would be recorded here, while `get_thumbnail` stays
        // in `unbound`; the two lists together point to the slip.
        table.unknown_bindings_.emplace_back(name);
        return;
    }
    // Sets the plain slot and leaves the deferred one as it was, so binding a name both ways keeps
    // both bodies. Each command should be bound through one of the two functions.
    it->second.handler = std::move(handler);
}

// Follows the same rules as `bind`, with unknown names noted in the same list, but fills the slot
// that `deferred` reads. Such a body must hand its answer to the responder, since it returns
// nothing itself.
void bind_deferred(CommandTable& table, std::string_view name, DeferredHandler handler) {
    auto it = table.entries_.find(name);
    if (it == table.entries_.end()) {
        table.unknown_bindings_.emplace_back(name);
        return;
    }
    // An empty function stored here leaves the command unbound, because the lookups and `unbound`
    // test the function and not whether a binding took place.
    it->second.deferred = std::move(handler);
}

} // namespace kestrova::shell
