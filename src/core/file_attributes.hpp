#pragma once

// The permission bits and "user." extended attributes of a file, read while it is open and given to a file
// made later, when the original may no longer be open: a replace keeps who may read the file.

#include "core/result.hpp"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrova::file_attributes {

struct Kept {
    mode_t mode = 0;
    std::vector<std::pair<std::string, std::string>> user_xattrs; // name, value
};

// Whether an extended-attribute call failed only because the file system has none.
bool unsupported(int error);

// Reads them from `fd`, whose mode an fstat has just answered; a file system without extended attributes
// gives none.
Result<Kept> read(int fd, mode_t mode);

// Gives them to `to_fd`; a file system there without extended attributes keeps only the mode.
Result<void> apply(const Kept& kept, int to_fd);

} // namespace kestrova::file_attributes
