// Command bodies of the maps: provider and links, settings and the gate, names, tile sessions and tiles, and
// the native map command; plus the maps' window jobs and their link rule for the system opener.

#include "core/window_jobs.hpp"
#include "maps/apple_map.hpp"
#include "maps/map_names.hpp"
#include "maps/map_sessions.hpp"
#include "maps/map_settings.hpp"
#include "maps/provider.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"
#include "shell/system_actions.hpp"
#include "shell/window_services.hpp"

namespace kestrova::shell {
namespace {

// Reads and changes of names share this reply: each of the five names commands answers with the
// full MapNames, so the page gets the same shape after a save or a removal as after a read.
Result<Reply> names_reply(const Result<map_names::MapNames>& names) {
    if (!names) return fail(names.error());
    return Reply{map_names::to_json(*names)};
}

// What a settings save ends in each window of the profile.
void end_window_map_work(const std::string& label) {
    // Takes nothing but a window label, because set_map_settings receives it as a callback. It
    // calls the same two forget functions that bind_maps registers as window jobs, so a save
    // clears a window the way a profile switch does.
    map_tiles::forget(label);
    apple_map::forget(label);
}

} // namespace

void bind_maps(CommandTable& t, AppContext& context) {
    using window_jobs::Occasion;
    // Only forget is given, as tiles are ended per window; cancel_all stays empty. Jobs registered
    // for the same occasion carry different numbers: at ProfileSwitch the scan has 10, the trips
    // 20, the tiles 30, the native map 40, the watcher 50 and EXIF 80.
    window_jobs::add(window_jobs::Job{.name = "map-tiles", .forget = map_tiles::forget, .cancel_all = {}}
                         .at(Occasion::WindowClosed, 30)
                         .at(Occasion::ProfileSwitch, 30)
                         .at(Occasion::FolderOpened, 10));
    window_jobs::add(window_jobs::Job{.name = "native-map", .forget = apple_map::forget, .cancel_all = {}}
                         .at(Occasion::ProfileSwitch, 40)
                         .at(Occasion::FolderOpened, 20));
    // Installs the maps' own link rule in the window services. open_map_link hands these same
    // services to the system opener.
    context.window_services.map_allowed_external_url = map_tiles::allowed_external_url;

    // A missing providerId is no argument error; it goes on as an empty optional, and
    // get_map_provider decides what that means.
    bind(t, "get_map_provider", [](Call& c) -> Result<Reply> {
        auto p = map_tiles::get_map_provider(c.opt_str("providerId"));
        if (!p) return fail(p.error());
        return Reply{map_tiles::to_json(*p)};
    });
    // The services are held by reference, so the context must outlive the command table.
    bind(t, "open_map_link", [&services = context.window_services](Call& c) -> Result<Reply> {
        // Only the action is required. The provider and both coordinates are optional and reach
        // map_link unchanged, so it has to cope with a missing coordinate.
        auto link = map_tiles::map_link(c.opt_str("providerId"), c.str("action"), c.opt_num("latitude"),
                                        c.opt_num("longitude"));
        // Whatever kept the link from being made, the page gets this one fixed text.
        if (!link) return fail(map_tiles::kMapUnavailable);
        return json_reply(system_actions::open_url(services, system_actions::workspace_of(c.app()), *link));
    });

    bind(t, "get_map_settings", [](Call& c) -> Result<Reply> {
        auto s = map_settings::get_map_settings(c.app(), c.window(), c.str("profileId"));
        if (!s) return fail(s.error());
        return Reply{map_settings::to_json(*s)};
    });
    bind(t, "set_map_settings", [](Call& c) -> Result<Reply> {
        // The token the page last held travels with the new settings. end_window_map_work goes
        // along as a callback, so this command does not need to know which windows belong to the
        // profile.
        auto s =
            map_settings::set_map_settings(c.app(), c.window(), c.str("profileId"), c.str("expectedToken"),
                                           c.value("settings"), end_window_map_work);
        if (!s) return fail(s.error());
        return Reply{map_settings::to_json(*s)};
    });

    bind(t, "get_map_names", [](Call& c) {
        return names_reply(map_names::get_map_names(c.app(), c.window(), c.str("profileId")));
    });
    bind(t, "set_place_name", [](Call& c) {
        // Each change carries the page's expectedToken, while get_map_names needs none.
        return names_reply(map_names::set_place_name(c.app(), c.window(), c.str("profileId"),
                                                     c.str("expectedToken"), c.str("name"), c.num("latitude"),
                                                     c.num("longitude"), c.num("radiusMeters")));
    });
    bind(t, "remove_place_name", [](Call& c) {
        // A removal names the place by its coordinates alone; neither name nor radius is asked
        // for.
        return names_reply(map_names::remove_place_name(c.app(), c.window(), c.str("profileId"),
                                                        c.str("expectedToken"), c.num("latitude"),
                                                        c.num("longitude")));
    });
    bind(t, "set_trip_name", [](Call& c) {
        // Trips carry a startDay on top of the place. Their removal needs it too, so that two
        // trips to one spot can be told apart.
        return names_reply(map_names::set_trip_name(
            c.app(), c.window(), c.str("profileId"), c.str("expectedToken"), c.str("name"), c.num("latitude"),
            c.num("longitude"), c.num("radiusMeters"), c.str("startDay")));
    });
    bind(t, "remove_trip_name", [](Call& c) {
        return names_reply(map_names::remove_trip_name(c.app(), c.window(), c.str("profileId"),
                                                       c.str("expectedToken"), c.num("latitude"),
                                                       c.num("longitude"), c.str("startDay")));
    });

    bind(t, "start_map_session", [](Call& c) -> Result<Reply> {
        // Here the provider is required, unlike in get_map_provider, and the access token may be
        // missing. The id answered is the sessionId that the tile and end commands take.
        auto id =
            map_tiles::start_map_session(c.app(), c.window(), c.str("providerId"), c.opt_str("accessToken"));
        if (!id) return fail(id.error());
        return Reply{Json(*id)};
    });
    bind(t, "end_map_session", [](Call& c) -> Result<Reply> {
        // Answers null whatever happened, so the page cannot learn from it whether the session
        // still existed.
        map_tiles::end_map_session(c.window(), c.str("sessionId"));
        return null_reply();
    });
    // Answers when the tile engine is done, so a waiting tile holds no runtime thread.
    bind_deferred(t, "get_map_tile", [](Call& c, Responder respond) {
        // What the tile needs is read from the call before this body returns. The callback owns
        // just the responder, not the call, so it may run after the command body has ended.
        map_tiles::get_map_tile(
            c.app(), c.window(), c.str("sessionId"), static_cast<std::uint32_t>(c.uint("z")),
            static_cast<std::uint32_t>(c.uint("x")), static_cast<std::uint32_t>(c.uint("y")),
            [respond = std::move(respond)](Result<std::string> tile) {
                // The return matters: without it a failed tile would go on to the second respond
                // and read a value that is not there. As written, one run of the callback answers
                // once.
                if (!tile) return respond(fail(tile.error()));
                respond(Reply{Json(std::move(*tile))});
            });
    });

    bind(t, "apple_map", [](Call& c) -> Result<Reply> {
        // Both branches answer with a failure. They differ in wording: argument_error means the
        // request itself was malformed and is reported against "request", otherwise the text goes
        // out as it is.
        auto answer = apple_map::apple_map(c.value("request"));
        if (answer.argument_error) return fail(c.invalid("request", answer.text));
        return fail(answer.text);
    });
}

} // namespace kestrova::shell
