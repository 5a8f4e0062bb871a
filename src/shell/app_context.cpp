#include "shell/app_context.hpp"

#include <fmt/format.h>

#include <regex>

namespace kestrova::shell {

bool is_semantic_version(std::string_view text) {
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
    };
    context.main_window = WindowSpec{.label = "main",
                                     .title = fmt::format("Kestrova V{} – DoveRizoriv mit KI", version),
                                     .width = 1400,
                                     .height = 900,
                                     .min_width = 1000,
                                     .min_height = 700,
                                     .position = std::nullopt};
    return context;
}

AppPaths app_paths(const std::filesystem::path& config_base, const std::filesystem::path& cache_base) {
    return {.config_dir = config_base, .cache_dir = cache_base, .log_dir = cache_base / "logs"};
}

} // namespace kestrova::shell
