// Command bodies of the picture import through the desktop file picker.

#include "core/thread_pool.hpp"
#include "duplicates/photos_import.hpp"
#include "platform/photo_picker.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"

#include <fmt/format.h>

namespace kestrova::shell {
namespace {

Result<Reply> import_apple_photos(Call& c) {
    auto context = photos_import::begin(c.app(), c.window(), c.str("path"));
    if (!context) return fail(context.error());
    // The picker waits for the user: a blocking-pool thread holds the import, never the runtime's.
    auto done = run_blocking("", [&] { return photos_import::run(**context); });
    if (!done) return fail(done.error());
    return Reply{to_json(*done)};
}

} // namespace

void bind_import(CommandTable& table, AppContext&) {
    bind(table, "import_apple_photos", [](Call& c) { return import_apple_photos(c); });
    bind(table, "apple_photos_progress",
         [](Call& c) -> Result<Reply> { return Reply{to_json(photos_import::progress_for(c.window()))}; });
    bind(table, "apple_photos_available",
         [](Call& c) -> Result<Reply> { return Reply{Json(platform::kestrova_photos_available(c.app()))}; });
    bind(table, "cancel_apple_photos_import", [](Call& c) -> Result<Reply> {
        photos_import::cancel(c.window());
        return null_reply();
    });
}

} // namespace kestrova::shell
