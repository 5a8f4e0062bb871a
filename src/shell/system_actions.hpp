/*
 * Declares the link constants, the German refusal texts and the functions that open links, mail
 * and library files. They come in two layers: open_url and open_support_email take a
 * platform::Workspace directly, while the command bodies take the App, from which workspace_of
 * yields a Workspace. Each opening function also receives the WindowServices and reports failure
 * through its Result; the two text checks return plain bools.
 */
#pragma once

// The narrow door to the desktop: library files opened, revealed or opened with a chosen application after
// the path checks, and external links opened only when an allow rule admits them.

#include "core/host.hpp"
#include "core/result.hpp"
#include "platform/workspace.hpp"
#include "shell/window_services.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::system_actions {

// The same address is spelled out again inside kFeedbackLinkPrefix, so a change here has to be
// made there too.
inline constexpr std::string_view kSupportAddress = "support@kestrova.app";
// Ends right after the subject key, so whatever follows the prefix in a link is subject text, up
// to an "&" that would start another mail field.
inline constexpr std::string_view kFeedbackLinkPrefix = "mailto:support@kestrova.app?subject=";
inline constexpr std::string_view kLegalSupport = "https://www.kestrova.app/kestrova/support.html";
inline constexpr std::string_view kLegalPrivacy = "https://www.kestrova.app/kestrova/datenschutz.html";
inline constexpr std::string_view kLegalUsage = "https://www.kestrova.app/kestrova/hinweise.html";
// 48 * 1024, held as std::size_t so that it compares with string_view::size() without a sign
// conversion.
inline constexpr std::size_t kLinkLengthLimit = 49'152;

inline constexpr std::string_view kLinkTooLong = "Der externe Link ist zu lang.";
inline constexpr std::string_view kLinkNotAllowed = "Dieser externe Link ist nicht freigegeben.";
inline constexpr std::string_view kFeedbackLinkInvalid = "Der Feedback-Link ist ungültig.";
inline constexpr std::string_view kFeedbackLinkBadChars = "Der Feedback-Link enthält unzulässige Zeichen.";
inline constexpr std::string_view kLegalKindNotAllowed = "Dieser Kestrova-Link ist nicht freigegeben.";

// The workspace of the process, or one that launches nothing.
platform::Workspace& workspace_of(const App& app);

bool is_percent_encoded_component(std::string_view text);
bool contains_forbidden_encoded_control(std::string_view text, bool allow_line_breaks);

Result<void> open_url(const shell::WindowServices& services, platform::Workspace& ws, std::string_view url);
Result<void> open_support_email(const shell::WindowServices& services, platform::Workspace& ws,
                                std::string_view language);

// Command bodies.
Result<void> open_kestrova_legal_link(const shell::WindowServices& services, const App& app,
                                      std::string_view kind);
Result<void> open_kestrova_support_email(const shell::WindowServices& services, const App& app,
                                         std::string_view language);
Result<void> show_in_finder(const shell::WindowServices& services, const App& app,
                            const std::string& base_path, const std::string& file_path);
Result<void> open_file_default(const shell::WindowServices& services, const App& app,
                               const std::string& base_path, const std::string& file_path);
// Has three outcomes: an error, or a success holding true or false. Test the Result before reading
// the bool, because a held false is not a failure.
Result<bool> open_file_with_application_dialog(const shell::WindowServices& services, const App& app,
                                               const std::string& window, const std::string& base_path,
                                               const std::string& file_path, const std::string& dialog_title);

} // namespace kestrova::system_actions
