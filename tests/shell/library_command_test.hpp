#pragma once

// A command fixture with one library folder opened as the user's pick would: the real command table, fresh
// hooks and folder visibility, config and cache folders of its own.

#include "command_test.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "shell/bind/bind_all.hpp"

#include <filesystem>

namespace kestrova::test {

class LibraryCommandTest : public CommandTest {
protected:
    void SetUp() override {
        folder_visibility::reset_for_test();
        access::forget_picks_for_test();
        app.paths.config_dir = tmp / "config";
        app.paths.cache_dir = tmp / "cache";
        shell::bind_all(table, context);
        std::filesystem::create_directories(tmp / "lib");
        root = open_library_root(tmp / "lib");
    }
    void TearDown() override {
        access::shared_manager().release(root);
        folder_visibility::reset_for_test();
    }

    TempDir tmp;
    std::filesystem::path root; // the library folder, canonical
};

} // namespace kestrova::test
