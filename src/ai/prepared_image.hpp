#pragma once

// One image as the parts of an analysis see it: its bytes read once through the checked open, and, made on
// first use and then shared by every part, the 1024-pixel JPEG data URL and the base64 of the stored bytes.
// The stop of the run travels with it: every request and fallback step asks it first.

#include "core/result.hpp"
#include "platform/http/transfer.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::vision {

inline constexpr std::uint32_t kModelImageEdge = 1024;
inline constexpr const char* kStoppedMessage = "Die Bildanalyse wurde angehalten.";

struct RunStop {
    const std::atomic<bool>* stop = nullptr;  // a stop was asked for: no new request starts
    const std::atomic<bool>* abort = nullptr; // nobody follows the run: transfers in flight end too
    http::CancelToken cancel;                 // fired on abort
    bool requested() const { return (stop && stop->load()) || (abort && abort->load()); }
};

class PreparedImage {
public:
    // `bytes` are the file's contents, or the error text of reading them.
    PreparedImage(std::filesystem::path file, Result<std::vector<std::uint8_t>> bytes, RunStop stop = {});

    const std::filesystem::path& file() const { return file_; }
    const RunStop& stop() const { return stop_; }
    Result<std::reference_wrapper<const std::vector<std::uint8_t>>> bytes() const;
    // "data:image/jpeg;base64,..." of the downscaled JPEG and its size in bytes.
    Result<std::pair<std::string, std::size_t>> data_url() const;
    Result<std::string> raw_base64() const;

private:
    std::filesystem::path file_;
    Result<std::vector<std::uint8_t>> bytes_;
    RunStop stop_;
    mutable std::once_flag url_once_, base64_once_;
    mutable std::optional<Result<std::pair<std::string, std::size_t>>> url_;
    mutable std::optional<Result<std::string>> base64_;
};

} // namespace kestrova::vision
