#pragma once

// The running folder scans, one per window: a new scan of a window cancels the one before it.

#include "core/result.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova {

namespace directory_scan {

inline constexpr std::string_view kCancelled = "DIRECTORY_SCAN_CANCELLED";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a running scan holds; dropping it takes the finished scan's entry out of the registry.
class Job {
public:
    Job(std::string label, CancelFlag cancel, std::uint64_t id)
        : label_(std::move(label)), cancel_(std::move(cancel)), id_(id) {}
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    Result<void> check() const;
    const std::string& label() const { return label_; }
    std::uint64_t id() const { return id_; }

private:
    std::string label_;
    CancelFlag cancel_;
    std::uint64_t id_;
};

Result<std::uint64_t> prepare(const std::string& label);
Result<std::unique_ptr<Job>> claim(const std::string& label, std::uint64_t id);
bool cancel(const std::string& label, std::uint64_t id);
void forget(const std::string& label);

} // namespace directory_scan

} // namespace kestrova
