/*
 * Passes one command table and one context to each subsystem's bind function in a fixed order,
 * shell first, so that they all register on the same two objects before start-up goes on.
 */
#include "shell/bind/bind_all.hpp"

namespace kestrova::shell {

// Each subsystem adds one line here for its bind_<area>.cpp.
void bind_all(CommandTable& table, AppContext& context) {
    bind_shell(table, context);
    bind_ai(table, context);
    bind_duplicates(table, context);
    bind_import(table, context);
    bind_library(table, context);
    bind_maps(table, context);
    bind_menu(table, context);
    bind_metadata(table, context);
    bind_image_editing(table, context);
    bind_scan(table, context);
    bind_scene3d(table, context);
    bind_texts(table, context);
    bind_thumbnails(table, context);
    bind_windows(table, context);
}

} // namespace kestrova::shell
