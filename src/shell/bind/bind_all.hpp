#pragma once

#include "shell/app_context.hpp"
#include "shell/bridge/command_table.hpp"

namespace kestrova::shell {

// Binds every subsystem's bodies and registers its jobs, start-up step and probes with the context; called
// once before start-up's setup step.
void bind_all(CommandTable& table, AppContext& context);

void bind_shell(CommandTable& table, AppContext& context);
void bind_ai(CommandTable& table, AppContext& context);
void bind_duplicates(CommandTable& table, AppContext& context);
void bind_import(CommandTable& table, AppContext& context);
void bind_library(CommandTable& table, AppContext& context);
void bind_maps(CommandTable& table, AppContext& context);
void bind_menu(CommandTable& table, AppContext& context);
void bind_metadata(CommandTable& table, AppContext& context);
void bind_image_editing(CommandTable& table, AppContext& context);
void bind_scan(CommandTable& table, AppContext& context);
void bind_scene3d(CommandTable& table, AppContext& context);
void bind_texts(CommandTable& table, AppContext& context);
void bind_thumbnails(CommandTable& table, AppContext& context);
void bind_windows(CommandTable& table, AppContext& context);

} // namespace kestrova::shell
