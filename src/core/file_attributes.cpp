/*
 * Carries a file's mode and its "user." attributes between descriptors in two steps: read copies
 * them into memory, and apply gives that copy to a second descriptor. A file system without
 * attributes counts as success in both steps, so the caller still gets the mode across. Attributes
 * in other namespaces are left behind.
 */
#include "core/file_attributes.hpp"

#include "core/file_ops.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace kestrova::file_attributes {

bool unsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

Result<Kept> read(int fd, mode_t mode) {
    Kept kept{.mode = mode};
    std::string names;
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return unsupported(errno) ? Result<Kept>(kept) : fail(file_ops::os_error_text(errno));
        names.assign(static_cast<std::size_t>(size), '\0');
        // Given a size of 0, the call would answer the needed length again instead of filling the
        // buffer, so an empty list skips it.
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        // Attempts 0 to 3 make four tries in all; a list that outgrows its buffer on the last one
        // fails with ERANGE.
        if (errno != ERANGE || attempt == 3)
            return fail(file_ops::os_error_text(errno)); // ERANGE: grew in between
    }
    for (std::size_t i = 0; i < names.size();) {
        std::string name(names.c_str() + i);
        i += name.size() + 1;
        if (!name.starts_with("user.")) continue;
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) continue; // removed in between
            return fail(file_ops::os_error_text(errno));
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got < 0) {
            if (errno == ENODATA) continue;
            return fail(file_ops::os_error_text(errno));
        }
        value.resize(static_cast<std::size_t>(got));
        kept.user_xattrs.emplace_back(std::move(name), std::move(value));
    }
    return kept;
}

Result<void> apply(const Kept& kept, int to_fd) {
    // The mask drops the file type bits, so 0100640 becomes 0640. The mode goes first, so it is
    // already set when the loop below stops early for lack of attribute support.
    if (::fchmod(to_fd, kept.mode & 07777) != 0) return fail(file_ops::os_error_text(errno));
    for (const auto& [name, value] : kept.user_xattrs) {
        if (::fsetxattr(to_fd, name.c_str(), value.data(), value.size(), 0) != 0) {
            if (unsupported(errno)) return {};
            return fail(file_ops::os_error_text(errno));
        }
    }
    return {};
}

} // namespace kestrova::file_attributes
