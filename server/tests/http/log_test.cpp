#include "log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

namespace ostrivo::log {
namespace {

// Runs `write_lines` with standard output sent to a pipe and returns what arrived.
template <class Fn>
std::string capture_stdout(Fn write_lines) {
    // Nothing reads the pipe until write_lines has returned, so its output must fit into the
    // pipe's buffer.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(fds[1], 1);
    write_lines();
    // Lines still in the buffer would otherwise go to the real standard output once it is
    // restored. The read loop ends only when both write ends, descriptor 1 and fds[1], are closed.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[1]);
    std::string text;
    char piece[4096];
    ssize_t n;
    while ((n = ::read(fds[0], piece, sizeof piece)) > 0) text.append(piece, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return text;
}

TEST(LogLine, PlainLayout) {
    const auto text = capture_stdout([] {
        init(false);
        info(target::server, "Ostrivo Server v{}", "0.1.0");
        warn(target::relay, "Invalid session ID: {}", "abc");
        error(target::session, "boom");
        write(Level::error, target::http, "response failed",
              {{"classification", "Status code: 500 Internal Server Error"}, {"latency", "0 ms"}});
    });
    const std::regex layout(
        "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO ostrivo_server: Ostrivo Server v0\\.1\\.0\n"
        "\\S+Z  WARN ostrivo_server::relay: Invalid session ID: abc\n"
        "\\S+Z ERROR ostrivo_server::session: boom\n"
        "\\S+Z ERROR ostrivo_server::http: response failed "
        "classification=Status code: 500 Internal Server Error latency=0 ms\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(LogLine, ColouredLayoutWrapsTimestampLevelAndTarget) {
    const auto text = capture_stdout([] {
        init(true);
        info(target::server, "hello");
        // The mode outlasts the test, so it is set back for those that follow.
        init(false);
    });
    const std::regex layout(
        "\x1b\\[2m\\S+Z\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m \x1b\\[2mostrivo_server:\x1b\\[0m hello\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

// The timestamp is the wall clock's, in UTC, to the second: the line lies between two
// readings of the C library's own calendar.
TEST(LogLine, TimestampIsTheCurrentTimeInUtc) {
    const auto utc_text = [](std::time_t at) {
        std::tm parts{};
        gmtime_r(&at, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        return std::string(text);
    };
    const auto before = utc_text(std::time(nullptr));
    const auto text = capture_stdout([] {
        init(false);
        info(target::server, "now");
    });
    const auto after = utc_text(std::time(nullptr));
    const auto stamp = text.substr(0, before.size());
    EXPECT_GE(stamp, before) << text;
    EXPECT_LE(stamp, after) << text;
}

}  // namespace
}  // namespace ostrivo::log
