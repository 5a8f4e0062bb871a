#include "platform/inotify.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace kestrova::platform::inotify {
namespace {

namespace fs = std::filesystem;

// What a watch reports, kept for the test to look through from its own thread.
class Recorder {
public:
    Handler handler() {
        return [this](const Report& r) {
            std::lock_guard lock(m_);
            if (r.event) events_.push_back(*r.event);
        };
    }
    // The first kept event that matches.
    std::optional<Event> find(const std::function<bool(const Event&)>& match) {
        std::lock_guard lock(m_);
        for (const Event& e : events_)
            if (match(e)) return e;
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(m_);
        events_.clear();
    }

private:
    std::mutex m_;
    std::vector<Event> events_;
};

// While the handler is stalled the kernel queue fills up; its overflow must come through as one event.
TEST(Inotify, QueueOverflowIsReportedAsAnEvent) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 16384;
    limit_file >> limit;
    if (limit > 200000) GTEST_SKIP() << "queue limit too large to overflow quickly";

    test::TempDir dir;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> overflowed{false};
    auto watch = RecursiveWatch::create([&](const Report& r) {
        released.wait();
        if (r.event && r.event->kind == EventKind::Other) overflowed = true;
    });
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*watch)->watch(dir.path()));
    // The watch thread may already hold one read buffer of events (64 KiB) when it stalls.
    for (long i = 0; i < limit + 4096; ++i)
        std::ofstream(dir / ("f" + std::to_string(i)));
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!overflowed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(overflowed);
}

TEST(Inotify, WatchesEveryFolderOnceAndDropsRemovedOnes) {
    test::TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / ".hidden/x");
    Recorder recorded;
    auto watch = RecursiveWatch::create(
        recorded.handler(), Options{.descend = [](std::string_view name) { return name[0] != '.'; }});
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*watch)->watch(dir.path()));
    EXPECT_EQ((*watch)->watch_count(), 3u); // root, a, a/b; the hidden folder is not entered
    fs::remove_all(dir / "a");
    const auto removal_seen = [&] {
        return recorded
            .find([&](const Event& e) {
                return e.kind == EventKind::Remove && e.paths == std::vector<fs::path>{dir / "a"};
            })
            .has_value();
    };
    // The watch count and the handler's event arrive on the watcher's thread one after the other.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (((*watch)->watch_count() != 1 || !removal_seen()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ((*watch)->watch_count(), 1u);
    EXPECT_TRUE(removal_seen());

    auto again = (*watch)->watch(dir.path());
    EXPECT_FALSE(again);
}

// Folders are watched through their opened descriptors: events keep their names, and a link to a folder
// outside is neither entered nor watched.
TEST(Inotify, WatchesOpenedFoldersAndNeverFollowsLinks) {
    test::TempDir dir;
    fs::create_directories(dir / "lib/real");
    fs::create_directories(dir / "outside/o");
    fs::create_directory_symlink(dir / "outside", dir / "lib/link");
    Recorder recorded;
    auto watch = RecursiveWatch::create(recorded.handler());
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*watch)->watch(dir / "lib"));
    EXPECT_EQ((*watch)->watch_count(), 2u); // lib, lib/real
    std::ofstream(dir / "outside/o/away.jpg") << "x";
    std::ofstream(dir / "lib/real/new.jpg") << "x";
    const auto seen = [&](const fs::path& p) {
        return recorded
            .find(
                [&](const Event& e) { return std::find(e.paths.begin(), e.paths.end(), p) != e.paths.end(); })
            .has_value();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seen(dir / "lib/real/new.jpg") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(seen(dir / "lib/real/new.jpg"));
    EXPECT_FALSE(seen(dir / "lib/link/o/away.jpg"));
    EXPECT_FALSE(seen(dir / "outside/o/away.jpg"));
}

// Write times are read through the watched folders, not by full name: after the root's name was moved away
// and replaced by a link to a folder outside, a chmod of a watched file must not be compared with the time
// of the file that name now reaches.
TEST(Inotify, WriteTimesAreReadInTheWatchedFolderNotByName) {
    test::TempDir dir;
    const auto write_at = [](const fs::path& file, std::int64_t seconds) {
        std::ofstream(file) << "x";
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "outside");
    write_at(dir / "lib/a.jpg", 1'000'000);
    write_at(dir / "outside/a.jpg", 2'000'000);
    Recorder recorded;
    auto watch = RecursiveWatch::create(recorded.handler(),
                                        Options{.track_write_time = [](const fs::path&) { return true; }});
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*watch)->watch(dir / "lib"));
    fs::rename(dir / "lib", dir / "moved");
    fs::create_directory_symlink(dir / "outside", dir / "lib");
    const auto next_change = [&](const std::function<void()>& change) -> std::optional<EventKind> {
        recorded.clear();
        change();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto found = recorded.find(
                    [&](const Event& e) { return e.paths == std::vector<fs::path>{dir / "lib/a.jpg"}; }))
                return found->kind;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    };
    EXPECT_EQ(next_change([&] {
                  fs::permissions(dir / "moved/a.jpg", fs::perms::owner_read | fs::perms::owner_write);
              }),
              EventKind::ModifyOtherMetadata);
    EXPECT_EQ(next_change([&] {
                  const timespec times[2] = {{3'000'000, 0}, {3'000'000, 0}}; // both, for IN_ATTRIB
                  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "moved/a.jpg").c_str(), times, 0), 0);
              }),
              EventKind::ModifyWriteTime);
}

// A folder that appears is opened beneath the watched root, never by its full name: when its parent is
// replaced by a link to outside before the new folder's event is handled, the walk must not follow it.
TEST(Inotify, NewFolderBehindAReplacedParentIsNotFollowedOutOfTheRoot) {
    test::TempDir dir;
    fs::create_directories(dir / "lib/a");
    fs::create_directories(dir / "outside/new");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex m;
    std::vector<Event> events;
    auto watch = RecursiveWatch::create([&](const Report& r) {
        if (r.event && r.event->paths == std::vector<fs::path>{dir / "lib/gate"}) released.wait();
        std::lock_guard lock(m);
        if (r.event) events.push_back(*r.event);
    });
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*watch)->watch(dir / "lib"));
    EXPECT_EQ((*watch)->watch_count(), 2u); // lib, lib/a
    const auto seen = [&](const fs::path& p) {
        std::lock_guard lock(m);
        return std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return std::find(e.paths.begin(), e.paths.end(), p) != e.paths.end();
        });
    };
    const auto wait_for = [&](const fs::path& p) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!seen(p) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return seen(p);
    };
    // The handler stalls on the gate's event, so lib/a/new's event is handled after the swap.
    std::ofstream(dir / "lib/gate") << "x";
    fs::create_directory(dir / "lib/a/new");
    fs::remove(dir / "lib/a/new");
    fs::remove(dir / "lib/a");
    fs::create_directory_symlink(dir / "outside", dir / "lib/a");
    release.set_value();
    ASSERT_TRUE(wait_for(dir / "lib/a"));
    EXPECT_TRUE(seen(dir / "lib/a/new"));
    EXPECT_EQ((*watch)->watch_count(), 1u); // lib only
    std::ofstream(dir / "outside/new/away.jpg") << "x";
    std::ofstream(dir / "lib/after.jpg") << "x";
    ASSERT_TRUE(wait_for(dir / "lib/after.jpg"));
    EXPECT_FALSE(seen(dir / "lib/a/new/away.jpg"));
}

} // namespace
} // namespace kestrova::platform::inotify
