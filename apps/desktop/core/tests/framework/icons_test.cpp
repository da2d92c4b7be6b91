// The icon files the bundle settings name and the default window icon's pixels.
#include "framework/app_context.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "support/owned_files.hpp"

namespace fs = std::filesystem;

namespace {

// Reads the icon files from the source tree and parses just the headers of PNG, ICNS and ICO,
// without decoding an image. The container checks cut out each entry and hand it to png_head,
// which returns zero sizes for anything that is not a PNG, so a bad entry fails the size checks.
// The position in the settings' icon list matters: index 0 is the 32-pixel PNG, 3 the icns and 4
// the ico.
const fs::path kCore = fs::path(PW_SOURCE_DIR) / "apps/desktop/core";

std::uint32_t be32(const std::string& b, std::size_t at) {
    // Each char becomes unsigned before it is widened, as a signed 0xFF would otherwise fill the
    // upper bits. Bytes 00 00 01 00 give 256.
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}
unsigned le16(const std::string& b, std::size_t at) { return std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8; }

// Width and height from a PNG's header chunk, with its colour type (6: RGBA).
struct PngHead {
    std::uint32_t width = 0, height = 0;
    int colour = -1;
};
PngHead png_head(const std::string& b) {
    // 26 bytes reach through the colour type at offset 25; width starts at 16 and height at 20.
    if (b.size() < 26 || b.substr(0, 8) != "\x89PNG\r\n\x1a\n" || b.substr(12, 4) != "IHDR") return {};
    return {be32(b, 16), be32(b, 20), std::uint8_t(b[25])};
}

}  // namespace

TEST(Icons, TheBundleFilesArePngIcnsAndIcoOfTheirSizes) {
    const auto& icons = pw::kAppContext.bundle.icons;
    EXPECT_EQ(icons[0], "icons/32x32.png");
    struct Png {
        std::string_view name;
        std::uint32_t side;
    };
    // "@2x" means double density, so the 128-pixel icon has 256 pixels a side.
    for (Png p : {Png{"icons/32x32.png", 32}, Png{"icons/128x128.png", 128}, Png{"icons/128x128@2x.png", 256}}) {
        SCOPED_TRACE(std::string(p.name));
        EXPECT_NE(std::find(icons.begin(), icons.end(), p.name), icons.end());
        auto bytes = pw::read_file(kCore / p.name);
        ASSERT_TRUE(bytes);
        auto h = png_head(*bytes);
        EXPECT_EQ(h.width, p.side);
        EXPECT_EQ(h.height, p.side);
        EXPECT_EQ(h.colour, 6);
    }

    // icns: the magic, the whole length, then typed entries that fill it, each a PNG.
    auto icns = pw::read_file(kCore / icons[3]);
    ASSERT_TRUE(icns);
    ASSERT_GT(icns->size(), 8u);
    EXPECT_EQ(icns->substr(0, 4), "icns");
    EXPECT_EQ(be32(*icns, 4), icns->size());
    std::size_t at = 8, entries = 0;
    bool has_128 = false;
    while (at + 8 <= icns->size()) {
        std::uint32_t len = be32(*icns, at + 4);
        // The length counts its own 8-byte header. A smaller value would wrap len - 8 below, and
        // zero would keep the loop in place.
        ASSERT_GE(len, 8u);
        ASSERT_LE(at + len, icns->size());
        auto h = png_head(icns->substr(at + 8, len - 8));
        EXPECT_GT(h.width, 0u) << icns->substr(at, 4);
        has_128 = has_128 || (icns->substr(at, 4) == "ic07" && h.width == 128);
        at += len;
        ++entries;
    }
    // Fewer than 8 stray bytes at the end stop the loop early and are caught here.
    EXPECT_EQ(at, icns->size());
    EXPECT_GE(entries, 4u);
    EXPECT_TRUE(has_128);

    // ico: reserved 0, type 1, a directory whose entries point at PNGs inside the file.
    auto ico = pw::read_file(kCore / icons[4]);
    ASSERT_TRUE(ico);
    ASSERT_GT(ico->size(), 6u);
    EXPECT_EQ(le16(*ico, 0), 0u);
    EXPECT_EQ(le16(*ico, 2), 1u);
    unsigned count = le16(*ico, 4);
    EXPECT_GE(count, 3u);
    for (unsigned i = 0; i < count; ++i) {
        // A 6-byte header, then 16 bytes per entry: the second entry starts at 22.
        std::size_t e = 6 + 16 * i;
        ASSERT_LE(e + 16, ico->size());
        std::uint32_t size = le16(*ico, e + 8) | std::uint32_t(le16(*ico, e + 10)) << 16;
        std::uint32_t off = le16(*ico, e + 12) | std::uint32_t(le16(*ico, e + 14)) << 16;
        // Widened before adding, so that a large offset and size cannot wrap around in 32 bits.
        ASSERT_LE(std::size_t(off) + size, ico->size());
        auto h = png_head(ico->substr(off, size));
        // The width is a single byte, in which 0 stands for 256.
        unsigned side = std::uint8_t((*ico)[e]) == 0 ? 256 : std::uint8_t((*ico)[e]);
        EXPECT_EQ(h.width, side);
    }
}

TEST(Icons, TheDefaultWindowIconIs130By131Rgba) {
    EXPECT_EQ(pw::kAppContext.bundle.window_icon_width, 130);
    EXPECT_EQ(pw::kAppContext.bundle.window_icon_height, 131);
    auto px = pw::default_window_icon_pixels();
    // 130 x 131 pixels of 4 bytes each.
    ASSERT_EQ(px.size(), 68'120u);
    auto file = pw::read_file(kCore / "icons/window-icon.rgba");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, std::string(reinterpret_cast<const char*>(px.data()), px.size()));
    // Transparent corners around an opaque tile.
    auto alpha = [&](int x, int y) { return px[(static_cast<std::size_t>(y) * 130 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    // The last pixel: (130 * 130 + 129) * 4 + 3 = 68,119, the final byte of the buffer.
    EXPECT_EQ(alpha(129, 130), 0);
    EXPECT_EQ(alpha(65, 65), 255);
}
