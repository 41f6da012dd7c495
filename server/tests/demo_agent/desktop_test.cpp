// The synthetic desktop: input changes what it draws, and survives JPEG.

#include "desktop.hpp"
#include "input.hpp"
#include "jpeg.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace ostrivo::demo {
namespace {

using namespace std::chrono_literals;
// A fixed instant, 1,800,000,000 s after the epoch (08:00 UTC). The picture changes with the time,
// so renders that are compared for the effect of input must share one instant.
const auto noon = std::chrono::system_clock::time_point(1'800'000'000s);

struct Rgb {
    int r, g, b;
};

// Rows are packed top to bottom without padding, three bytes a pixel. At width 640, the pixel
// (196, 146) starts at byte (146 * 640 + 196) * 3 = 280908. The caller keeps x and y inside the
// picture.
Rgb at(const std::vector<std::uint8_t>& rgb, int width, int x, int y) {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
}

// Ranges rather than one exact colour, because the same check runs on pixels that lossy JPEG
// coding has shifted.
bool is_red(Rgb c) { return c.r > 180 && c.g < 100 && c.b < 120; }

std::vector<std::uint8_t> decode_jpeg(const std::vector<std::uint8_t>& jpeg, int& width, int& height) {
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    // The header has to be read first: the width and height it yields size the buffer below.
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace), 0);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    // A pitch of 0 means tightly packed rows, the layout at() reads.
    EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
    tjDestroy(handle);
    return rgb;
}

proto::MouseEvent mouse(int x, int y, std::int32_t type) {
    proto::MouseEvent event;
    event.x = x;
    event.y = y;
    event.event_type = type;
    return event;
}

proto::KeyEvent key(std::string unicode, std::uint32_t vk = 0, bool down = true, bool ctrl = false) {
    proto::KeyEvent event;
    event.down = down;
    event.unicode = std::move(unicode);
    event.vk_code = vk;
    // Without ctrl the modifiers stay as a new event has them.
    if (ctrl) event.modifiers = proto::Modifiers{.ctrl = true};
    return event;
}

TEST(DemoDesktop, AClickLeavesAMarkThatSurvivesJpeg) {
    Desktop desktop(640, 360, "Test");
    std::vector<std::uint8_t> rgb;
    // Up and to the left of the click: inside its mark, outside the pointer.
    const int x = 200, y = 150, px = x - 4, py = y - 4;
    // The picture before any input shows that the red found later comes from the click and not
    // from the background.
    desktop.render(noon, rgb);
    EXPECT_FALSE(is_red(at(rgb, 640, px, py)));

    desktop.mouse(mouse(x, y, mouse_move));
    desktop.render(noon, rgb);
    EXPECT_FALSE(is_red(at(rgb, 640, px, py))) << "a move is not a click";

    desktop.mouse(mouse(x, y, mouse_button_down));
    desktop.mouse(mouse(x, y, mouse_button_up));
    desktop.render(noon, rgb);
    EXPECT_TRUE(is_red(at(rgb, 640, px, py)));

    JpegEncoder encoder;
    int width = 0, height = 0;
    const auto decoded = decode_jpeg(encoder.encode(rgb, 640, 360), width, height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);
    EXPECT_TRUE(is_red(at(decoded, width, px, py)));
}

TEST(DemoDesktop, TheTrailKeepsTheLatestClicks) {
    Desktop desktop(320, 180, "Test");
    // The loop makes three clicks more than the trail holds, so (0, 0), (1, 2) and (2, 4) drop out
    // and (3, 6) is the oldest left. The last point, (14, 28), ties this test to a trail length of
    // 12.
    for (int i = 0; i < static_cast<int>(Desktop::trail_length) + 3; ++i)
        desktop.mouse(mouse(i, 2 * i, mouse_button_down));
    ASSERT_EQ(desktop.clicks().size(), Desktop::trail_length);
    EXPECT_EQ(desktop.clicks().front(), (Point{3, 6}));
    EXPECT_EQ(desktop.clicks().back(), (Point{14, 28}));
}

TEST(DemoDesktop, TheClockMovesTheDesktop) {
    Desktop desktop(320, 180, "Test");
    std::vector<std::uint8_t> first, second;
    desktop.render(noon, first);
    desktop.render(noon + 1s, second);
    EXPECT_NE(first, second);
}

TEST(DemoDesktop, KeysEditTheTypedText) {
    struct Case {
        const char* name;
        std::vector<proto::KeyEvent> keys;
        std::string typed;
    };
    // The bytes c3 a9 are one character in UTF-8, so a single backspace must take both.
    for (const auto& c : std::vector<Case>{
             {"characters on the way down", {key("a"), key("a", 65, false), key("B")}, "aB"},
             {"backspace removes a whole UTF-8 character", {key("x"), key("\xc3\xa9"), key("", vk_backspace)}, "x"},
             {"backspace on nothing", {key("", vk_backspace)}, ""},
             {"enter starts a line", {key("a"), key("\r", vk_enter), key("b")}, "a\nb"},
             {"shortcuts type nothing", {key("c", 67, true, true)}, ""},
         }) {
        SCOPED_TRACE(c.name);
        Desktop desktop(320, 180, "Test");
        for (const auto& k : c.keys) desktop.key(k);
        EXPECT_EQ(desktop.typed(), c.typed);
    }
}

TEST(DemoDesktop, TypedTextIsCutAtACharacterBoundary) {
    Desktop desktop(320, 180, "Test");
    desktop.key(key("a"));
    // These two-byte characters add up to twice the limit, which pushes the leading "a" out. The
    // text must then begin with a whole character, and may end up shorter than the limit to do so.
    for (std::size_t i = 0; i < Desktop::typed_limit; ++i) desktop.key(key("\xc3\xa9"));
    EXPECT_LE(desktop.typed().size(), Desktop::typed_limit);
    EXPECT_EQ(desktop.typed().substr(0, 2), "\xc3\xa9");
}

TEST(DemoDesktop, JpegRefusesAPictureOfTheWrongSize) {
    JpegEncoder encoder;
    // A 16x16 picture needs 16 * 16 * 3 = 768 bytes, and this one has 10.
    EXPECT_THROW(encoder.encode(std::vector<std::uint8_t>(10), 16, 16), std::invalid_argument);
}

}  // namespace
}  // namespace ostrivo::demo
