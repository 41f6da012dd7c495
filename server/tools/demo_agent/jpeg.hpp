#pragma once
// JPEG compression of RGB pictures with libjpeg-turbo.

#include <cstdint>
#include <span>
#include <vector>

namespace ostrivo::demo {

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // `rgb` holds width * height * 3 bytes. Throws std::runtime_error on failure.
    std::vector<std::uint8_t> encode(std::span<const std::uint8_t> rgb, int width, int height, int quality = 75);

private:
    void* handle_;
};

}  // namespace ostrivo::demo
