#pragma once

// Verifies the login password of the user who runs the program through PAM, as screen lockers do.

#include "core/result.hpp"

#include <string>

namespace kestrova::pam_auth {

// The PAM service: "kestrova" when the system has a stack of that name, else "login".
std::string service_name();

// The name of the user who runs the process.
Result<std::string> current_user();

// true: the password is the user's; false: refused. An error: PAM could not be asked.
// The password buffer is wiped before returning, whatever the outcome; it is never logged.
Result<bool> verify_password(const std::string& user, std::string& password);

// Overwrites a secret in a way the compiler may not drop.
void wipe(std::string& secret);

} // namespace kestrova::pam_auth
