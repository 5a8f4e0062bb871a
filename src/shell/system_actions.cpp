/*
 * Checks links and file paths before they reach the desktop workspace. Links go through open_url,
 * which takes legal pages and mapped external addresses as they are and holds everything else to
 * the strict feedback form. File actions go through authorised_file and use the path it resolved,
 * not the caller's text. The workspace comes from the application state, with the null workspace
 * as the fallback.
 */
#include "shell/system_actions.hpp"

#include "core/thread_pool.hpp"

#include <fmt/format.h>

#include <exception>

namespace kestrova::system_actions {
namespace {

// The unreserved characters of RFC 3986, spelled out as ASCII ranges so that the locale cannot
// widen the set as it could with isalnum.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Returns -1 for anything but a hex digit; callers must test for that before they combine two
// digits.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Compares the whole text, so an added slash, query or fragment makes it a different address.
bool is_legal_page(std::string_view url) {
    return url == kLegalSupport || url == kLegalPrivacy || url == kLegalUsage;
}

// Accepts the prefix, a subject, "&body=" and a body, in that order, both parts non-empty and
// percent-encoded. After the prefix, "Hi&body=A%0AB" passes. "Hi&cc=x&body=A" fails because the
// subject becomes "Hi&cc=x" and a bare "&" is not allowed there, which keeps further parameters
// out.
Result<void> check_feedback_link(std::string_view url) {
    if (!url.starts_with(kFeedbackLinkPrefix)) return fail(std::string(kLinkNotAllowed));
    auto rest = url.substr(kFeedbackLinkPrefix.size());
    constexpr std::string_view kBody = "&body=";
    auto split = rest.find(kBody);
    if (split == std::string_view::npos) return fail(std::string(kFeedbackLinkInvalid));
    auto subject = rest.substr(0, split);
    auto body = rest.substr(split + kBody.size());
    // A second "&body=" would fail the encoding check below as well; testing it here reports it as
    // a malformed link rather than as bad characters.
    if (subject.empty() || body.empty() || body.find(kBody) != std::string_view::npos)
        return fail(std::string(kFeedbackLinkInvalid));
    // The encoding check must come first, since the control check skips broken escapes. Encoded
    // line breaks are accepted in the body but not in the subject.
    if (!is_percent_encoded_component(subject) || !is_percent_encoded_component(body) ||
        contains_forbidden_encoded_control(subject, false) || contains_forbidden_encoded_control(body, true))
        return fail(std::string(kFeedbackLinkBadChars));
    return {};
}

// Both path checks, in the order the library defines: the root first, then the file under it.
Result<std::filesystem::path> authorised_file(const shell::WindowServices& services,
                                              const std::string& base_path, const std::string& file_path) {
    // The second check receives the root returned by the first, not base_path, so the file is
    // resolved against the folder that was authorised.
    auto root = services.require_authorized_library_root(base_path);
    if (!root) return fail(root.error());
    return services.resolve_gallery_file_under_root(*root, file_path);
}

} // namespace

platform::Workspace& workspace_of(const App& app) {
    return app.workspace ? *app.workspace : platform::null_workspace();
}

// Steps one place for a plain character and three for an escape. "a%20b" moves through 0, 1, 4 and
// 5 and passes; "%4" fails because two digits must follow the percent sign. Empty text is refused,
// as are raw spaces and non-ASCII bytes.
bool is_percent_encoded_component(std::string_view text) {
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (unreserved(c)) {
            ++i;
            continue;
        }
        if (c == '%' && i + 2 < text.size() && hex_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
            hex_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

// Decodes each escape and looks for values below 0x20 or equal to 0x7F. "%0A" gives 0 * 16 + 10 =
// 10, which is forbidden unless allow_line_breaks is set; "%09" is forbidden either way. Broken
// escapes are skipped, so this does not replace is_percent_encoded_component.
bool contains_forbidden_encoded_control(std::string_view text, bool allow_line_breaks) {
    if (text.size() < 3) return false;
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%') continue;
        int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
        int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
        if (hi < 0 || lo < 0) continue;
        int value = hi * 16 + lo;
        if (allow_line_breaks && (value == 0x0A || value == 0x0D)) continue;
        if (value < 0x20 || value == 0x7F) return true;
    }
    return false;
}

// Legal pages and mapped addresses are opened before the length limit applies. For the rest the
// limit comes before parsing, so an overlong link is reported as too long whatever its form.
Result<void> open_url(const shell::WindowServices& services, platform::Workspace& ws, std::string_view url) {
    if (is_legal_page(url) || services.map_allowed_external_url(url))
        return platform::workspace::open_url(ws, url);
    if (url.size() > kLinkLengthLimit) return fail(std::string(kLinkTooLong));
    if (auto checked = check_feedback_link(url); !checked) return checked;
    return platform::workspace::open_url(ws, url);
}

// Both bodies are already percent-encoded and must stay so, because the finished link passes
// through the same checks as one from outside: a raw space or "&" in a template would make the
// action fail. Adjacent literals are joined, so an escape split across two source lines stays
// whole. Only the exact text "de" selects German; "de-DE" gets English.
Result<void> open_support_email(const shell::WindowServices& services, platform::Workspace& ws,
                                std::string_view language) {
    constexpr std::string_view kGerman = "Bitte%20beschreibe%20kurz%20das%20Problem.%0A%0AKestrova-Version%"
                                         "3A%20%0ABetriebssystem%3A%20%0ASchritte%20zum%"
                                         "20Nachvollziehen%3A%20";
    constexpr std::string_view kEnglish = "Please%20describe%20the%20problem%20briefly.%0A%0AKestrova%"
                                          "20version%3A%20%0AOperating%20system%3A%20%0ASteps%"
                                          "20to%20reproduce%3A%20";
    auto link = fmt::format("{}Kestrova%20Support&body={}", kFeedbackLinkPrefix,
                            language == "de" ? kGerman : kEnglish);
    return open_url(services, ws, link);
}

// The caller names a kind and never supplies an address; an unknown kind fails before the
// workspace is used.
Result<void> open_kestrova_legal_link(const shell::WindowServices& services, const App& app,
                                      std::string_view kind) {
    std::string_view page;
    if (kind == "support")
        page = kLegalSupport;
    else if (kind == "privacy")
        page = kLegalPrivacy;
    else if (kind == "usage")
        page = kLegalUsage;
    else
        return fail(std::string(kLegalKindNotAllowed));
    return open_url(services, workspace_of(app), page);
}

Result<void> open_kestrova_support_email(const shell::WindowServices& services, const App& app,
                                         std::string_view language) {
    return open_support_email(services, workspace_of(app), language);
}

Result<void> show_in_finder(const shell::WindowServices& services, const App& app,
                            const std::string& base_path, const std::string& file_path) {
    auto file = authorised_file(services, base_path, file_path);
    if (!file) return fail(file.error());
    return platform::workspace::reveal(workspace_of(app), file->native());
}

Result<void> open_file_default(const shell::WindowServices& services, const App& app,
                               const std::string& base_path, const std::string& file_path) {
    auto file = authorised_file(services, base_path, file_path);
    if (!file) return fail(file.error());
    auto& ws = workspace_of(app);
    // The action runs on the blocking pool and its own Result is passed on. An exception that
    // comes out of run is turned into an error here, so it does not reach the caller.
    try {
        return blocking_pool().run(
            [&ws, path = file->native()] { return platform::workspace::open(ws, path); });
    } catch (const std::exception& e) {
        return fail(fmt::format("Die native Dateiaktion wurde unerwartet beendet: {}", e.what()));
    } catch (...) {
        return fail("Die native Dateiaktion wurde unerwartet beendet: unbekannter Fehler");
    }
}

// Has three outcomes: true once the file was handed to the chosen application, false when the user
// chose none, and an error otherwise. With GtkWorkspace the call blocks until the dialog is
// answered, and on the GTK thread it fails instead of waiting.
Result<bool> open_file_with_application_dialog(const shell::WindowServices& services, const App& app,
                                               const std::string& window, const std::string& base_path,
                                               const std::string& file_path,
                                               const std::string& dialog_title) {
    auto file = authorised_file(services, base_path, file_path);
    if (!file) return fail(file.error());
    auto& ws = workspace_of(app);
    auto chosen = ws.choose_application(window, *file, dialog_title);
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return false;
    // The first star unwraps the Result and the second the optional, both tested above, leaving
    // the application id.
    auto opened = platform::workspace::open_with_application(ws, file->native(), **chosen);
    if (!opened) return fail(opened.error());
    return true;
}

} // namespace kestrova::system_actions
