#include "metadata/image_access.hpp"

#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "library/access.hpp"

#include <cerrno>

namespace kestrova::metadata {

namespace {

// The open library root's held descriptor when one covers `root`, else `root` opened now (copies and tests
// outside every open root).
Result<std::shared_ptr<const file_access::Root>> root_descriptor(const std::filesystem::path& root) {
    if (auto held = access::shared_manager().held_root_for(root); held && held->path() == root) return held;
    auto opened = file_access::Root::open(root);
    if (!opened) return fail(opened.error().text);
    return std::move(*opened);
}

} // namespace

Result<std::string> read_image_file(const std::filesystem::path& root, const std::filesystem::path& file,
                                    std::uint64_t max_bytes) {
    // Non-blocking, type- and size-checked before a byte is read: a FIFO swapped in cannot stall the reader.
    const file_access::OpenOptions options{.max_size = max_bytes};
    if (root.empty()) {
        auto opened = file_access::open_checked(file, options);
        if (!opened) return fail(opened.error().text);
        return file_access::read_all(*opened, max_bytes);
    }
    // Beneath the root's descriptor: a folder swapped for a link after the path checks cannot redirect it.
    auto held = root_descriptor(root);
    if (!held) return fail(held.error());
    const auto rest = file_access::remainder((*held)->path(), file);
    if (!rest || rest->empty()) return fail(file_ops::os_error_text(EXDEV));
    auto opened = file_access::open_beneath(**held, *rest, options);
    if (!opened) return fail(opened.error().text);
    return file_access::read_all(*opened, max_bytes);
}

} // namespace kestrova::metadata
