/*
 * Passes the path and byte limit unchanged to the document reader in file_access.
 */
#include "maps/map_files.hpp"

#include "core/file_access.hpp"

namespace kestrova::map_files {

Result<std::optional<std::string>> read_bounded(const std::filesystem::path& file, std::uint64_t max_bytes) {
    return file_access::read_document(file, max_bytes);
}

} // namespace kestrova::map_files
