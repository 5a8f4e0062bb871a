/*
 * Copies pictures chosen in the platform's photo picker into a library folder, with one running
 * import for the whole process. begin checks the request, claims the shared slot and returns a
 * context; run passes that context to the picker together with the receive and stop_test
 * callbacks. Each item is copied into a temporary file and then published under a free name, and
 * its outcome is counted in the job. progress_for and cancel reach the same job through the slot
 * by window label. A successful begin must be followed by run, which clears the running flag that
 * blocks the next import.
 */
#include "duplicates/photos_import.hpp"

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/window_registry.hpp"
#include "library/access.hpp"
#include "library/path_checks.hpp"
#include "library/profiles.hpp"
#include "library/relative_path.hpp"
#include "platform/photo_picker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrova::photos_import {
namespace {

constexpr std::size_t kCopyBuffer = 1'048'576;
// Bounds the search for a free name when a folder already holds many numbered copies.
constexpr int kMaxAttempts = 100'000;

std::string os_error(int code) {
    return file_ops::os_error_text(code);
}

// Removes the temporary on every way out; after a publish it is already gone.
struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take only part of the data, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The first try keeps the suggested name; later ones number the stem, so IMG.JPG is followed by
// IMG_1.JPG and IMG_2.JPG.
std::string candidate_name(const std::string& stem, const std::string& extension, int attempt,
                           const std::string& suggested) {
    if (attempt == 0) return suggested;
    return stem + "_" + std::to_string(attempt) + "." + extension;
}

void count(Job& job, const Result<std::filesystem::path>& outcome, const Context& context) {
    std::lock_guard lock(job.mutex);
    // Success is looked at before cancellation, so a picture published just before a cancel still
    // counts as imported.
    if (outcome) {
        ++job.progress.imported;
        return;
    }
    if (cancelled(context)) return; // the item that was cut short is neither imported nor failed
    ++job.progress.failed;
    // The list of texts is capped, while the failure count above keeps rising.
    if (job.progress.errors.size() < kMaxErrors) job.progress.errors.push_back(outcome.error());
}

Result<std::filesystem::path> outcome_of(const Context& context, const char* source, const char* name,
                                         const char* error) {
    if (error) return fail(text::lossy_utf8(error));
    if (!source || !name) return fail("Photo unavailable");
    // Checked again for every item, because access may have changed since begin. A folder that now
    // resolves elsewhere is refused too.
    auto folder = path_checks::require_authorized_library_root(access::shared_manager(), context.folder);
    if (!folder) return fail(folder.error());
    if (*folder != context.folder) return fail("Import folder changed");
    const std::string_view source_text(source);
    // The path must name the file byte for byte, so invalid text is refused; the display name may
    // be repaired instead.
    if (!text::is_valid_utf8(source_text)) return fail("invalid utf-8 sequence in the picked path");
    return copy_resource(std::filesystem::path(source_text), context.folder, text::lossy_utf8(name),
                         [&] { return cancelled(context); });
}

// 0 or the error number; a path with a NUL byte cannot reach the system.
int publish_code(const std::filesystem::path& temporary, const std::filesystem::path& final_path) {
    const std::string& t = temporary.native();
    const std::string& f = final_path.native();
    // c_str() would end at the NUL and make the call act on a shorter, different path.
    if (t.find('\0') != std::string::npos || f.find('\0') != std::string::npos) return EINVAL;
    return platform::kestrova_publish_photo(t.c_str(), f.c_str());
}

} // namespace

Slot& JOB() {
    static Slot slot;
    return slot;
}

// An import also ends when its window is gone or now shows another profile, so nothing more is
// copied for a context that no longer holds.
bool cancelled(const Context& context) {
    if (context.job->cancel.load(std::memory_order_acquire)) return true;
    if (!context.app || !context.app->windows) return true;
    const auto labels = context.app->windows->labels();
    if (std::find(labels.begin(), labels.end(), context.job->label) == labels.end()) return true;
    const auto profile = window_profile(context.job->label);
    return !profile || *profile != context.profile_id;
}

int stop_test(void* context) {
    return cancelled(*static_cast<Context*>(context)) ? 1 : 0;
}

// Gives 0 to stop and 1 to go on; a failed item still gives 1, so one bad picture does not end the
// import.
int receive(void* raw, const char* source, const char* name, const char* error, std::size_t total) {
    Context& context = *static_cast<Context*>(raw);
    Job& job = *context.job;
    if (total == 0) {
        job.cancel.store(true, std::memory_order_release); // nothing picked counts as cancelled
        return 0;
    }
    {
        std::lock_guard lock(job.mutex);
        job.progress.total = static_cast<std::uint32_t>(total);
    }
    if (cancelled(context)) return 0;
    // A call with neither item nor error only announces the total.
    if (!source && !name && !error) return 1;
    count(job, outcome_of(context, source, name, error), context);
    return 1;
}

// Makes a single attempt: a taken name is an error here, whereas copy_resource moves on to the
// next number.
Result<void> publish_copy(const std::filesystem::path& temporary, const std::filesystem::path& final_path) {
    if (const int code = publish_code(temporary, final_path); code != 0) return fail(os_error(code));
    return {};
}

Result<std::filesystem::path> copy_resource(const std::filesystem::path& source,
                                            const std::filesystem::path& folder, const std::string& name,
                                            const std::function<bool()>& stop) {
    if (auto checked = relative_path::normalize(name); !checked) return fail(checked.error());
    if (name.find('/') != std::string::npos || name.starts_with(".")) return fail("Invalid photo filename");
    const std::filesystem::path as_path(name);
    const std::string stem = as_path.stem().string();
    std::string extension = as_path.extension().string();
    if (stem.empty() || !text::is_valid_utf8(stem)) return fail("Invalid photo filename");
    // extension() includes the dot. A name like "photo." leaves nothing after this and is refused
    // below.
    if (!extension.empty()) extension.erase(0, 1);
    if (extension.empty() || !text::is_valid_utf8(extension) || !platform::is_picture_extension(extension))
        return fail("Unsupported photo format");

    // Placed in the target folder itself, so publishing stays within one directory.
    const std::filesystem::path temporary = folder / (".kestrova-photo-" + ids::new_uuid_v4());
    // O_EXCL refuses a name that already exists, so no other file is ever opened or truncated
    // here.
    Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.get() < 0) return fail(os_error(errno));
    // Set up only after the open succeeded; a failed open must not lead to removing a file that is
    // not ours.
    Cleanup cleanup{temporary};

    // The user's original: never followed into a FIFO or device that would hang the read.
    auto in = file_access::open_checked(source);
    if (!in) return fail(in.error().code == EINVAL ? "Invalid photo resource" : in.error().text);

    std::vector<char> buffer(kCopyBuffer, 0);
    for (;;) {
        if (stop()) return fail("cancelled");
        const ssize_t n = ::read(in->fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) break;
        if (auto w = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)); !w)
            return fail(w.error());
    }
    // fsync before publishing: a power loss must not leave an empty file under the picture's name.
    if (::fsync(out.get()) != 0) return fail(os_error(errno));
    // Closed before publishing because close can still report a write error, and then no picture
    // may appear.
    if (const int error = out.close(); error != 0) return fail(os_error(error));

    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (stop()) return fail("cancelled");
        const std::filesystem::path final_path = folder / candidate_name(stem, extension, attempt, name);
        // The publish itself reports a taken name, which leaves no gap between checking and
        // creating. If IMG.JPG and IMG_1.JPG exist, two rounds give EEXIST and the third returns
        // IMG_2.JPG.
        const int code = publish_code(temporary, final_path);
        if (code == 0) return final_path;
        if (code != EEXIST) return fail(os_error(code));
    }
    return fail("Too many matching filenames");
}

Progress progress_for(const std::string& label) {
    // The slot is locked before the job, in the same order as in begin; reversing one of them
    // could deadlock. A finished job stays in the slot, so its last figures remain readable until
    // another import starts.
    std::lock_guard slot_lock(JOB().mutex);
    if (!JOB().job || JOB().job->label != label) return Progress{};
    std::lock_guard lock(JOB().job->mutex);
    return JOB().job->progress;
}

void cancel(const std::string& label) {
    std::lock_guard lock(JOB().mutex);
    // Only raises the flag; the copy loop and the callbacks act on it when they next ask.
    if (JOB().job && JOB().job->label == label) JOB().job->cancel.store(true, std::memory_order_seq_cst);
}

Result<std::shared_ptr<Context>> begin(const App& app, const std::string& label, const std::string& path) {
    if (!platform::kestrova_photos_available(app)) return fail(kNoPicker);
    auto folder = path_checks::require_authorized_library_root(access::shared_manager(), path);
    if (!folder) return fail(folder.error());
    auto profile = profiles::window_profile_id(app, label);
    if (!profile) return fail(profile.error());

    auto job = std::make_shared<Job>();
    job->label = label;
    // Set before the job enters the slot, so a second begin cannot slip in before run starts.
    job->progress.running = true;
    {
        std::lock_guard slot_lock(JOB().mutex);
        // A finished job is replaced, a running one refuses the newcomer. All other checks came
        // earlier, so a refused request leaves the slot as it was.
        if (JOB().job) {
            std::lock_guard lock(JOB().job->mutex);
            if (JOB().job->progress.running) return fail(kAlreadyRunning);
        }
        JOB().job = job;
    }
    auto context = std::make_shared<Context>();
    // A plain pointer: the app has to outlive the context.
    context->app = &app;
    context->folder = std::move(*folder);
    context->profile_id = std::move(*profile);
    context->job = std::move(job);
    return context;
}

Result<Progress> run(Context& context) {
    Job& job = *context.job;
    // Clears the flag on every way out, including a picker that fails to open; otherwise later
    // imports would stay refused.
    struct Finish {
        Job& job;
        ~Finish() {
            std::lock_guard lock(job.mutex);
            job.progress.running = false;
        }
    } finish{job};
    const int shown =
        platform::kestrova_import_photos(*context.app, job.label, &context, &receive, &stop_test);
    if (shown == 0) return fail(kPickerFailed);
    // Declared after `finish`, so it is released first and the destructor can take the mutex
    // again.
    std::lock_guard lock(job.mutex);
    // Needed although `finish` does the same: the returned copy is made before that destructor
    // runs.
    job.progress.running = false;
    job.progress.cancelled = job.cancel.load(std::memory_order_acquire);
    return job.progress;
}

} // namespace kestrova::photos_import
