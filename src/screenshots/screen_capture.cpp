#include "screenshots/screen_capture.hpp"

#include <turbojpeg.h>

#include <memory>
#include <vector>

#include "utils/base64.hpp"

namespace pelorin_agent::screenshots::screen_capture {
namespace {

constexpr int kQuality = 75;

struct TjCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

Result<std::string> create_placeholder_jpeg(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return Error("Failed to encode JPEG: empty image");
    std::vector<unsigned char> pixels(size_t(width) * height * 3);
    size_t i = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const auto green = static_cast<unsigned char>(uint64_t(255) * y / height);
        for (uint32_t x = 0; x < width; ++x) {
            pixels[i++] = static_cast<unsigned char>(uint64_t(255) * x / width);
            pixels[i++] = green;
            pixels[i++] = 128;
        }
    }
    std::unique_ptr<void, TjCloser> encoder(tjInitCompress());
    if (!encoder) return Error("Failed to encode JPEG: " + std::string(tjGetErrorStr2(nullptr)));
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(encoder.get(), pixels.data(), int(width), 0, int(height), TJPF_RGB,
                               &jpeg, &size, TJSAMP_420, kQuality, TJFLAG_ACCURATEDCT);
    if (rc != 0) {
        tjFree(jpeg);
        return Error("Failed to encode JPEG: " + std::string(tjGetErrorStr2(encoder.get())));
    }
    std::string bytes(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    return bytes;
}

utils::async::Task<Result<std::string>> capture_screen() {
    auto jpeg = create_placeholder_jpeg(800, 600);
    if (!jpeg) co_return jpeg.error();
    co_return utils::base64::encode(*jpeg);
}

}  // namespace pelorin_agent::screenshots::screen_capture
