#include "metadata/image_access.hpp"

#include "core/file_access.hpp"

namespace kestrova::metadata {

Result<std::string> read_image_file(const std::filesystem::path& /*root*/, const std::filesystem::path& file,
                                    std::uint64_t max_bytes) {
    // Non-blocking, type- and size-checked before a byte is read: a FIFO swapped in cannot stall the reader.
    auto opened = file_access::open_checked(file, {.max_size = max_bytes});
    if (!opened) return fail(opened.error().text);
    return file_access::read_all(*opened, max_bytes);
}

} // namespace kestrova::metadata
