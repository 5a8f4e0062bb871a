#pragma once

// What a command's arguments name, resolved through the path checks alike by every binding that takes it.

#include "library/access.hpp"
#include "library/path_checks.hpp"
#include "shell/bridge/command.hpp"

namespace kestrova::shell {

// The library image named by the call's `basePath` and `imagePath`.
inline Result<path_checks::LibraryImage> library_image_of(const Call& c) {
    return path_checks::resolve_library_image(access::shared_manager(), c.str("basePath"),
                                              c.str("imagePath"));
}

} // namespace kestrova::shell
