// Command bodies of the image editor and the panorama preview.

#include "core/thread_pool.hpp"
#include "library/access.hpp"
#include "library/path_checks.hpp"
#include "metadata/image_editing.hpp"
#include "metadata/inspection.hpp"
#include "metadata/panorama.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bind/call_targets.hpp"
#include "shell/bridge/command.hpp"

#include <fmt/format.h>

#include <mutex>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

// Resolves the image on the calling thread, then opens and decodes it on the blocking pool.
Result<Reply> load_image_editor_preview(const Call& c) {
    auto target = library_image_of(c);
    if (!target) return fail(target.error());
    return run_blocking("Bildvorschau-Task fehlgeschlagen: ", [&]() -> Result<Reply> {
        // Opened once beneath the held root; the decoder reads only that descriptor.
        auto opened =
            path_checks::open_gallery_file(access::shared_manager(), target->root, c.str("imagePath"));
        if (!opened) return fail(opened.error());
        return json_reply(image_editing::load_editor_preview(target->image, *opened));
    });
}

// The parameters are parsed first, so a malformed request is refused before the image is looked
// up.
Result<Reply> export_edited_image(const Call& c) {
    auto parameters = image_editing::parameters_from_json(c.value("parameters"));
    if (!parameters) return fail(c.invalid("parameters", parameters.error()));
    auto target = library_image_of(c);
    if (!target) return fail(target.error());
    return run_blocking("Bildbearbeitungs-Task fehlgeschlagen: ", [&]() -> Result<Reply> {
        return json_reply(image_editing::export_edited_copy(target->root, target->image, *parameters));
    });
}

// Allows one panorama preview at a time. The first lookup only decides whether the image may be
// used at all; the file to load is resolved separately inside the blocking task.
Result<Reply> load_panorama_preview(const Call& c) {
    if (auto target = library_image_of(c); !target) return fail(target.error());
    return run_blocking("Panorama-Vorschau fehlgeschlagen: ", [&]() -> Result<Reply> {
        // The lock is tried, not waited for: a second request during a running preview gets the
        // busy error at once instead of occupying a pool thread. The gate is taken before any file
        // work and held until the load has returned.
        std::unique_lock gate(panorama::PANORAMA_PREVIEW_GATE, std::try_to_lock);
        if (!gate.owns_lock()) return fail(panorama::kBusy);
        auto source = metadata::resolve_metadata_inspection_source(access::shared_manager(),
                                                                   c.str("basePath"), c.str("imagePath"));
        if (!source) return fail(source.error());
        // Opened beneath the root that the source lookup returned, not the one from the first
        // check, so that file and descriptor come from the same lookup.
        auto opened =
            path_checks::open_gallery_file(access::shared_manager(), source->root, c.str("imagePath"));
        if (!opened) return fail(opened.error());
        return json_reply(panorama::load(source->file, *opened));
    });
}

} // namespace

// The context is not needed here: these commands register no jobs or hooks and reach folder access
// through the shared manager.
void bind_image_editing(CommandTable& t, AppContext&) {
    bind(t, "get_image_editor_capabilities",
         [](Call&) -> Result<Reply> { return Reply{image_editing::editor_capabilities()}; });
    bind(t, "load_image_editor_preview", [](Call& c) { return load_image_editor_preview(c); });
    bind(t, "export_edited_image", [](Call& c) { return export_edited_image(c); });
    bind(t, "load_panorama_preview", [](Call& c) { return load_panorama_preview(c); });
}

} // namespace kestrova::shell
