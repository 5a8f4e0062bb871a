/*
 * Answers the page's questions about its window, the build and the platform, and takes in its
 * timing reports on the gallery and the lightbox. The questions return JSON; the reports read
 * typed fields from the call, pass them on with the window's label and answer null. The scroll and
 * lightbox reports also need the shared context, which they hold by reference, so it must outlive
 * the command table.
 */
#include "core/window_registry.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/build_info.hpp"

namespace kestrova::shell {

void bind_shell(CommandTable& t, AppContext& context) {
    // The page sends no arguments: the window that calls decides which bootstrap data it gets.
    bind(t, "get_window_bootstrap", [](Call& c) { return json_reply(get_window_bootstrap(c.window())); });
    bind(t, "get_app_build_info", [](Call&) -> Result<Reply> { return Reply{to_json(app_build_info())}; });
    bind(t, "get_platform_capabilities",
         [](Call&) -> Result<Reply> { return Reply{to_json(platform_capabilities())}; });
    bind(t, "record_gallery_visible", [](Call& c) -> Result<Reply> {
        // The initialisers name the fields, and C++ requires them in the order of their
        // declaration, so a new field must be added at its declared place.
        record_gallery_visible(c.window(), {.files = c.uint("files"),
                                            .scanMs = c.num("scanMs"),
                                            .renderMs = c.num("renderMs"),
                                            .visibleMs = c.num("visibleMs")});
        return null_reply();
    });
    bind(t, "record_gallery_scroll", [&context](Call& c) -> Result<Reply> {
        // Each key is spelt like the field it fills. Counts are read as unsigned integers and
        // times as numbers with fractions, so a field's type decides which reader it needs.
        record_gallery_scroll(context, c.window(),
                              {.durationMs = c.num("durationMs"),
                               .frames = c.uint("frames"),
                               .frameP50Ms = c.num("frameP50Ms"),
                               .frameP95Ms = c.num("frameP95Ms"),
                               .frameMaxMs = c.num("frameMaxMs"),
                               .longFrames = c.uint("longFrames"),
                               .tiles = c.uint("tiles"),
                               .tileP50Ms = c.num("tileP50Ms"),
                               .tileP95Ms = c.num("tileP95Ms"),
                               .tileMaxMs = c.num("tileMaxMs"),
                               .tilesUnsettled = c.uint("tilesUnsettled"),
                               .viewportSettleMs = c.num("viewportSettleMs")});
        return null_reply();
    });
    bind(t, "record_lightbox_image", [&context](Call& c) -> Result<Reply> {
        // One command covers opening and moving on within the lightbox; the opened flag tells the
        // recorder which case it is.
        record_lightbox_image(context, c.window(),
                              {.opened = c.boolean("opened"),
                               .loadMs = c.num("loadMs"),
                               .shownMs = c.num("shownMs"),
                               .megapixels = c.num("megapixels")});
        return null_reply();
    });
}

} // namespace kestrova::shell
