#pragma once

// The page's files, embedded brotli-compressed at build time and decompressed when served.

#include "core/result.hpp"

#include <span>
#include <string>
#include <string_view>

namespace kestrova::assets {

struct Asset {
    std::string_view path; // from the page root, with a leading "/"
    std::span<const unsigned char> brotli;
};

std::span<const Asset> all();

} // namespace kestrova::assets
