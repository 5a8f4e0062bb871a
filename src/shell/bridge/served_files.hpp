#pragma once

// Which files the page may load under /__file/ and from the media endpoint. Every request is opened afresh
// through the one file-access primitive: beneath an admitted cache folder's held descriptor (the profile
// cache's "profiles" folder), or by the library's opener registered with the application context (open
// access roots and folder visibility). The answer is streamed from that descriptor only.

#include "core/file_access.hpp"
#include "core/result.hpp"
#include "shell/app_context.hpp"

#include <filesystem>

namespace kestrova::shell::served_files {

// Admits a cache folder with everything below it, held open from now on. Fails when it cannot be opened.
Result<void> allow_cache_root(const std::filesystem::path& folder);
void reset_for_test();

// Opens a requested absolute path: a cache file beneath its folder, else through the library's opener.
// EACCES when nothing admits it; ENOENT when it does not exist.
file_access::Opened<file_access::OpenedFile> open(const AppContext& context,
                                                  const std::filesystem::path& requested);

} // namespace kestrova::shell::served_files
