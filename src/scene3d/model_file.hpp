#pragma once

// The one place the 3D readers open a model file: every pass of every reader goes through open_model_file.

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrova::scene3d {

// An open, regular, read-only model file and its size when opened. Closes on destruction.
class ModelFile {
public:
    ModelFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ModelFile(ModelFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    ModelFile& operator=(ModelFile&&) = delete;
    ModelFile(const ModelFile&) = delete;
    ~ModelFile();

    std::uint64_t size() const { return size_; }
    // Up to `size` bytes; 0 at the end of the file. Fails with the system's error text.
    Result<std::size_t> read_some(void* buffer, std::size_t size);
    // Exactly `size` bytes, or false when the file ends first; fails with the system's error text.
    Result<bool> read_exact(void* buffer, std::size_t size);

private:
    int fd_;
    std::uint64_t size_;
};

// Opens beneath the held descriptor of the open library root holding `path` (the file access primitive: no
// escape by links, O_NONBLOCK, a regular-file check on the descriptor). Fails with the system's error text.
Result<ModelFile> open_model_file(const std::filesystem::path& path);

// A whole small model file: at most `limit` bytes are accepted, checked on the descriptor before reading and
// again while reading (at most limit + 1 bytes are read). `too_large` is the reader's own message.
Result<std::vector<std::uint8_t>> read_model_file(const std::filesystem::path& path, std::uint64_t limit,
                                                  const std::string& too_large);

} // namespace kestrova::scene3d
