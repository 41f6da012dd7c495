/*
 * Wraps a libjpeg-turbo compressor handle that lives as long as its object and is reused for each
 * picture.
 */
#include "jpeg.hpp"

#include <turbojpeg.h>

#include <stdexcept>
#include <string>

namespace ostrivo::demo {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {
    if (!handle_) throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(nullptr));
}

JpegEncoder::~JpegEncoder() { tjDestroy(handle_); }

std::vector<std::uint8_t> JpegEncoder::encode(std::span<const std::uint8_t> rgb, int width, int height, int quality) {
    if (rgb.size() != static_cast<std::size_t>(width) * height * 3)
        throw std::invalid_argument("JPEG encoder: picture size does not match its dimensions");
    // A null pointer makes the library allocate the output, which must go back through tjFree on
    // both paths. The bytes are copied into the vector before that.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(handle_, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, quality,
                    TJFLAG_FASTDCT) != 0) {
        // The message is copied into a string before any further library call.
        const std::string error = tjGetErrorStr2(handle_);
        tjFree(out);
        throw std::runtime_error("JPEG encoder: " + error);
    }
    std::vector<std::uint8_t> jpeg(out, out + size);
    tjFree(out);
    return jpeg;
}

}  // namespace ostrivo::demo
