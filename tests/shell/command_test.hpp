#pragma once

// A test fixture that runs commands through the real dispatcher and waits for their answer.

#include "core/host.hpp"
#include "core/json.hpp"
#include "library/access.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <variant>

namespace kestrova::test {

class CommandTest : public ::testing::Test {
protected:
    Result<shell::Reply> call(std::string command, Json args = Json::object(), std::string window = "main") {
        std::promise<Result<shell::Reply>> done;
        auto answer = done.get_future();
        dispatcher.dispatch_or_reject({std::move(command), std::move(window), std::move(args)},
                                      [&done](Result<shell::Reply> r) { done.set_value(std::move(r)); });
        return answer.get();
    }

    // "error: {text}", "bytes: {bytes}" or the compact JSON answer.
    std::string text(std::string command, Json args = Json::object(), std::string window = "main") {
        auto r = call(std::move(command), std::move(args), std::move(window));
        if (!r) return "error: " + r.error();
        if (auto* bytes = std::get_if<shell::Bytes>(&*r))
            return "bytes: " + std::string(bytes->begin(), bytes->end());
        if (auto* written = std::get_if<shell::JsonText>(&*r))
            return json::compact(Json::parse(written->text));
        return json::compact(std::get<Json>(*r));
    }

    // Opens a folder in the shared access manager as the user's pick would; answers its canonical path.
    static std::filesystem::path open_library_root(const std::filesystem::path& folder) {
        auto root = std::filesystem::canonical(folder);
        access::remember_picked_folder(root);
        auto bookmark = access::create_bookmark(root);
        if (!bookmark) {
            ADD_FAILURE() << bookmark.error();
        } else {
            EXPECT_TRUE(access::shared_manager().activate(*bookmark));
        }
        return root;
    }

    App app;
    shell::CommandTable table;
    shell::AppContext context;
    shell::Dispatcher dispatcher{table, app, context};
};

} // namespace kestrova::test
