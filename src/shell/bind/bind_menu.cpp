// Command body of the application menu: its texts follow the page's language.

#include "shell/app_menu.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"

namespace kestrova::shell {

void bind_menu(CommandTable& t, AppContext&) {
    bind(t, "set_menu_language", [](Call& c) -> Result<Reply> {
        app_menu::set_menu_language(c.str("language"));
        return null_reply();
    });
}

} // namespace kestrova::shell
