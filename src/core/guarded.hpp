#pragma once

#include "core/result.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrova {

// One mutex per registry. A holder that leaves by exception marks the value poisoned: later users get
// the owner's fixed message instead of the process ending, as a half-changed registry must not be trusted.
template <class T> class Guarded {
public:
    explicit Guarded(std::string poisoned_message, T value = T{})
        : value_(std::move(value)), poisoned_message_(std::move(poisoned_message)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn(T&) under the lock. Answers fn's value (wrapped) or the poisoned message.
    template <class F>
    auto with(F&& fn) -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>,
                                                   std::monostate, std::invoke_result_t<F, T&>>> {
        std::unique_lock lock(mutex_);
        if (poisoned_) return fail(poisoned_message_);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
                std::forward<F>(fn)(value_);
                return std::monostate{};
            } else {
                return std::forward<F>(fn)(value_);
            }
        } catch (...) {
            poisoned_ = true;
            return fail(poisoned_message_);
        }
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }
    const std::string& poisoned_message() const { return poisoned_message_; }

    // For tests of the poisoned paths.
    void poison_for_test() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }
    void reset_for_test(T value = T{}) {
        std::lock_guard lock(mutex_);
        poisoned_ = false;
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_;
    bool poisoned_ = false;
    std::string poisoned_message_;
};

} // namespace kestrova
