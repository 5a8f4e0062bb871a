#pragma once

// The one start of libvips for every decoder of the process: untrusted loaders blocked (only the explicit
// loaders chosen by sniffed content run), no operation cache, plus an owning handle and the error text.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <vips/vips.h>

namespace kestrova::vips_images {

enum class PhotoFormat { Jpeg, Png, Gif, Webp };

std::optional<PhotoFormat> sniff_photo_format(std::span<const std::uint8_t> head);

struct FitSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FitSize&) const = default;
};

// The aspect-preserving fit into a square of side size: each side round(side x ratio) (half away from
// zero), at least 1. Smaller pictures are enlarged.
FitSize fit_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t size);

// Starts libvips once: untrusted loaders blocked, operation cache off.
void ensure_vips_started();

// The text libvips left in its error buffer (cleared), or a fixed text when it left none.
std::string vips_error_text();

class Image;
// The reductions a loader can make while decoding: JPEG shrink-on-load (1, 2, 4, 8), WebP scale (0..1].
// `strict`: pixel data that ends early fails the read instead of leaving the rest of the picture empty.
struct LoadReduction {
    int shrink = 1;
    double webp_scale = 1.0;
    bool strict = false;
};
// A lazy loader of the explicit loader of the format over a fresh source on the descriptor (which stays the
// caller's), so nothing is opened again by name. The error is libvips' text.
std::optional<std::string> open_loader(int fd, PhotoFormat format, LoadReduction reduction, VipsAccess access,
                                       Image& out);
// JPEG and PNG only, JPEG with the given shrink-on-load, strict about pixel data that ends early.
std::optional<std::string> open_loader(int fd, PhotoFormat format, int shrink, VipsAccess access, Image& out);

// The lazy image computed into memory on the calling thread, strip by strip; empty on failure (the text in
// libvips' error buffer). For a sequential decode of a large picture it holds far less than
// vips_image_copy_memory, whose worker threads each keep their own share of the decoder's line cache.
Image copy_memory_here(VipsImage* in);

// libvips 8.14 on liborc 0.4.33 compiles a vector program when a reduce is built and frees it when the
// operation goes; threads doing that at once corrupt liborc's code memory (a crash within a minute with four
// threads resizing). Every resize is built and dropped through a ProgramChain, under its one lock.
//
// A chain builds resizes under that lock and keeps a reference to each output, dropped under the lock when
// the holder goes: the chain's last reference is then always this one, whichever image made from it goes
// first and on every error path. Declare it before the images made from its outputs.
class ProgramChain {
public:
    ProgramChain() = default;
    ~ProgramChain();
    ProgramChain(const ProgramChain&) = delete;
    ProgramChain& operator=(const ProgramChain&) = delete;

    // `build` is one libvips call writing its output through its argument, 0 on success; returns its answer.
    template <class Build> int make(VipsImage** out, Build&& build) {
        std::lock_guard programs(lock());
        const int status = build(out);
        if (status == 0 && *out) kept_.push_back(static_cast<VipsImage*>(g_object_ref(*out)));
        return status;
    }

private:
    static std::mutex& lock();
    std::vector<VipsImage*> kept_;
};

// The lazy image's pixels computed on the calling thread, strip by strip, straight into `out`, which must
// hold exactly its lines; false on failure (the text in libvips' error buffer).
bool read_here(VipsImage* in, std::span<std::uint8_t> out);

// An area average of `in` down to width x height (each no larger than the source's side), read once from top
// to bottom on the calling thread and written straight into memory, so a large sequential decode is never
// held beyond libvips' own line cache. 8- and 16-bit pixels only; empty on failure or another format.
Image shrink_here(VipsImage* in, int width, int height);

// The picture at exactly width x height in memory, computed on the calling thread: the area average above
// when both sides shrink (8 or 16 bits), else libvips' linear resize; empty on failure.
Image fit_into_memory(VipsImage* in, int width, int height);

// Owns one reference of a vips image.
class Image {
public:
    Image() = default;
    explicit Image(VipsImage* image) : image_(image) {}
    ~Image() { reset(); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
    Image& operator=(Image&& other) noexcept {
        if (this != &other) {
            reset();
            image_ = std::exchange(other.image_, nullptr);
        }
        return *this;
    }
    VipsImage* get() const { return image_; }
    VipsImage** out() {
        reset();
        return &image_;
    }
    explicit operator bool() const { return image_ != nullptr; }

private:
    void reset() {
        if (image_) g_object_unref(image_);
        image_ = nullptr;
    }
    VipsImage* image_ = nullptr;
};

} // namespace kestrova::vips_images
