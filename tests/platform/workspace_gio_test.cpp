/*
 * Checks GioWorkspace against an application id that is not installed, which must surface as the
 * companion-missing error, and checks how the system version text is built.
 */
#include "platform/workspace_gio.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(GioWorkspace, UnknownApplicationsAndSystemVersion) {
    platform::GioWorkspace ws;
    EXPECT_FALSE(ws.application_for_id("no-such-application-kestrova-test.desktop"));
    EXPECT_FALSE(ws.application_for_id(""));
    auto r = platform::workspace::open_with_bundle_identifier(ws, "/etc/hostname",
                                                              "no-such-application-kestrova-test.desktop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), platform::workspace::kCompanionMissing);
    EXPECT_NE(ws.system_version().find("Linux"), std::string::npos);
}

TEST(GioWorkspace, SystemVersionFromOsRelease) {
    test::TempDir dir;
    // The quotes around PRETTY_NAME are dropped and "; Linux " follows the name. Without the file,
    // plain "Linux" takes the name's place.
    auto file = dir.write("os-release", "NAME=\"X\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_TRUE(platform::linux_system_version(file).starts_with("Debian GNU/Linux 12 (bookworm); Linux "));
    EXPECT_TRUE(platform::linux_system_version(dir / "missing").starts_with("Linux; Linux "));
}

} // namespace
} // namespace kestrova
