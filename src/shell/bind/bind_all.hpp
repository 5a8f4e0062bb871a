#pragma once

#include "shell/bridge/command_table.hpp"

namespace kestrova::shell {

// Binds every subsystem's bodies and installs their hooks; called once before start-up's setup step.
void bind_all(CommandTable& table);

void bind_shell(CommandTable& table);
void bind_ai(CommandTable& table);
void bind_library(CommandTable& table);
void bind_maps(CommandTable& table);
void bind_menu(CommandTable& table);
void bind_metadata(CommandTable& table);
void bind_image_editing(CommandTable& table);
void bind_scan(CommandTable& table);
void bind_scene3d(CommandTable& table);
void bind_texts(CommandTable& table);
void bind_thumbnails(CommandTable& table);
void bind_windows(CommandTable& table);

} // namespace kestrova::shell
