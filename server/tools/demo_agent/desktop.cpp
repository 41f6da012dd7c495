/*
 * Holds the state of a pretend desktop and paints it afresh into a pixel buffer for each frame.
 * Mouse and key events change only that state: pointer, click trail, wheel totals and typed text.
 * A render reads it back and draws it through a small canvas, in layers from the background up to
 * the pointer. No lock guards the state, so events and renders must not overlap.
 */
#include "desktop.hpp"

#include "font.hpp"
#include "input.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ostrivo::demo {
namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr Rgb white{255, 255, 255};
constexpr Rgb black{0, 0, 0};
constexpr Rgb bar{24, 28, 40};
constexpr Rgb panel{240, 240, 232};
constexpr Rgb ink{20, 20, 30};
constexpr Rgb clock_ink{255, 230, 120};
constexpr Rgb newest_click{230, 20, 40};
constexpr Rgb older_click{250, 150, 40};

// Draws into a buffer it does not own. The buffer must already hold width * height * 3 bytes,
// because put() checks coordinates against the dimensions, not against the buffer's size.
class Canvas {
public:
    Canvas(std::vector<std::uint8_t>& rgb, int width, int height) : rgb_(rgb), width_(width), height_(height) {}

    void put(int x, int y, Rgb c) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        // Rows follow each other without padding: in a picture 1280 wide, pixel (2, 1) starts at
        // byte (1280 + 2) * 3 = 3846.
        auto* p = &rgb_[(static_cast<std::size_t>(y) * width_ + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }

    void fill(int x0, int y0, int w, int h, Rgb c) {
        // Clipping the bounds first spares the loops any pixels outside the picture, which put()
        // would drop one by one.
        for (int y = std::max(y0, 0); y < std::min(y0 + h, height_); ++y)
            for (int x = std::max(x0, 0); x < std::min(x0 + w, width_); ++x) put(x, y, c);
    }

    void disc(Point centre, int radius, Rgb c) {
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                if (dx * dx + dy * dy <= radius * radius) put(centre.x + dx, centre.y + dy, c);
    }

    // One line of text with its top left corner at (x, y); `scale` pixels per font pixel.
    void text(int x, int y, std::string_view line, int scale, Rgb c) {
        for (char ch : line) {
            const auto& columns = glyph(ch);
            // Each set bit becomes a square of `scale` pixels. The advance after the glyph adds
            // one empty column, so characters sit 6 * scale apart, as text_width() assumes.
            for (int col = 0; col < glyph_width; ++col)
                for (int row = 0; row < glyph_height; ++row)
                    if (columns[col] >> row & 1) fill(x + col * scale, y + row * scale, scale, scale, c);
            x += (glyph_width + 1) * scale;
        }
    }

    // An arrow pointer whose tip is at `tip`, white with a black edge.
    void pointer(Point tip, int size) {
        // The black shape goes first and a smaller white one covers its inside. In row 30, black
        // spans columns 0 to 21 and white 1 to 19, which leaves the edge visible on both sides.
        for (int dy = 0; dy <= size + 2; ++dy)
            for (int dx = 0; dx <= dy * 2 / 3 + 1; ++dx) put(tip.x + dx, tip.y + dy, black);
        for (int dy = 2; dy < size; ++dy)
            for (int dx = 1; dx < dy * 2 / 3; ++dx) put(tip.x + dx, tip.y + dy, white);
    }

private:
    std::vector<std::uint8_t>& rgb_;
    int width_;
    int height_;
};

int text_width(std::size_t characters, int scale) {
    return static_cast<int>(characters) * (glyph_width + 1) * scale;
}

// Printable ASCII stays, anything else shows as '?': the font has nothing more.
std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x80` test,
        // so a two-byte character would give two question marks instead of one.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (c >= 0xc0 || c < 0x80) {
            out += '?';  // a character that is not ASCII counts once, at its lead byte
        }
    }
    return out;
}

// Removes the last UTF-8 character.
void pop_character(std::string& text) {
    // Drops continuation bytes (10xxxxxx) from the end until a byte of another kind has gone too:
    // C3 A9 loses both bytes. Empty text stays as it is.
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((c & 0xc0) != 0x80) break;
    }
}

}  // namespace

// The scale is 1 for each full 320x180 that fits, so 1280x720 gives 4, and smaller pictures still
// get 1. The pointer starts in the centre.
Desktop::Desktop(int width, int height, std::string name)
    : width_(width), height_(height), scale_(std::max(1, std::min(width / 320, height / 180))), name_(std::move(name)),
      pointer_{width / 2, height / 2} {}

void Desktop::mouse(const proto::MouseEvent& event) {
    // Events of every type move the pointer. Positions are not checked here; the canvas clips
    // whatever lies outside the picture.
    pointer_ = {event.x, event.y};
    if (event.event_type == mouse_button_down) {
        clicks_.push_back(pointer_);
        if (clicks_.size() > trail_length) clicks_.pop_front();
    }
    wheel_x_ += event.wheel_delta_x;
    wheel_y_ += event.wheel_delta_y;
}

void Desktop::key(const proto::KeyEvent& event) {
    if (!event.down) return;
    // Text that comes with Ctrl, Alt or Meta is not typed, but Backspace and Enter are tested
    // first and work with them too.
    const bool shortcut = event.modifiers && (event.modifiers->ctrl || event.modifiers->alt || event.modifiers->meta);
    if (event.vk_code == vk_backspace) {
        pop_character(typed_);
    } else if (event.vk_code == vk_enter) {
        typed_ += '\n';
    } else if (!event.unicode.empty() && !shortcut) {
        typed_ += event.unicode;
    }
    // The limit counts bytes, not characters, and the oldest text goes first.
    if (typed_.size() > typed_limit) {
        // Cut at a character boundary so the text stays valid UTF-8.
        auto cut = typed_.size() - typed_limit;
        while (cut < typed_.size() && (static_cast<unsigned char>(typed_[cut]) & 0xc0) == 0x80) ++cut;
        typed_.erase(0, cut);
    }
}

// The background repaints every pixel, so the buffer may come with an old frame in it. Later
// drawing covers earlier drawing, so the order of the steps decides what stays visible.
void Desktop::render(std::chrono::system_clock::time_point now, std::vector<std::uint8_t>& rgb) {
    rgb.resize(static_cast<std::size_t>(width_) * height_ * 3);
    Canvas canvas(rgb, width_, height_);
    const int s = scale_;
    ++frames_;

    // Background: a vertical gradient, the same in every frame.
    for (int y = 0; y < height_; ++y) {
        const auto t = static_cast<double>(y) / height_;
        canvas.fill(0, y, width_, 1,
                    {static_cast<std::uint8_t>(30 + 20 * t), static_cast<std::uint8_t>(90 + 60 * t),
                     static_cast<std::uint8_t>(140 + 60 * t)});
    }

    const int bar_height = 12 * s;
    canvas.fill(0, 0, width_, bar_height, bar);
    canvas.text(3 * s, 3 * s, printable("Ostrivo demo desktop - " + name_), s, white);
    const auto size_text = fmt::format("{}x{}", width_, height_);
    // Right-aligned: at scale 4, "1280x720" is 8 * 6 * 4 = 192 pixels wide and starts at 1280 -
    // 192 - 12 = 1076.
    canvas.text(width_ - text_width(size_text.size(), s) - 3 * s, 3 * s, size_text, s, white);

    // The clock swings from side to side once every 20 seconds.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto clock_text = fmt::format("{:%H:%M:%S}.{} UTC", std::chrono::floor<std::chrono::seconds>(now),
                                        millis / 100 % 10);
    const int clock_scale = 3 * s;
    const int clock_room = std::max(0, width_ - text_width(clock_text.size(), clock_scale));
    // The sine is mapped to 0..1 of the free room: middle at 0 s, right end at 5 s, left end at 15
    // s.
    const double phase = std::sin(static_cast<double>(millis % 20000) / 20000.0 * 2 * M_PI);
    canvas.text(static_cast<int>(clock_room * (0.5 + 0.5 * phase)), bar_height + 8 * s, clock_text, clock_scale,
                clock_ink);

    // The typed text in a panel at the bottom, its latest lines.
    const int line_height = (glyph_height + 3) * s;
    const int panel_height = 5 * line_height + 4 * s;
    // At 1280x720 the panel is 5 * 40 + 16 = 216 pixels high and starts at row 488. In very small
    // pictures this turns negative and the canvas clips the rest.
    const int panel_top = height_ - panel_height - 4 * s;
    canvas.fill(4 * s, panel_top, width_ - 8 * s, panel_height, panel);
    // At 1280 wide this is 1216 / 24 = 50 characters. The minimum of 1 also keeps a negative
    // result from becoming a huge count in the cast.
    const auto per_line = static_cast<std::size_t>(std::max(1, (width_ - 16 * s) / ((glyph_width + 1) * s)));
    std::vector<std::string> lines{"Typed: "};
    for (char c : printable(typed_ + "_")) {
        if (c == '\n' || lines.back().size() >= per_line) lines.emplace_back();
        if (c != '\n') lines.back() += c;
    }
    // With seven lines, the loop draws lines[2] to lines[6].
    const auto shown = std::min<std::size_t>(lines.size(), 5);
    for (std::size_t i = 0; i < shown; ++i)
        canvas.text(8 * s, panel_top + 2 * s + static_cast<int>(i) * line_height, lines[lines.size() - shown + i], s,
                    ink);

    const auto status = fmt::format("frame {}  pointer {},{}  clicks {}  wheel {},{}", frames_, pointer_.x,
                                    pointer_.y, clicks_.size(), wheel_x_, wheel_y_);
    canvas.text(4 * s, panel_top - line_height, status, s, white);

    // Clicks, oldest first so the newest lies on top, then the pointer above all.
    for (std::size_t i = 0; i < clicks_.size(); ++i)
        canvas.disc(clicks_[i], click_radius(), i + 1 == clicks_.size() ? newest_click : older_click);
    canvas.pointer(pointer_, 12 * s);
}

}  // namespace ostrivo::demo
