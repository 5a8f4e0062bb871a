#pragma once

// Which files the page may load under /__file/ and from the media endpoint. Every request is checked afresh:
// the path is made canonical (links resolved) and must lie, by whole components, inside an admitted cache
// folder (the profile cache's "profiles" folder) or be admitted by the library's check (open access roots and
// folder visibility, hooks.hpp).

#include "core/result.hpp"

#include <filesystem>

namespace kestrova::shell::file_access {

// Admits a cache folder with everything below it. Fails when the folder has no canonical form.
Result<void> allow_cache_root(const std::filesystem::path& folder);
void reset_for_test();

// True when `child` equals `root` or lies below it, compared by path components (so "/a/bc" is not below
// "/a/b").
bool within(const std::filesystem::path& root, const std::filesystem::path& child);

bool admits(const std::filesystem::path& canonical);

} // namespace kestrova::shell::file_access
