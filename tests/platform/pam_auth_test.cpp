/*
 * Checks that verify_password refuses wrong passwords and an unknown user, and leaves the caller's
 * password string empty each time.
 */
#include "platform/pam_auth.hpp"

#include <gtest/gtest.h>

namespace kestrova::pam_auth {
namespace {

TEST(PamAuth, WrongPasswordsAreNeverAcceptedAndTheBufferIsWiped) {
    auto user = current_user();
    ASSERT_TRUE(user) << user.error();
    for (std::string password : {std::string("definitely-not-the-password-7f3a"), std::string()}) {
        auto r = verify_password(*user, password);
        // Either an error or a plain false counts as a refusal, so both are accepted here.
        EXPECT_TRUE(!r || !*r) << "a wrong password must not pass";
        EXPECT_TRUE(password.empty());
    }
    std::string for_nobody = "x";
    auto unknown = verify_password("no-such-user-kestrova", for_nobody);
    EXPECT_TRUE(!unknown || !*unknown);
    EXPECT_TRUE(for_nobody.empty());
}

} // namespace
} // namespace kestrova::pam_auth
