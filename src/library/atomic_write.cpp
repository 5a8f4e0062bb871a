/*
 * Puts two entry points over the core file writers, one for a plain path and one for a path
 * beneath a held root. Both pass the same options and send the outcome through one translation, so
 * a failure reads the same whichever way was taken.
 */
#include "library/atomic_write.hpp"

#include "core/file_ops.hpp"

#include <fmt/format.h>

namespace kestrova {

namespace profiles {

namespace {

constexpr file_ops::AtomicWriteOptions kDocumentWrite{.fallback_name = "profile",
                                                      .keep_temporary_on_failure = true};

Result<void> said(const std::expected<void, file_ops::AtomicWriteError>& written) {
    if (written) return {};
    const auto& error = written.error();
    switch (error.step) {
    case file_ops::AtomicWriteStep::CreateParent:
        return fail(fmt::format("Zielordner konnte nicht erstellt werden: {}", error.os_text));
    case file_ops::AtomicWriteStep::WriteTemporary:
        return fail(fmt::format("Temporäre Profildatei konnte nicht geschrieben werden: {}", error.os_text));
    case file_ops::AtomicWriteStep::Replace:
        return fail(fmt::format("Profildatei konnte nicht atomar ersetzt werden: {}", error.os_text));
    }
    // Reached only when the step is none of the three above; the bare system text is then still
    // reported.
    return fail(error.os_text);
}

} // namespace

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
    // Refuses an empty path and a bare "/", which name no file; "profile.json" and
    // "/a/profile.json" both pass.
    if (!target.has_relative_path()) return fail("Zieldatei hat keinen übergeordneten Ordner");
    return said(file_ops::write_atomically(target, bytes, kDocumentWrite));
}

Result<void> atomic_write_beneath(const file_access::Root& root, const std::filesystem::path& relative,
                                  std::string_view bytes) {
    return said(file_access::write_document_beneath(root, relative, bytes, kDocumentWrite));
}

} // namespace profiles
} // namespace kestrova
