/*
 * Builds the shell's fixed start values from a checked version and answers questions through the
 * hooks that subsystems have put into the context. A hook is tested before it is called, because
 * calling an empty std::function throws. Each wrapper therefore has a set answer for a missing
 * hook: success for a set-up step, a refusal for the opener, false for a probe.
 */
#include "shell/app_context.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <regex>

namespace kestrova::shell {

bool is_semantic_version(std::string_view text) {
    // Compiled once, on the first call. regex_match must cover the whole text, so "6.0.3" and
    // "1.2.3-rc.1+5" pass, while "1.2" and "01.2.3" fail.
    static const std::regex pattern(
        R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)");
    return std::regex_match(text.begin(), text.end(), pattern);
}

Result<AppContext> build_app_context(std::string version) {
    if (!is_semantic_version(version)) return fail(fmt::format("invalid application version `{}`", version));
    AppContext context{
        .product_name = "Kestrova",
        .version = version,
        .identifier = "org.kestrova.Kestrova",
        .description = "Kestrova – intelligente Bildverwaltung mit lokaler KI",
        .main_window = {},
        .setup_steps = {},
        .restore_main_window = {},
        .library_file_opener = {},
        .state_probes = {},
        .job_probes = {},
        .scan_checks = {},
        .analysis_running = nullptr,
        .window_services = {},
    };
    // The version was copied into the context above, not moved, because the title needs it again.
    context.main_window = WindowSpec{.label = "main",
                                     .title = fmt::format("Kestrova V{} – DoveRizoriv mit KI", version),
                                     .width = 1400,
                                     .height = 900,
                                     .min_width = 1000,
                                     .min_height = 700,
                                     .position = std::nullopt};
    return context;
}

Result<void> AppContext::run_setup_step(SetupStep step, const App& app) const {
    const auto& fn = setup_steps[static_cast<std::size_t>(step)];
    if (!fn) return {};
    return fn(app);
}

file_access::Opened<file_access::OpenedFile>
AppContext::open_library_file(const std::filesystem::path& path) const {
    if (!library_file_opener) return std::unexpected(file_access::OpenError{EACCES, "forbidden"});
    return library_file_opener(path);
}

// Opens the path and drops the result, so the same opener decides here as in open_library_file();
// a failed open of whatever cause counts as not admitted.
bool AppContext::library_file_admitted(const std::filesystem::path& path) const {
    return open_library_file(path).has_value();
}

bool AppContext::state_available(SharedState state) const {
    const auto& fn = state_probes[static_cast<std::size_t>(state)];
    return fn && fn();
}

bool AppContext::job_running(BackgroundJob job, const std::string& label) const {
    const auto& fn = job_probes[static_cast<std::size_t>(job)];
    return fn && fn(label);
}

AppPaths app_paths(const std::filesystem::path& config_base, const std::filesystem::path& cache_base) {
    return {.config_dir = config_base, .cache_dir = cache_base, .log_dir = cache_base / "logs"};
}

} // namespace kestrova::shell
