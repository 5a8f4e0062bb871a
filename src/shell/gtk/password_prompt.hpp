#pragma once

// Owner authentication for the private area: a modal GTK password prompt on the GTK thread, checked
// through PAM for the user who runs the program.

#include "core/host.hpp"

#include <memory>

namespace kestrova::shell::gtk {

std::unique_ptr<OwnerAuthenticator> make_password_prompt_authenticator();

} // namespace kestrova::shell::gtk
