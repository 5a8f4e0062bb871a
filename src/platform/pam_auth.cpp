/*
 * Asks PAM whether a password is right and keeps three outcomes apart: accepted, refused, and PAM
 * unable to answer. verify_password hands PAM a callback and a pointer to the caller's password;
 * PAM then calls converse for its prompts while pam_authenticate runs. The password must therefore
 * stay intact until PAM is done, and is wiped only after that.
 */
#include "platform/pam_auth.hpp"

#include <fmt/format.h>
#include <security/pam_appl.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kestrova::pam_auth {
namespace {

// Borrows the caller's string; it must outlive the PAM handle that carries this pointer.
struct Conversation {
    const std::string* password = nullptr;
};

// Answers the password to every hidden prompt; shown prompts get an empty answer, messages none.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* conv = static_cast<Conversation*>(data);
    // Zeroed memory matters: entries skipped below keep a null resp, which PAM reads as no answer.
    // It must come from the malloc family, because PAM releases it with free.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
        const char* answer = style == PAM_PROMPT_ECHO_OFF ? conv->password->c_str() : "";
        replies[i].resp = ::strdup(answer); // PAM frees (and the modules wipe) the copies
        if (!replies[i].resp) {
            // PAM takes over the replies only on success, so the password copies made so far are
            // wiped and freed here.
            for (int k = 0; k < i; ++k)
                if (replies[k].resp) {
                    ::explicit_bzero(replies[k].resp, std::strlen(replies[k].resp));
                    std::free(replies[k].resp);
                }
            std::free(replies);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

} // namespace

void wipe(std::string& secret) {
    // Clearing alone would only reset the length and leave the characters in memory, so the
    // overwrite comes first.
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

std::string service_name() {
    std::error_code ec;
    // With an error code passed in, a failed lookup counts as false and selects "login" instead of
    // throwing.
    return std::filesystem::exists("/etc/pam.d/kestrova", ec) ? "kestrova" : "login";
}

Result<std::string> current_user() {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry gives return value 0 and a null result, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return fail("Benutzer konnte nicht ermittelt werden");
    return std::string(found->pw_name);
}

Result<bool> verify_password(const std::string& user, std::string& password) {
    Conversation data{.password = &password};
    const struct pam_conv conv = {&converse, &data};
    pam_handle_t* handle = nullptr;
    const std::string service = service_name();
    int rc = ::pam_start(service.c_str(), user.c_str(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
        wipe(password);
        return fail(fmt::format("PAM nicht verfügbar: {}", ::pam_strerror(handle, rc)));
    }
    rc = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // A correct password is not enough: an expired or locked account is refused here.
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // These codes mean that no verdict was reached and become an error; others, such as
    // PAM_AUTH_ERR, become false.
    const bool unavailable = rc == PAM_ABORT || rc == PAM_SYSTEM_ERR || rc == PAM_BUF_ERR ||
                             rc == PAM_CONV_ERR || rc == PAM_AUTHINFO_UNAVAIL;
    // Copied before pam_end, as the text is asked for through the handle.
    const std::string reason = unavailable ? ::pam_strerror(handle, rc) : "";
    ::pam_end(handle, rc);
    wipe(password);
    if (unavailable) return fail(fmt::format("PAM nicht verfügbar: {}", reason));
    return rc == PAM_SUCCESS;
}

} // namespace kestrova::pam_auth
