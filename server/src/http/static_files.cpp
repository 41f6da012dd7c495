/*
 * Serves files below a root directory as replies to GET and HEAD requests. A request path is first
 * split and decoded into segments, then joined to the root and opened on the blocking pool, which
 * also checks that the resolved path is still inside the root. The opened file and its status
 * information then decide the reply: not modified, a byte range, the whole file, or an error. The
 * reply carries an open file with an offset and a length, not the contents, so the connection
 * reads the bytes while it sends them.
 */
#include "http/static_files.hpp"

#include "http/blocking.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace ostrivo::http {
namespace {

// Extensions are stored without the dot, since the lookup compares them with what follows the last
// dot of a name.
struct ContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array content_types{
    ContentType{"html", "text/html"},       ContentType{"htm", "text/html"},
    ContentType{"css", "text/css"},         ContentType{"js", "text/javascript"},
    ContentType{"mjs", "text/javascript"},  ContentType{"json", "application/json"},
    ContentType{"map", "application/json"}, ContentType{"txt", "text/plain"},
    ContentType{"xml", "text/xml"},         ContentType{"svg", "image/svg+xml"},
    ContentType{"png", "image/png"},        ContentType{"jpg", "image/jpeg"},
    ContentType{"jpeg", "image/jpeg"},      ContentType{"gif", "image/gif"},
    ContentType{"webp", "image/webp"},      ContentType{"ico", "image/x-icon"},
    ContentType{"woff", "font/woff"},       ContentType{"woff2", "font/woff2"},
    ContentType{"ttf", "font/ttf"},         ContentType{"otf", "font/otf"},
    ContentType{"wasm", "application/wasm"}, ContentType{"pdf", "application/pdf"},
    ContentType{"mp4", "video/mp4"},        ContentType{"webm", "video/webm"},
};

// ASCII-style comparison for extensions, so "PNG" matches "png". The casts matter: std::tolower is
// undefined for negative values, which a plain char holds for bytes above 127 where it is signed.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The decoded path segments under the root, or nothing when the path would leave it
// (dot segments, encoded slashes, backslashes, NUL) or is not UTF-8.
std::optional<std::vector<std::string>> safe_segments(std::string_view raw_path) {
    std::vector<std::string> segments;
    // Starts after the leading slash. Empty segments are skipped, so "/a//b/" gives "a" and "b",
    // and "/" gives an empty list, which stands for the root itself.
    std::size_t start = 1;
    while (start <= raw_path.size()) {
        auto end = raw_path.find('/', start);
        if (end == std::string_view::npos) end = raw_path.size();
        // Decoding comes after splitting: an encoded slash then ends up inside a segment, where
        // the check below finds it, instead of passing for a separator.
        std::string segment = percent_decode(raw_path.substr(start, end - start));
        start = end + 1;
        if (segment.empty()) continue;
        // The explicit length 3 keeps the NUL in the searched set; without it the view would stop
        // before that character.
        if (segment == "." || segment == ".." || !is_valid_utf8(segment) ||
            segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            return std::nullopt;
        segments.push_back(std::move(segment));
    }
    return segments;
}

std::string http_date(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::array<char, 64> text{};
    const auto n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text.data(), n);
}

// Accepts just the format http_date writes, with nothing after it. Any other text gives no value,
// and the caller then ignores the condition. timegm reads the fields as UTC, where mktime would
// shift them by the local time zone.
std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::tm utc{};
    const std::string copy(text);
    const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return timegm(&utc);
}

// `first` is an offset from the start of the file; unlike the header's "a-b", the end is kept as a
// length.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t length;
};

enum class RangeOutcome { whole, partial, unsatisfiable };

// One "bytes=a-b" range. Several ranges or an unreadable header serve the whole file,
// as a server may ignore a Range header it does not take up.
RangeOutcome parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
    constexpr std::string_view prefix = "bytes=";
    if (header.substr(0, prefix.size()) != prefix) return RangeOutcome::whole;
    header.remove_prefix(prefix.size());
    if (header.find(',') != std::string_view::npos) return RangeOutcome::whole;
    const auto dash = header.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::whole;
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        // Nineteen digits at most stay below 2^64, so the multiplication below cannot overflow.
        if (digits.empty() || digits.size() > 19) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    };
    const auto first_text = header.substr(0, dash);
    const auto last_text = header.substr(dash + 1);
    // "bytes=-200" asks for the last 200 bytes: of 1000 bytes that is first 800, length 200. A
    // suffix longer than the file is cut to its size.
    if (first_text.empty()) {
        const auto suffix = number(last_text);
        if (!suffix) return RangeOutcome::whole;
        if (*suffix == 0 || size == 0) return RangeOutcome::unsatisfiable;
        const auto length = std::min(*suffix, size);
        range = {size - length, length};
        return RangeOutcome::partial;
    }
    const auto first = number(first_text);
    if (!first) return RangeOutcome::whole;
    // The test for an empty file keeps size - 1 from wrapping around. An end past the file is cut:
    // "bytes=900-5000" of 1000 bytes gives first 900, length 100.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto given = number(last_text);
        if (!given || *given < *first) return RangeOutcome::whole;
        last = std::min(*given, last);
    }
    // Must precede the subtraction below: with first 1500 and last 999 the unsigned length would
    // wrap to a huge number.
    if (*first >= size) return RangeOutcome::unsatisfiable;
    range = {*first, last - *first + 1};
    return RangeOutcome::partial;
}

// `info` is filled in only once the file has been opened and examined, so read it only for the
// kinds file and directory.
struct Opened {
    enum class Kind { file, directory, missing, failed } kind = Kind::failed;
    FileHandle file;
    struct stat info {};
};

// Opens `path` when it resolves inside `root`; a link that points outside is missing.
Opened open_under_root(const std::filesystem::path& root, const std::filesystem::path& path) {
    Opened opened;
    std::array<char, PATH_MAX> real_root{}, real_path{};
    if (::realpath(root.c_str(), real_root.data()) == nullptr ||
        ::realpath(path.c_str(), real_path.data()) == nullptr) {
        // A path that does not resolve, or a loop of links, counts as missing (404); other errors,
        // such as denied permission, count as failed (500).
        opened.kind = (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? Opened::Kind::missing
                                                                             : Opened::Kind::failed;
        return opened;
    }
    const std::string_view inside(real_path.data()), top(real_root.data());
    // The character after the prefix must be a slash: with the root "/srv/www", the path
    // "/srv/www2/a" shares the prefix but lies outside.
    if (inside != top && (inside.substr(0, top.size()) != top || inside[top.size()] != '/')) {
        opened.kind = Opened::Kind::missing;
        return opened;
    }
    // O_NONBLOCK: a FIFO under the root must not hold a pool thread.
    FileHandle file(::open(real_path.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // The status is taken from the descriptor, not the path, so type and size belong to the very
    // file that will be sent.
    if (!file || ::fstat(file.fd(), &opened.info) != 0) {
        opened.kind = (errno == ENOENT) ? Opened::Kind::missing : Opened::Kind::failed;
        return opened;
    }
    if (S_ISDIR(opened.info.st_mode)) opened.kind = Opened::Kind::directory;
    else if (S_ISREG(opened.info.st_mode)) opened.kind = Opened::Kind::file;
    else opened.kind = Opened::Kind::missing;  // devices, sockets and FIFOs are not served
    opened.file = std::move(file);
    return opened;
}

Reply serve_file(const Exchange& exchange, FileHandle file, const struct stat& info, std::string_view name) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const auto modified = info.st_mtim.tv_sec;
    const auto& header = exchange.header();

    Reply reply;
    reply.message.set(bhttp::field::last_modified, http_date(modified));
    reply.message.set(bhttp::field::accept_ranges, "bytes");
    // Checked before the range, so an unchanged file gives 304 even when a range was asked for.
    // Whole seconds are compared, as the header's date has no fractions.
    if (const auto since = header.find(bhttp::field::if_modified_since); since != header.end()) {
        if (const auto when = parse_http_date(since->value()); when && modified <= *when) {
            reply.message.result(Status::not_modified);
            return reply;
        }
    }
    reply.message.set(bhttp::field::content_type, content_type_for(name));

    ByteRange range{0, size};
    auto outcome = RangeOutcome::whole;
    if (const auto requested = header.find(bhttp::field::range); requested != header.end())
        outcome = parse_range(requested->value(), size, range);
    switch (outcome) {
        case RangeOutcome::unsatisfiable:
            reply.message.result(Status::range_not_satisfiable);
            reply.message.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
            reply.message.erase(bhttp::field::content_type);
            return reply;
        case RangeOutcome::partial:
            reply.message.result(Status::partial_content);
            // The header's end is inclusive: first 900 and length 100 of 1000 bytes read "bytes
            // 900-999/1000".
            reply.message.set(bhttp::field::content_range,
                              fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
            break;
        case RangeOutcome::whole:
            reply.message.result(Status::ok);
            range = {0, size};
            break;
    }
    reply.file = FileRange{std::move(file), range.first, range.length};
    return reply;
}

}  // namespace

// Only the last extension counts: "app.min.js" is looked up as "js". The result views a string
// literal, so it stays valid after the call.
std::string_view content_type_for(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos) {
        const auto extension = file_name.substr(dot + 1);
        for (const auto& entry : content_types)
            if (iequals(entry.extension, extension)) return entry.type;
    }
    return "application/octet-stream";
}

Handler static_files(std::filesystem::path root) {
    // `root` lives in the closure, not in the coroutine's frame, so the handler must outlive every
    // call still in progress.
    return [root = std::move(root)](Exchange& exchange) -> asio::awaitable<Reply> {
        if (exchange.method() != bhttp::verb::get && exchange.method() != bhttp::verb::head) {
            Reply reply = empty(Status::method_not_allowed);
            reply.message.set(bhttp::field::allow, "GET, HEAD");
            co_return reply;
        }
        const auto path = exchange.path();
        auto segments = safe_segments(path);
        if (!segments) co_return empty(Status::not_found);

        const bool wants_directory = path.ends_with('/');
        std::filesystem::path target = root;
        for (const auto& segment : *segments) target /= segment;
        if (wants_directory) target /= "index.html";

        // Capturing by reference works because this coroutine stays suspended, with `target`
        // alive, until the pool has finished.
        Opened opened = co_await run_blocking(exchange.blocking_executor(),
                                              [&root, &target] { return open_under_root(root, target); });
        switch (opened.kind) {
            case Opened::Kind::missing: co_return empty(Status::not_found);
            case Opened::Kind::failed: co_return empty(Status::internal_server_error);
            case Opened::Kind::directory: {
                // Here "index.html" is itself a directory, so adding another slash would not help.
                if (wants_directory) co_return empty(Status::not_found);
                // "/docs?x=1" is sent on to "/docs/?x=1", so that relative links in the index page
                // resolve below "/docs/". The path is used still encoded, as it arrived.
                Reply reply = empty(Status::temporary_redirect);
                std::string location(path);
                location += '/';
                if (!exchange.query().empty()) {
                    location += '?';
                    location += exchange.query();
                }
                reply.message.set(bhttp::field::location, location);
                co_return reply;
            }
            case Opened::Kind::file: break;
        }
        co_return serve_file(exchange, std::move(opened.file), opened.info, target.filename().native());
    };
}

}  // namespace ostrivo::http
