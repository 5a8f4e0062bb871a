/*
 * Runs the start-up sequence in a fixed order. Logging comes first so that the later steps can
 * report through the default logger, and the profiles folder must exist before it is admitted for
 * serving. Errors from logging, the folder, its admission and the two subsystem steps end the
 * sequence; the sweep of temporaries and the main window check cannot.
 */
#include "shell/startup.hpp"

#include "core/file_ops.hpp"
#include "shell/bridge/served_files.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>

namespace kestrova::shell {
namespace {

// Folder errors arrive through ec, while the spdlog sinks throw when the log file cannot be
// opened; both become a failed Result. The file sink appends, so the lines of earlier runs stay.
Result<void> build_logging(const App& app) {
    std::error_code ec;
    std::filesystem::create_directories(app.paths.log_dir, ec);
    if (ec) return fail(fmt::format("{}: {}", app.paths.log_dir.string(), ec.message()));
    try {
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            (app.paths.log_dir / "kestrova.log").string());
        auto logger = std::make_shared<spdlog::logger>("kestrova", spdlog::sinks_init_list{console, file});
        logger->set_level(spdlog::level::info);
        // Flushing from info upwards equals the logger's own level, so each line it writes is
        // flushed at once and is not left in the buffer by a crash.
        logger->flush_on(spdlog::level::info);
        spdlog::set_default_logger(logger);
    } catch (const spdlog::spdlog_ex& e) {
        return fail(e.what());
    }
    return {};
}

} // namespace

namespace {

// Documents of the config and cache folders are written through temporary siblings; a kill before the rename
// leaves one behind. The profiles' own folders hold their record documents, one level down.
void remove_stale_temporaries(const App& app) {
    // These two calls take the config and cache folders themselves; the loop below takes the
    // direct subfolders of the config folder and of "profiles".
    std::size_t removed = file_ops::remove_stale_temporaries(app.paths.config_dir);
    removed += file_ops::remove_stale_temporaries(app.paths.cache_dir);
    for (const auto& base : {app.paths.config_dir, app.paths.cache_dir / "profiles"}) {
        std::error_code ec;
        // A missing or unreadable folder sets ec and ends its loop quietly. An entry whose status
        // cannot be read is only skipped, because increment overwrites ec. Symlinks are left out
        // since is_directory follows them and the sweep could leave these folders.
        for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                removed += file_ops::remove_stale_temporaries(it->path());
    }
    if (removed > 0) spdlog::info("{} verwaiste temporäre Dateien entfernt", removed);
}

} // namespace

Result<void> setup_step(const App& app, const AppContext& context) {
    if (auto r = build_logging(app); !r) return r;

    const auto profiles = app.paths.cache_dir / "profiles";
    std::error_code ec;
    // Permission bits 0777 before the process's umask; an existing folder is fine.
    std::filesystem::create_directories(profiles, ec);
    if (ec) return fail(fmt::format("{}: {}", profiles.string(), ec.message()));
    // Catches a path that exists but is no folder. A failed status query also returns false and is
    // reported with the same text.
    if (!std::filesystem::is_directory(profiles, ec))
        return fail(fmt::format("{}: {}", profiles.string(),
                                std::make_error_code(std::errc::not_a_directory).message()));
    if (auto r = served_files::allow_cache_root(profiles); !r) return r;
    remove_stale_temporaries(app);

    if (auto r = context.run_setup_step(SetupStep::FolderVisibility, app); !r) return r;
    if (auto r = context.run_setup_step(SetupStep::PreviewCache, app); !r) return r;

    // The check is optional and its failure only logs a warning, so a bad saved frame cannot stop
    // start-up. A true value means the frame was reset.
    if (context.restore_main_window) {
        auto reset = context.restore_main_window(app);
        if (!reset)
            spdlog::warn("Fensterzustand konnte nicht geprüft werden: {}", reset.error());
        else if (*reset)
            spdlog::warn(
                "Ungültiger gespeicherter Hauptfensterzustand wurde auf die konfigurierte Startgröße "
                "zurückgesetzt");
    }
    return {};
}

std::string setup_failure_message(const std::string& error) {
    return fmt::format("Kestrova konnte nicht starten: die Einrichtung ist fehlgeschlagen: {}", error);
}

} // namespace kestrova::shell
