#pragma once

// The files being written in this process (safe metadata write, rotation, restore). A second writer of a file
// waits here until the first is done, then finds the file's revision changed and refuses.

#include <filesystem>

namespace kestrova::metadata {

class FileWriteClaim {
public:
    explicit FileWriteClaim(std::filesystem::path file); // waits while another writer holds the file
    ~FileWriteClaim();
    FileWriteClaim(const FileWriteClaim&) = delete;
    FileWriteClaim& operator=(const FileWriteClaim&) = delete;

private:
    std::filesystem::path file_;
};

} // namespace kestrova::metadata
