#include "library/directory_scan.hpp"

#include "core/console_log.hpp"
#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/processors.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"
#include "library/exif_indexing.hpp"
#include "library/file_kinds.hpp"
#include "library/record_file.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace fs = std::filesystem;

namespace {

std::uint64_t seconds_of(const statx_timestamp& t) {
    return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec);
}
std::uint64_t millis_of(const statx_timestamp& t) {
    if (t.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

struct CheckContext {
    const directory_scan::Job& job;
    const ScanServices& services;
    std::uint64_t revision;

    Result<void> check() const {
        if (auto ok = job.check(); !ok) return ok;
        if (services.revision() != revision) return fail(std::string(kVisibilityChanged));
        return {};
    }
};

// A spare-thread slot taken for a branch, given back however the branch ends (a throw included).
struct SlotReturn {
    std::atomic<int>& slots;
    ~SlotReturn() { slots.fetch_add(1); }
};

// A branch running on the walk's pool. Waited for when dropped, as a future of std::async would be: on an
// early return the branch still writes into its parent's members.
struct Branch {
    std::future<Result<FolderNode>> answer;
    Branch() = default;
    Branch(Branch&&) = default;
    Branch& operator=(Branch&&) = default;
    ~Branch() {
        if (answer.valid()) answer.wait();
    }
};

using Identity = std::pair<std::uint64_t, std::uint64_t>; // (device, inode)
using Descent = std::set<Identity>;                       // of the folders on the way

Identity identity(const struct statx& st) {
    return {std::uint64_t{st.stx_dev_major} << 32 | st.stx_dev_minor, st.stx_ino};
}

// The little of an entry's statx the walk keeps: the whole record is 256 bytes, moved and sorted per entry.
struct Taken {
    std::string name;
    bool is_dir = false;
    std::uint32_t mask = 0;
    statx_timestamp mtime{}, btime{};
    Identity id;
    fs::path path;
    std::optional<GalleryNameKind> kind; // files only
};

// The listed files of a subtree, in walk order, with their full paths beside them.
struct Listing {
    FolderFiles files;
    std::vector<fs::path> paths;
    std::uint64_t count = 0;

    void append(Listing&& other) {
        std::move(other.files.begin(), other.files.end(), std::back_inserter(files));
        std::move(other.paths.begin(), other.paths.end(), std::back_inserter(paths));
        count += other.count;
    }
};

// A folder's entries read straight into the walking thread's own buffer. A directory stream allocates
// 32 KiB per folder, and with a few files per folder that allocation and the faults of its fresh pages cost
// more than the listing itself.
class EntryReader {
public:
    static constexpr std::size_t kBufferSize = 32 * 1024;

    EntryReader(int fd, std::vector<char>& buffer) : fd_(fd), buffer_(buffer) {
        if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
    }

    // The next entry, or null at the end of the folder or on a read error (the listing ends there).
    const dirent64* next() {
        if (at_ >= filled_) {
            const ssize_t n = ::getdents64(fd_, buffer_.data(), buffer_.size());
            if (n <= 0) return nullptr;
            filled_ = static_cast<std::size_t>(n);
            at_ = 0;
        }
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at_);
        at_ += entry->d_reclen;
        return entry;
    }

private:
    int fd_;
    std::vector<char>& buffer_;
    std::size_t filled_ = 0, at_ = 0;
};

struct Walk {
    const fs::path& root;
    // Every folder is opened beneath this descriptor by its path from the root: a folder swapped for a link
    // out of the root after it was listed fails to open instead of leading the walk outside.
    const file_access::Root& held;
    const CheckContext& ctx;
    // Subtrees are walked on a few extra threads while they last: the walk is bound by per-file metadata
    // calls, which the kernel serves in parallel. The answer's order does not depend on it. The threads are
    // kept for the whole walk (one per slot, so a branch given a slot always finds one idle): a thread
    // started per branch began each with an empty allocator cache and a fresh listing buffer.
    std::atomic<int> spare_threads;
    ThreadPool* branches = nullptr;

    void say_not_utf8(const fs::path& p) {
        console_log::err().warn("Name ist kein gültiges UTF-8 und wird übersprungen: {}",
                                text::lossy_utf8(p.native()));
    }

    // key_prefix: the folder's record-key prefix ("a/b/"), absent when a folder name on the way breaks the
    // relative path protocol (its files cannot be named, the folder stays in the tree).
    // rel: the folder's path below the root ("" for the root itself).
    Result<FolderNode> folder(const fs::path& dir, const fs::path& rel, const std::string& tree_path,
                              const Identity& dir_id, const std::optional<std::string>& key_prefix,
                              Descent& descent, Listing& out, std::vector<char>& buffer) {
        if (auto ok = ctx.check(); !ok) return fail(ok.error());
        FolderNode node;
        node.name = folder_display_name(dir).value_or("Root");
        node.path = tree_path.empty() ? "/" : tree_path;

        std::vector<Taken> subfolders, listed;
        // Each entry's path is made from this text in one go; `dir / name` copied the folder's path and its
        // list of components per entry.
        std::string dir_text = dir.native();
        if (dir_text.empty() || dir_text.back() != '/') dir_text.push_back('/');
        // Unnamed: the walk knows the folder's path, and naming it costs a readlink per folder.
        auto opened =
            file_access::open_beneath(held, rel, {.expect = file_access::Expect::Folder, .named = false});
        // Closed before the subfolders are walked: open folders stay bounded by the walk's threads, not its
        // depth.
        if (const Fd listing_dir = opened ? std::move(opened->fd) : Fd(); listing_dir) {
            const int fd = listing_dir.get();
            EntryReader reader(fd, buffer);
            while (const dirent64* entry = reader.next()) {
                if (auto ok = ctx.check(); !ok) return fail(ok.error());
                std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                if (file_ops::remove_if_stale_temporary(fd, entry->d_name)) continue;
                // The name alone rules out most entries the listing already typed, before any stat or path:
                // a folder the walk never enters, a file of no gallery kind. Only for names in UTF-8, whose
                // refusal is logged further down.
                const bool utf8 = text::is_valid_utf8(name);
                std::optional<GalleryNameKind> kind;
                if (utf8 && entry->d_type == DT_DIR && !is_scannable_directory(fs::path(name))) continue;
                if (utf8 && entry->d_type != DT_DIR) {
                    kind = name[0] == '.' ? std::nullopt : gallery_kind(fs::path(name));
                    if (!kind && entry->d_type == DT_REG) continue;
                }
                struct statx st;
                // Links are followed: the target's type and times count.
                if (::statx(fd, entry->d_name, AT_STATX_SYNC_AS_STAT,
                            STATX_TYPE | STATX_MTIME | STATX_BTIME | STATX_INO, &st) != 0)
                    continue;
                const bool is_dir = S_ISDIR(st.stx_mode);
                if (!is_dir && !S_ISREG(st.stx_mode)) continue;
                // A link or untyped entry now known to be a file: its name already ruled it out, so the
                // link check below need not open it.
                if (!is_dir && utf8 && entry->d_type != DT_DIR && !kind) continue;
                fs::path path(dir_text + name);
                if (!ctx.services.visible(path, is_dir)) continue;
                if (!utf8) {
                    say_not_utf8(path);
                    continue;
                }
                if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                    // A link must not lead the walk out of the library folder: it counts only when what it
                    // names opens beneath the root.
                    const auto expect = is_dir ? file_access::Expect::Folder : file_access::Expect::File;
                    if (!file_access::open_beneath(held, rel / name, {.expect = expect, .named = false}))
                        continue;
                }
                Taken t{.name = std::move(name),
                        .is_dir = is_dir,
                        .mask = st.stx_mask,
                        .mtime = st.stx_mtime,
                        .btime = st.stx_btime,
                        .id = identity(st),
                        .path = std::move(path),
                        .kind = {}};
                if (is_dir) {
                    // A folder the listing typed as one had its name judged above.
                    if (entry->d_type != DT_DIR && !is_scannable_directory(fs::path(t.name))) continue;
                    subfolders.push_back(std::move(t));
                    continue;
                }
                if (t.name[0] == '.') continue;
                if (entry->d_type == DT_DIR)
                    kind = gallery_kind(fs::path(t.name)); // no folder any more since listed
                if (!kind) continue;
                if (kind->extension == "obj" &&
                    !(ctx.services.is_wavefront_obj && ctx.services.is_wavefront_obj(t.path)))
                    continue;
                t.kind = std::move(kind);
                listed.push_back(std::move(t));
            }
        }
        const auto by_name = [](const Taken& a, const Taken& b) { return a.name < b.name; };
        std::stable_sort(subfolders.begin(), subfolders.end(), by_name);
        std::stable_sort(listed.begin(), listed.end(), by_name);

        descent.insert(dir_id);
        struct Child {
            std::optional<Result<FolderNode>> done;
            Listing listing;
            Descent descent;
            // Last, so that on an early return it is destroyed first: its destructor waits for the branch,
            // which still writes into the members above.
            std::optional<Branch> running;
        };
        std::vector<Child> children(subfolders.size());
        for (std::size_t i = 0; i < subfolders.size(); ++i) {
            const Taken& sub = subfolders[i];
            if (auto ok = ctx.check(); !ok) return fail(ok.error());
            if (descent.contains(sub.id)) continue; // a link back to a folder on the way down
            const std::string child_path =
                (tree_path.empty() || tree_path == "/" ? "/" : tree_path + "/") + sub.name;
            std::optional<std::string> child_prefix;
            if (key_prefix && relative_path::validate_segment(sub.name))
                child_prefix = *key_prefix + sub.name + "/";
            Child& c = children[i];
            if (branches && spare_threads.fetch_sub(1) > 0) {
                c.descent = descent;
                auto task = std::make_shared<std::packaged_task<Result<FolderNode>()>>(
                    [this, &sub, &c, &rel, child_path, child_prefix] {
                        const SlotReturn give_back{spare_threads};
                        // One per pool thread: a thread walks one branch at a time, its inline subfolders
                        // after each other.
                        thread_local std::vector<char> own_buffer;
                        return folder(sub.path, rel / sub.name, child_path, sub.id, child_prefix, c.descent,
                                      c.listing, own_buffer);
                    });
                c.running.emplace().answer = task->get_future();
                branches->post([task] { (*task)(); });
                continue;
            }
            if (branches) spare_threads.fetch_add(1);
            c.done = folder(sub.path, rel / sub.name, child_path, sub.id, child_prefix, descent, c.listing,
                            buffer);
            if (!*c.done) break;
        }
        std::optional<std::string> error;
        for (Child& c : children) {
            if (c.running)
                c.done = c.running->answer.get(); // every started branch is joined before answering
            if (!c.done) continue;
            if (!*c.done) {
                if (!error) error = c.done->error();
                continue;
            }
            node.children.push_back(std::move(**c.done));
            out.append(std::move(c.listing));
        }
        if (error) return fail(*error);
        descent.erase(dir_id);

        std::vector<ImageFile> here;
        here.reserve(listed.size());
        for (Taken& t : listed) {
            if (auto ok = ctx.check(); !ok) return fail(ok.error());
            // Segment by segment, as serialising the whole relative path would: names hold no separators.
            if (!key_prefix || !relative_path::validate_segment(t.name)) continue;
            ImageFile& f = here.emplace_back();
            f.path = *key_prefix + t.name;
            f.modifiedAt = (t.mask & STATX_MTIME) ? millis_of(t.mtime) : 0;
            f.fileCreatedAt = (t.mask & STATX_BTIME)   ? seconds_of(t.btime)
                              : (t.mask & STATX_MTIME) ? seconds_of(t.mtime)
                                                       : 0;
            f.createdAt = f.fileCreatedAt;
            f.fileKind = t.kind->kind;
            f.fileExtension = t.kind->extension ? std::move(*t.kind->extension) : t.name;
            f.name = std::move(t.name);
            out.paths.push_back(std::move(t.path));
        }
        out.count += here.size();
        if (!here.empty()) out.files.emplace_back(node.path, std::move(here));
        return node;
    }
};

bool awaiting_index(const ImageFile& f, const CacheEntry* record) {
    if (f.fileKind != GalleryFileKind::Image) return false;
    return !record || !record->taken_at || !record->geo_indexed || !record->exif_indexed_modified_at ||
           *record->exif_indexed_modified_at != f.modifiedAt;
}

void merge(ImageFile& f, const CacheEntry& r) {
    f.tags = r.tags;
    f.description = r.description;
    f.text = r.text;
    f.marketing = r.marketing ? std::optional<Json>(to_json(*r.marketing)) : std::nullopt;
    f.analysisDraft = r.analysisDraft;
    f.rating = r.rating.value_or(0);
    static_cast<CaptureData&>(f) = r;
    if (r.taken_at && *r.taken_at != 0) f.createdAt = *r.taken_at;
}

} // namespace

std::optional<std::string> folder_display_name(const fs::path& path) {
    const fs::path last = path.filename().empty() ? path.parent_path().filename() : path.filename();
    const std::string& name = last.native();
    if (name.empty() || name == "/" || !text::is_valid_utf8(name)) return std::nullopt;
    if (name == "com~apple~CloudDocs") return "iCloud Drive";
    return name;
}

bool is_scannable_directory(const fs::path& path) {
    const std::string name = path.filename().native();
    if (!name.empty() && name[0] == '.' && text::is_valid_utf8(name)) return false;
    if (auto ext = lowercase_extension(path)) {
        constexpr std::string_view kPackages[] = {"app",    "pkg",  "key",  "pages",   "bundle",
                                                  "plugin", "kext", "rtfd", "numbers", "framework"};
        if (std::find(std::begin(kPackages), std::end(kPackages), *ext) != std::end(kPackages)) return false;
    }
    if (name.size() >= 5) {
        std::string head = name.substr(0, 5);
        for (char& c : head)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (head == "_vti_") return false;
    }
    return true;
}

Result<GalleryData> scan_directory_work(const std::string& label, const ScanServices& services,
                                        const std::string& path_text, const directory_scan::Job& job) {
    const std::uint64_t revision = services.revision();
    const auto start = std::chrono::steady_clock::now();
    const CheckContext ctx{job, services, revision};
    if (auto ok = ctx.check(); !ok) return fail(ok.error());
    auto root = services.authorize_root(path_text);
    if (!root) return fail(root.error());
    if (auto ok = ctx.check(); !ok) return fail(ok.error());

    const auto walk_start = std::chrono::steady_clock::now();
    // Held from here on; a root whose name was swapped for a link since it was authorised opens as another
    // folder and is refused.
    auto held = file_access::Root::open(*root);
    if (!held)
        return fail(fmt::format("Bibliotheksordner konnte nicht aufgelöst werden: {}", held.error().text));
    if ((*held)->path() != *root)
        return fail(fmt::format("Bibliotheksordner konnte nicht aufgelöst werden: {}",
                                file_ops::os_error_text(EXDEV)));
    struct statx root_st {};
    if (::statx((*held)->fd(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO, &root_st) !=
        0)
        root_st = {};
    const Identity root_id = identity(root_st);
    const unsigned spare = std::clamp(available_processors() / 2, 1u, 4u) - 1;
    Walk walk{*root, **held, ctx, static_cast<int>(spare)};
    std::optional<ThreadPool> pool;
    try {
        if (spare > 0) pool.emplace("kv-scan", spare);
    } catch (const std::system_error&) {
        // no threads to be had: the walk goes on this one alone
    }
    if (pool) walk.branches = &*pool;
    Descent descent;
    Listing listing;
    std::vector<char> buffer;
    auto tree = walk.folder(*root, fs::path(), "", root_id, std::string(), descent, listing, buffer);
    if (!tree) return fail(tree.error());
    const std::uint64_t scan_ms = ms_since(walk_start);

    const auto cache_start = std::chrono::steady_clock::now();
    const CacheMap records = load_cache(*root);
    const std::uint64_t cache_ms = ms_since(cache_start);
    if (auto ok = ctx.check(); !ok) return fail(ok.error());

    const auto pending_start = std::chrono::steady_clock::now();
    exif_indexing::Pending pending{path_text, {}};
    // Each file's record, looked up once here and merged from below.
    std::vector<const CacheEntry*> found(listing.count, nullptr);
    std::size_t index = 0;
    for (const auto& [folder, files] : listing.files) {
        for (const ImageFile& f : files) {
            if (auto ok = ctx.check(); !ok) return fail(ok.error());
            const std::size_t at = index++;
            if (auto it = records.find(f.path); it != records.end()) found[at] = &it->second;
            // The walk's own path of the file is the root joined with its key; nothing reads it after this.
            if (!awaiting_index(f, found[at])) continue;
            pending.images.push_back({f.path, std::move(listing.paths[at]), f.modifiedAt});
        }
    }
    const std::uint64_t exif_pending = pending.images.size();
    exif_indexing::remember(label, std::move(pending));
    const std::uint64_t pending_ms = ms_since(pending_start);

    const auto apply_start = std::chrono::steady_clock::now();
    index = 0;
    for (auto& [folder, files] : listing.files) {
        for (ImageFile& f : files) {
            if (auto ok = ctx.check(); !ok) return fail(ok.error());
            if (const CacheEntry* record = found[index++]) merge(f, *record);
        }
    }
    const std::uint64_t apply_ms = ms_since(apply_start);
    console_log::out().info(
        "[perf] scan_directory: files={} scan={}ms cache={}ms exif_pending={} pending={}ms "
        "face_cache=0ms apply_cache={}ms total={}ms",
        listing.count, scan_ms, cache_ms, exif_pending, pending_ms, apply_ms, ms_since(start));

    if (auto ok = ctx.check(); !ok) return fail(ok.error());
    if (services.revision() != revision) return fail(std::string(kVisibilityChanged));
    // Access may have been given up while the walk ran.
    if (auto again = services.authorize_root(path_text); !again) return fail(again.error());
    if (auto ok = ctx.check(); !ok) return fail(ok.error());
    return GalleryData{std::move(*tree), std::move(listing.files), exif_pending};
}

} // namespace kestrova
