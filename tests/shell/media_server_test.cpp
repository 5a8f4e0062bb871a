/*
 * Starts the media server, asks it for files over HTTP with a client, and checks status, headers
 * and body. A file is served when its folder was admitted beforehand and the request path begins
 * with the server's token. The admitted folders outlive the test, so they are reset at both ends.
 */
#include "fixtures/temp_dir.hpp"
#include "shell/bridge/media_server.hpp"
#include "shell/bridge/routes.hpp"
#include "shell/bridge/served_files.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

namespace kestrova::shell {
namespace {

TEST(MediaServerTest, ServesAdmittedFilesWithRangesBehindItsToken) {
    served_files::reset_for_test();
    test::TempDir dir;
    // 1003 bytes in total, with END at offsets 1000 to 1002, which the range request below asks
    // for.
    auto video = dir.write("profiles/clip.mp4", std::string(1000, 'v') + "END");
    // Has the same file name but lies outside the admitted folder, so only its location can get it
    // refused.
    auto secret = dir.write("other/clip.mp4", "no");
    ASSERT_TRUE(served_files::allow_cache_root(dir / "profiles"));

    AppContext context;
    MediaServer server{context};
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.base().starts_with(server.origin() + "/"));
    // The client already knows the origin, so only the path part of the base is kept.
    const std::string token_path = server.base().substr(server.origin().size());

    httplib::Client client(server.origin());
    auto ranged = client.Get(token_path + routes::percent_encode(video.string()), {{"Range", "bytes=1000-"}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, "END");
    EXPECT_EQ(ranged->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 1000-1002/1003");

    auto head = client.Head(token_path + routes::percent_encode(video.string()));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "1003");

    struct Case {
        std::string path;
        int status;
    };
    // In turn: a folder that was not admitted, a foreign token and no token.
    const Case refused[] = {
        {token_path + routes::percent_encode(secret.string()), 403},
        {"/0123456789abcdef0123456789abcdef/" + routes::percent_encode(video.string()), 403},
        {routes::percent_encode(video.string()), 403},
    };
    for (const Case& c : refused) {
        auto r = client.Get(c.path);
        // A refusal must be a proper HTTP answer and not a dropped connection.
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
    }
    auto post = client.Post(token_path + routes::percent_encode(video.string()), "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_NE(post->status, 200);
    served_files::reset_for_test();
}

} // namespace
} // namespace kestrova::shell
