#pragma once

// The fixed configuration the shell starts with: product, version, the main window record every further
// window copies. Built once at start-up, read-only afterwards.

#include "core/host.hpp"
#include "core/result.hpp"

#include <string>

namespace kestrova::shell {

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier; // the single-instance application id
    std::string description;
    WindowSpec main_window;
};

// Fails when the version is not a semantic version.
Result<AppContext> build_app_context(std::string version = "6.0.3");

bool is_semantic_version(std::string_view text);

// The config, cache and log folders below the desktop's base folders.
AppPaths app_paths(const std::filesystem::path& config_base, const std::filesystem::path& cache_base);

} // namespace kestrova::shell
