/*
 * Keeps one image for the parts of an analysis and derives the JPEG data URL and the base64 text
 * from its stored bytes. Each form has its own once flag, so threads that ask at the same time
 * wait for one computation. A failure is kept like a result: a resize that failed is not tried
 * again.
 */
#include "ai/prepared_image.hpp"

#include "ai/ollama.hpp"
#include "ai/vision_image.hpp"

namespace kestrova::vision {

PreparedImage::PreparedImage(std::filesystem::path file, Result<std::vector<std::uint8_t>> bytes,
                             RunStop stop)
    : file_(std::move(file)), bytes_(std::move(bytes)), stop_(std::move(stop)) {}

Result<std::reference_wrapper<const std::vector<std::uint8_t>>> PreparedImage::bytes() const {
    if (!bytes_) return fail(bytes_.error());
    return std::cref(*bytes_);
}

Result<std::pair<std::string, std::size_t>> PreparedImage::data_url() const {
    std::call_once(url_once_, [&] {
        if (!bytes_) {
            url_ = fail(bytes_.error());
            return;
        }
        auto jpeg = resize_image(*bytes_, file_, kModelImageEdge);
        if (!jpeg) {
            url_ = fail(jpeg.error());
            return;
        }
        url_ = std::pair{jpeg_data_url(*jpeg), jpeg->size()};
    });
    // Filled by now on each path through the lambda; the caller gets a copy.
    return *url_;
}

Result<std::string> PreparedImage::raw_base64() const {
    std::call_once(base64_once_, [&] {
        if (!bytes_)
            base64_ = fail(bytes_.error());
        else
            base64_ = base64_encode(*bytes_);
    });
    return *base64_;
}

} // namespace kestrova::vision
