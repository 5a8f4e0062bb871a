#pragma once

#include <expected>
#include <string>

namespace kestrova {

// Every fallible operation answers its value or one user-visible message, passed to the page unchanged.
template <class T> using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

} // namespace kestrova
