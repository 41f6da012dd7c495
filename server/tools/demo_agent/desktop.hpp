#pragma once
// The demo agent's synthetic desktop: a moving clock, the pointer where the last
// mouse event put it, a trail of the latest clicks and the text typed so far,
// drawn into an RGB picture (three bytes per pixel, rows top to bottom).

#include "proto/message.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace ostrivo::demo {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

class Desktop {
public:
    Desktop(int width, int height, std::string name);

    int width() const { return width_; }
    int height() const { return height_; }

    void mouse(const proto::MouseEvent& event);
    void key(const proto::KeyEvent& event);

    const std::string& typed() const { return typed_; }
    const std::deque<Point>& clicks() const { return clicks_; }

    // The whole picture at `now`; `rgb` is resized to width * height * 3.
    void render(std::chrono::system_clock::time_point now, std::vector<std::uint8_t>& rgb);

    // Clicks kept in the trail, and characters of typed text kept.
    static constexpr std::size_t trail_length = 12;
    static constexpr std::size_t typed_limit = 400;
    // Radius of a click's mark, in pixels.
    int click_radius() const { return 4 * scale_; }

private:
    int width_;
    int height_;
    int scale_;  // pixels per font pixel of the captions
    std::string name_;
    Point pointer_;
    std::deque<Point> clicks_;
    std::string typed_;
    std::int64_t wheel_x_ = 0;
    std::int64_t wheel_y_ = 0;
    std::uint64_t frames_ = 0;
};

}  // namespace ostrivo::demo
