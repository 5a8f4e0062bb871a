#pragma once

// Feedback mail and the diagnostics report. Only the user sends anything: the mail goes to the user's own
// mail program, the report into a file the user picks; every value that comes from the page is clamped or
// matched against a fixed list so nothing personal ends up in the report.

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/workspace.hpp"
#include "shell/window_services.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::beta_support {

struct DiagnosticContext {
    std::string appVersion;
    std::string language;
    std::string theme;
    std::string viewMode;
    std::string timelineGranularity;
    std::uint64_t libraryFolderCount = 0;
    std::uint64_t profileCount = 0;
    std::uint64_t currentViewItemCount = 0;
    std::uint64_t totalIndexedItemCount = 0;
};

struct FeedbackRequest {
    std::string category;
    std::string message;
    std::string expectedOutcome;
    bool includeDiagnostics = false;
    DiagnosticContext context;
};

// Records read from an object (unknown keys ignored) or from an array of the values in field order. The
// error is the reason for the command surface's argument message ("missing field `profileCount`").
Result<DiagnosticContext> read_diagnostic_context(const Json& value);
Result<FeedbackRequest> read_feedback_request(const Json& value);

// The facts of the running system that the report carries.
struct SystemFacts {
    std::int64_t now_unix = 0; // 0 when the clock stands before 1970
    std::string operating_system = "linux";
    std::string operating_system_version;
    std::string architecture;
};
SystemFacts current_system_facts(platform::Workspace& ws);

std::string allowed(std::string_view value, const std::vector<std::string_view>& list,
                    std::string_view fallback);
std::string percent_encode(std::string_view text);

Json diagnostics(const DiagnosticContext& context, const SystemFacts& facts);
Result<std::string> diagnostic_json(const DiagnosticContext& context, const SystemFacts& facts);

// Command bodies.
Result<void> open_beta_feedback_email(const shell::WindowServices& services, platform::Workspace& ws,
                                      const FeedbackRequest& request);
// The written file's path; none when the user cancelled the dialog.
Result<std::optional<std::string>> export_beta_diagnostics(const shell::WindowServices& services,
                                                           const App& app, const std::string& window,
                                                           const DiagnosticContext& context);

} // namespace kestrova::beta_support
