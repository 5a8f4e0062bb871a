#include "platform/inotify.hpp"

#include "core/fd.hpp"
#include "core/file_access.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace kestrova::platform::inotify {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string watch_error_text(int err) {
    if (err == ENOSPC)
        return fmt::format(
            "Zu viele Ordner für die Überwachung: die inotify-Grenze (fs.inotify.max_user_watches) "
            "ist erreicht ({})",
            std::strerror(err));
    return std::strerror(err);
}

struct WriteTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    bool operator==(const WriteTime&) const = default;
};

// By its name in an opened folder: the full name could lead through a folder swapped since (the root's own
// name included) to another file. A link in its place counts by its target, as the gallery's times do.
std::optional<WriteTime> write_time_at(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, 0) != 0) return std::nullopt;
    return WriteTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

} // namespace

struct RecursiveWatch::State {
    Handler handler;
    Options options;
    Fd inotify_fd;
    Fd stop_fd;
    fs::path root;
    std::shared_ptr<const file_access::Root> held_root; // every walk's first folder is opened beneath it

    mutable std::mutex mutex; // guards the maps below (the thread and watch_count)
    std::unordered_map<int, fs::path> paths_by_wd;
    std::map<fs::path, int> wd_by_path;
    std::set<std::pair<dev_t, ino_t>> watched_dirs;
    std::unordered_map<std::string, WriteTime> write_times;
    std::unordered_map<int, std::pair<dev_t, ino_t>> identity_by_wd;
    std::jthread thread;

    ~State() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_fd.get(), &one, sizeof one);
            thread.join();
        }
    }

    bool tracked(const fs::path& file) const {
        return options.track_write_time && options.track_write_time(file);
    }

    // A file an event names: its folder opened beneath the held root first.
    std::optional<WriteTime> write_time_of(const fs::path& file) const {
        const Fd folder = open_folder(file.parent_path(), nullptr);
        if (!folder) return std::nullopt;
        return write_time_at(folder.get(), file.filename().c_str());
    }

    void remember_write_time(const fs::path& file, int folder = -1) {
        if (!tracked(file)) return;
        const auto t = folder >= 0 ? write_time_at(folder, file.filename().c_str()) : write_time_of(file);
        if (t) write_times[file.native()] = *t;
    }

    // Adds watches for dir and every folder below it; the first failure is answered, the walk goes on.
    // Entries met below a folder that has just appeared are collected: they may have been made before
    // its watch existed, and would otherwise never be reported.
    std::optional<std::string> add_tree(const fs::path& dir, std::vector<fs::path>* found = nullptr) {
        std::optional<std::string> first_error;
        // Folders below the first are opened beneath their parent's descriptor and watched through the
        // opened folder, so a folder swapped for a link between the listing and the watch is not followed.
        // Only folders with entries still pending keep their stream, which bounds the descriptors by depth.
        struct Pending {
            fs::path path;
            std::shared_ptr<DirStream> parent;
        };
        std::vector<Pending> pending;
        pending.push_back({dir, nullptr});
        while (!pending.empty()) {
            Pending current = std::move(pending.back());
            pending.pop_back();
            Fd fd = open_folder(current.path, current.parent.get());
            if (!fd) {
                // Gone, no folder, a link, or a way out of the root: nothing to watch there.
                if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EXDEV && !first_error)
                    first_error = watch_error_text(errno);
                continue;
            }
            current.parent.reset();
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            // A directory reached twice (bind mounts) is watched once, which also ends any loop.
            if (!watched_dirs.insert({st.st_dev, st.st_ino}).second) continue;
            if (options.max_watches && paths_by_wd.size() >= options.max_watches) {
                watched_dirs.erase({st.st_dev, st.st_ino});
                if (!first_error) first_error = watch_error_text(ENOSPC);
                continue;
            }
            // The descriptor's own link (followed, so the mask has no IN_DONT_FOLLOW) leads to the opened
            // folder whatever its name now holds.
            const std::string opened = fmt::format("/proc/self/fd/{}", fd.get());
            const int wd = ::inotify_add_watch(inotify_fd.get(), opened.c_str(), kMask);
            if (wd < 0) {
                watched_dirs.erase({st.st_dev, st.st_ino});
                if (errno != ENOENT && errno != ENOTDIR && !first_error)
                    first_error = watch_error_text(errno);
                continue;
            }
            paths_by_wd[wd] = current.path;
            wd_by_path[current.path] = wd;
            identity_by_wd[wd] = {st.st_dev, st.st_ino};
            auto listing = std::make_shared<DirStream>(std::move(fd));
            if (!*listing) continue;
            const int list_fd = ::dirfd(listing->get());
            while (dirent* entry = ::readdir(listing->get())) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                fs::path child = current.path / entry->d_name;
                if (found) found->push_back(child);
                bool is_dir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat cst {};
                    is_dir = ::fstatat(list_fd, entry->d_name, &cst, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(cst.st_mode);
                }
                if (is_dir) {
                    if (!options.descend || options.descend(name))
                        pending.push_back({std::move(child), listing});
                } else {
                    remember_write_time(child, list_fd);
                }
            }
        }
        return first_error;
    }

    // A folder to list: by its last name beneath the parent's stream, or the walk's first folder (the root,
    // or one that has just appeared) beneath the held root, so a link put anywhere on its way cannot lead
    // out. A link in the folder's own place is never followed.
    Fd open_folder(const fs::path& path, const DirStream* parent) const {
        if (parent)
            return Fd(::openat(::dirfd(parent->get()), path.filename().c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const auto rest = file_access::remainder(root, path);
        if (!rest) {
            errno = EXDEV;
            return Fd();
        }
        auto opened = file_access::open_beneath(
            *held_root, *rest,
            {.expect = file_access::Expect::Folder, .follow_last_link = false, .named = false});
        if (!opened) {
            errno = opened.error().code;
            return Fd();
        }
        return std::move(opened->fd);
    }

    void remove_tree(const fs::path& dir) {
        for (auto it = wd_by_path.lower_bound(dir); it != wd_by_path.end();) {
            const fs::path& p = it->first;
            const auto rel = p.lexically_relative(dir);
            if (rel.empty() || *rel.begin() == "..") break;
            ::inotify_rm_watch(inotify_fd.get(), it->second);
            forget_wd(it->second, false);
            it = wd_by_path.erase(it);
        }
    }

    void forget_wd(int wd, bool erase_path) {
        auto it = paths_by_wd.find(wd);
        if (it == paths_by_wd.end()) return;
        if (erase_path) {
            auto p = wd_by_path.find(it->second);
            if (p != wd_by_path.end() && p->second == wd) wd_by_path.erase(p);
        }
        if (auto id = identity_by_wd.find(wd); id != identity_by_wd.end()) {
            watched_dirs.erase(id->second);
            identity_by_wd.erase(id);
        }
        paths_by_wd.erase(it);
    }

    void emit(EventKind kind, fs::path path) {
        handler(Report{Event{kind, {std::move(path)}}, std::nullopt});
    }
    void emit_error(std::string text) { handler(Report{std::nullopt, std::move(text)}); }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            emit(EventKind::Other, root);
            return;
        }
        std::unique_lock lock(mutex);
        if (ev.mask & IN_IGNORED) {
            forget_wd(ev.wd, true);
            return;
        }
        auto watched = paths_by_wd.find(ev.wd);
        if (watched == paths_by_wd.end()) return;
        const fs::path dir = watched->second;
        const bool has_name = ev.len > 0 && ev.name[0] != '\0';
        const fs::path path = has_name ? dir / ev.name : dir;
        const bool is_dir = ev.mask & IN_ISDIR;
        std::optional<std::string> error;
        std::vector<fs::path> found;
        EventKind kind;
        if (ev.mask & IN_CREATE) {
            kind = EventKind::Create;
            if (is_dir && (!options.descend || options.descend(ev.name)))
                error = add_tree(path, &found);
            else if (!is_dir)
                remember_write_time(path);
        } else if (ev.mask & IN_DELETE) {
            kind = EventKind::Remove;
            write_times.erase(path.native());
        } else if (ev.mask & IN_MODIFY) {
            kind = EventKind::ModifyData;
            if (!is_dir) remember_write_time(path);
        } else if (ev.mask & IN_ATTRIB) {
            kind = EventKind::ModifyOtherMetadata;
            if (!is_dir && has_name && tracked(path)) {
                const auto now = write_time_of(path);
                auto known = write_times.find(path.native());
                if (!now || known == write_times.end() || !(known->second == *now))
                    kind = EventKind::ModifyWriteTime;
                if (now) write_times[path.native()] = *now;
            }
        } else if (ev.mask & IN_MOVED_FROM) {
            kind = EventKind::Rename;
            if (is_dir) remove_tree(path);
            write_times.erase(path.native());
        } else if (ev.mask & IN_MOVED_TO) {
            kind = EventKind::Rename;
            if (is_dir && (!options.descend || options.descend(ev.name)))
                error = add_tree(path);
            else if (!is_dir)
                remember_write_time(path);
        } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (dir != root) return; // a subfolder's own removal was reported by its parent already
            kind = EventKind::Remove;
        } else {
            return;
        }
        lock.unlock();
        emit(kind, path);
        for (auto& inner : found)
            emit(EventKind::Create, std::move(inner));
        if (error) emit_error(*error);
    }

    void run(std::stop_token) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                emit_error(std::strerror(errno));
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(inotify_fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                emit_error(std::strerror(errno));
                return;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                try {
                    handle(*ev);
                } catch (const std::exception& e) {
                    emit_error(e.what());
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
};

RecursiveWatch::RecursiveWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecursiveWatch::~RecursiveWatch() = default;

Result<std::unique_ptr<RecursiveWatch>> RecursiveWatch::create(Handler handler, Options options) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->options = std::move(options);
    state->inotify_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!state->inotify_fd) return fail(std::strerror(errno));
    state->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->stop_fd) return fail(std::strerror(errno));
    return std::unique_ptr<RecursiveWatch>(new RecursiveWatch(std::move(state)));
}

Result<void> RecursiveWatch::watch(const fs::path& root) {
    State& s = *state_;
    if (s.thread.joinable()) return fail("already watching");
    {
        std::lock_guard lock(s.mutex);
        // The root by its name once (not following a link in its place); everything below goes beneath it.
        Fd held(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!held || ::fstat(held.get(), &st) != 0) {
            const int err = errno;
            return fail(err == ENOENT || err == ENOTDIR || err == ELOOP ? std::strerror(ENOENT)
                                                                        : watch_error_text(err));
        }
        s.held_root = std::make_shared<const file_access::Root>(std::move(held), root, st);
        s.root = root;
        // Too many folders must not mean silently watching part of the tree.
        if (auto error = s.add_tree(root)) return fail(*error);
        if (s.paths_by_wd.empty()) return fail(std::strerror(ENOENT));
    }
    s.thread = std::jthread([&s](std::stop_token token) { s.run(token); });
    return {};
}

std::size_t RecursiveWatch::watch_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->paths_by_wd.size();
}

} // namespace kestrova::platform::inotify
