#pragma once

// The picture import: one at a time in the process. The desktop file picker opens over the calling window,
// every picked file is copied into the library folder under a name that is still free, and nothing that
// exists there is ever replaced.

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova::photos_import {

inline constexpr const char* kNoPicker = "Picture import needs a desktop file picker.";
inline constexpr const char* kAlreadyRunning = "A picture import is already running.";
inline constexpr const char* kPickerFailed =
    "The file picker could not be opened. Close other dialogs and try again.";
inline constexpr std::size_t kMaxErrors = 10;

struct Progress {
    bool running = false;
    std::uint32_t total = 0;
    std::uint32_t imported = 0;
    std::uint32_t failed = 0;
    bool cancelled = false;
    std::vector<std::string> errors;
};
KESTROVA_JSON_RECORD(Progress, running, total, imported, failed, cancelled, errors)

struct Job {
    std::string label;
    std::mutex mutex; // guards progress
    Progress progress;
    std::atomic<bool> cancel{false};
};

struct Slot {
    std::mutex mutex;
    std::shared_ptr<Job> job; // the last job stays until the next import replaces it
};
Slot& JOB();

struct Context {
    const App* app = nullptr;
    std::filesystem::path folder; // canonical, as the library check answered it
    std::string profile_id;
    std::shared_ptr<Job> job;
};

// The job's flag, a window that is gone, or a window whose profile changed.
bool cancelled(const Context& context);

// The picker's callbacks (context is a Context*).
int receive(void* context, const char* source, const char* name, const char* error, std::size_t total);
int stop_test(void* context);

// Copies source into folder as a fresh name derived from `name`; answers the published path.
Result<std::filesystem::path> copy_resource(const std::filesystem::path& source,
                                            const std::filesystem::path& folder, const std::string& name,
                                            const std::function<bool()>& stop);
Result<void> publish_copy(const std::filesystem::path& temporary, const std::filesystem::path& final_path);

Progress progress_for(const std::string& label);
void cancel(const std::string& label);

// The command's checks and the job's registration; the import itself is `run`.
Result<std::shared_ptr<Context>> begin(const App& app, const std::string& label, const std::string& path);
Result<Progress> run(Context& context);

} // namespace kestrova::photos_import
