#include "screenshots/screen_capture.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

#include "support/run_task.hpp"
#include "utils/base64.hpp"

namespace pelorin_agent::screenshots::screen_capture {
namespace {

struct Decoded {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    int subsampling = -1;
};

Decoded decode(const std::string& jpeg) {
    Decoded d;
    tjhandle h = tjInitDecompress();
    int colorspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    EXPECT_EQ(
        tjDecompressHeader3(h, data, jpeg.size(), &d.width, &d.height, &d.subsampling, &colorspace),
        0);
    d.rgb.resize(size_t(d.width) * d.height * 3);
    EXPECT_EQ(tjDecompress2(h, data, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0),
              0);
    tjDestroy(h);
    return d;
}

TEST(ScreenCapture, GradientImageAsBase64Jpeg) {
    const auto text = testing::run_task(capture_screen());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);
    const auto jpeg = utils::base64::decode(*text);
    ASSERT_TRUE(jpeg.ok());
    ASSERT_GE(jpeg->size(), 2u);
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");

    const Decoded img = decode(*jpeg);
    ASSERT_EQ(img.width, 800);
    ASSERT_EQ(img.height, 600);
    // JPEG is lossy; the gradient is smooth, so a few levels of tolerance suffice.
    struct Pixel {
        int x, y, r, g, b;
    } pixels[] = {{0, 0, 0, 0, 128},
                  {400, 300, 127, 127, 128},
                  {799, 599, 254, 254, 128},
                  {799, 0, 254, 0, 128},
                  {0, 599, 0, 254, 128}};
    for (const auto& p : pixels) {
        const unsigned char* px = &img.rgb[(size_t(p.y) * 800 + p.x) * 3];
        EXPECT_NEAR(px[0], p.r, 4) << p.x << "," << p.y;
        EXPECT_NEAR(px[1], p.g, 4) << p.x << "," << p.y;
        EXPECT_NEAR(px[2], p.b, 4) << p.x << "," << p.y;
    }
}

TEST(ScreenCapture, OtherSizesAndTheEmptyImage) {
    const auto small = create_placeholder_jpeg(3, 2);
    ASSERT_TRUE(small.ok());
    const Decoded img = decode(*small);
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.height, 2);
    EXPECT_FALSE(create_placeholder_jpeg(0, 600).ok());
}

TEST(Base64, StandardAlphabetPaddedAndStrict) {
    struct Case {
        std::string bytes, text;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"\xFB\xFF", "+/8="}, {std::string("\0\0\0", 3), "AAAA"}};
    for (const auto& c : cases) {
        EXPECT_EQ(utils::base64::encode(c.bytes), c.text);
        const auto back = utils::base64::decode(c.text);
        ASSERT_TRUE(back.ok()) << c.text;
        EXPECT_EQ(*back, c.bytes);
    }
    for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm 9", "-_8=", "Zg=a"})
        EXPECT_FALSE(utils::base64::decode(bad).ok()) << bad;
}

}  // namespace
}  // namespace pelorin_agent::screenshots::screen_capture
