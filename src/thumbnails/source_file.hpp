#pragma once

// The file a thumbnail is made of: its name (kind, cache name, messages) and, when it was opened beneath its
// library root, the descriptor every byte is read from and the fstat the cache name comes from. A name
// alone (pre-generation, the duplicate search, tests) is opened by the readers themselves with the checked
// open, which refuses FIFOs and devices; a descriptor is never reopened by name.

#include "core/file_access.hpp"
#include "core/result.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace kestrova::thumbnails {

struct SourceFile {
    SourceFile(const std::filesystem::path& name) : path(name) {}
    SourceFile(const file_access::OpenedFile& opened)
        : path(opened.path), fd(opened.fd.get()), st(opened.st) {}

    std::filesystem::path path;
    int fd = -1;                   // borrowed; the opener closes it
    std::optional<struct stat> st; // as fstat saw the descriptor
};

// A descriptor to read from: the source's own (borrowed) or one opened now from its name.
struct SourceReader {
    Fd owned;
    int fd = -1;
    struct stat st {};
};
inline file_access::Opened<SourceReader> open_source(const SourceFile& source) {
    if (source.fd >= 0 && source.st) return SourceReader{Fd(), source.fd, *source.st};
    auto opened = file_access::open_checked(source.path);
    if (!opened) return std::unexpected(opened.error());
    SourceReader reader{std::move(opened->fd), -1, opened->st};
    reader.fd = reader.owned.get();
    return reader;
}

} // namespace kestrova::thumbnails
