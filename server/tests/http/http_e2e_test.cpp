// The HTTP surface of the real binary: layers, pages, static files, connection handling.

#include "http_client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

namespace ostrivo::e2e {
namespace {

// The answer's header is compared with this text as a whole, so the order of the names and the
// spacing between them count too. Ordinary answers and preflights are held to the same value.
constexpr const char* vary = "origin, access-control-request-method, access-control-request-headers";

// Creates the missing parent directories first, because a stream does not create them and would
// fail to open. The stream is a temporary: it is flushed and closed at the end of its statement,
// so the content is on disk when the function returns. Binary mode keeps the bytes as given.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The tests of this suite share one server process and one set of files, made before the first
// test. They only send requests and leave the files alone, so they can run in any order; a test
// that needs other files or options starts its own ServerProcess, as those further down do.
class HttpSurface : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ServerProcess();
        const auto root = server_->static_dir();
        write_file(root / "docs/index.html", "<p>docs</p>");
        write_file(root / "docs/readme.txt", "0123456789");
        write_file(root / "app.js", "let a;");
        write_file(root / "data.bin", "\x01\x02");
        // Has the same name as the page route, with other content, so that a test can tell which
        // of the two answered "/login".
        write_file(root / "login", "not the login page");
        write_file(server_->work_dir() / "secret.txt", "outside");
        // The first link leads out of the static directory and must give 404, the second stays
        // inside and must be served. Together they show that the target of a link decides, not the
        // fact that it is a link.
        std::filesystem::create_symlink(server_->work_dir() / "secret.txt", root / "escape.txt");
        std::filesystem::create_symlink(root / "app.js", root / "inside.js");
        // 196731 bytes: three blocks of 64 KiB and a rest of 123, so the size is no multiple of a
        // round buffer size.
        std::string big(3 * 64 * 1024 + 123, '\0');
        // The cast keeps the low eight bits of i * 7: byte 36 is 252 and byte 37 is 259 - 256 = 3.
        // Neighbouring bytes differ, so a piece that is lost or shifted by a few bytes shows up in
        // the comparison.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
        write_file(root / "big.bin", big);
        big_ = big;
    }
    // The suite owns the process through a raw pointer, so it has to be freed here, once the last
    // test is done.
    static void TearDownTestSuite() { delete server_; }

    static HttpResponse get(const std::string& target, const Headers& headers = {}) {
        return http_request(server_->port(), "GET", target, headers);
    }

    static ServerProcess* server_;
    static std::string big_;
};

ServerProcess* HttpSurface::server_ = nullptr;
std::string HttpSurface::big_;

TEST_F(HttpSurface, AnswersByPathAndMethod) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        // Empty where the answer is expected to name no content type.
        const char* content_type;
        const char* body;  // nullptr: not checked
    };
    // The charset tells the two sources of a page apart: "/login" comes from the route table with
    // "charset=utf-8", "/login.html" from the static files without it. Routes match exactly, so
    // "/health/" falls through to the files and gives 404. A PUT to a missing file gives 405 and
    // not 404, so the method counts before the file's existence does. "%72" is an escaped "r" and
    // reaches readme.txt.
    const Case cases[] = {
        {"GET", "/health", 200, "text/plain; charset=utf-8", "OK"},
        {"GET", "/health?probe=1", 200, "text/plain; charset=utf-8", "OK"},
        {"POST", "/health", 405, "", ""},
        {"DELETE", "/health", 405, "", ""},
        {"GET", "/health/", 404, "", ""},
        {"GET", "/login", 200, "text/html; charset=utf-8", nullptr},
        {"GET", "/dashboard", 200, "text/html; charset=utf-8", nullptr},
        {"POST", "/login", 405, "", ""},
        {"GET", "/", 200, "text/html", nullptr},
        {"GET", "/login.html", 200, "text/html", nullptr},
        {"GET", "/app.js", 200, "text/javascript", "let a;"},
        {"GET", "/data.bin", 200, "application/octet-stream", "\x01\x02"},
        {"GET", "/docs/", 200, "text/html", "<p>docs</p>"},
        {"GET", "/docs/readme.txt", 200, "text/plain", "0123456789"},
        {"GET", "/docs/%72eadme.txt", 200, "text/plain", "0123456789"},
        {"GET", "/inside.js", 200, "text/javascript", "let a;"},
        {"GET", "/missing.txt", 404, "", ""},
        {"GET", "/api/codes/123456", 404, "", ""},
        {"PUT", "/missing.txt", 405, "", ""},
        {"POST", "/app.js", 405, "", ""},
    };
    for (const auto& c : cases) {
        const auto response = http_request(server_->port(), c.method, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(response.header("content-type"), c.content_type) << c.method << " " << c.target;
        if (c.body) EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
        // Checked for each case, the 404 and 405 answers included, although no Origin header is
        // passed in.
        EXPECT_EQ(response.header("access-control-allow-origin"), "*") << c.target;
        EXPECT_EQ(response.header("vary"), vary) << c.target;
    }
    // The static files write this list with a space after the comma; the router's own 405 answers
    // write "GET,HEAD" without one.
    EXPECT_EQ(http_request(server_->port(), "PUT", "/missing.txt").header("allow"), "GET, HEAD");
    // Compares the page byte for byte with the sample on disk. The empty braces make the
    // end-of-stream iterator.
    std::ifstream login(sample_page("login.html"));
    EXPECT_EQ(get("/login").body, std::string(std::istreambuf_iterator<char>(login), {}));
}

// Covers plain and escaped dot segments ("%2e" is a dot), escaped slashes ("%2F"), backslashes, a
// NUL byte, a byte that is not UTF-8 and the link that leads outside. Some of these name a file
// that does exist inside the root, such as "/docs%2Freadme.txt" and "/./app.js": they are refused
// for their form, not for where they end up.
TEST_F(HttpSurface, PathsThatWouldLeaveTheRootAreNotFound) {
    for (const char* target : {"/../secret.txt", "/docs/../../secret.txt", "/%2e%2e/secret.txt",
                               "/docs/%2E%2E/%2E%2E/secret.txt", "/docs%2Freadme.txt", "/docs%2freadme.txt",
                               "/docs%5Creadme.txt", "/docs\\readme.txt", "/escape.txt", "/%00", "/%FF.txt",
                               "/./app.js"}) {
        const auto response = get(target);
        EXPECT_EQ(response.status, 404u) << target;
        EXPECT_EQ(response.body, "") << target;
    }
}

// The slash goes between path and query, so "/docs?x=1" becomes "/docs/?x=1"; without a query no
// "?" is added. Status 307 makes the client repeat the request with the same method.
TEST_F(HttpSurface, DirectoryWithoutSlashRedirects) {
    const auto response = get("/docs?x=1");
    EXPECT_EQ(response.status, 307u);
    EXPECT_EQ(response.header("location"), "/docs/?x=1");
    EXPECT_EQ(get("/docs").header("location"), "/docs/");
}

TEST_F(HttpSurface, RouteTablePathsAreNeverFiles) {
    EXPECT_NE(get("/login").body, "not the login page");
}

// The body of a GET is the measure for the HEAD of the same target: its length must be announced
// although no body follows. For "/big.bin" that is 196731, for the empty 404 answer it is "0".
TEST_F(HttpSurface, HeadMatchesGetWithoutBody) {
    for (const char* target : {"/health", "/login", "/app.js", "/missing.txt", "/big.bin"}) {
        const auto with_body = get(target);
        const auto head = http_request(server_->port(), "HEAD", target);
        EXPECT_EQ(head.status, with_body.status) << target;
        EXPECT_EQ(head.body, "") << target;
        EXPECT_EQ(head.header("content-length"), std::to_string(with_body.body.size())) << target;
        EXPECT_EQ(head.header("content-type"), with_body.header("content-type")) << target;
    }
}

// The targets include a path that no route or file has and one for WebSockets, and these get 200
// as well. Credentials must stay unmentioned: browsers do not accept them together with a wildcard
// origin.
TEST_F(HttpSurface, OptionsIsAPreflightOnEveryPath) {
    for (const char* target : {"/api/codes", "/health", "/nowhere", "/ws/agent"}) {
        const auto response = http_request(server_->port(), "OPTIONS", target,
                                           {{"Origin", "https://console.example"},
                                            {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(response.status, 200u) << target;
        EXPECT_EQ(response.body, "") << target;
        EXPECT_EQ(response.header("access-control-allow-origin"), "*") << target;
        EXPECT_EQ(response.header("access-control-allow-methods"), "*") << target;
        EXPECT_EQ(response.header("access-control-allow-headers"), "*") << target;
        EXPECT_EQ(response.header("vary"), vary) << target;
        EXPECT_FALSE(response.has_header("access-control-allow-credentials")) << target;
        EXPECT_FALSE(response.has_header("access-control-max-age")) << target;
    }
    // An ordinary request with an Origin gets the allowed origin only; the list of methods belongs
    // to the preflight answer.
    const auto plain = get("/health", {{"Origin", "https://console.example"}});
    EXPECT_EQ(plain.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(plain.has_header("access-control-allow-methods"));
}

TEST_F(HttpSurface, ByteRanges) {
    struct Case {
        const char* range;
        unsigned status;
        const char* body;
        const char* content_range;
    };
    // The file holds ten bytes, 0 to 9, and both ends of a range are inclusive. An end beyond the
    // file is cut to 9, and "-2" means the last two bytes, from 10 - 2 = 8. A range that holds no
    // byte of the file gives 416 with the size alone. Several ranges at once or another unit are
    // ignored, and the whole file comes with 200.
    const Case cases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=-0", 416, "", "bytes */10"},
        {"bytes=0-1,4-5", 200, "0123456789", ""},
        {"items=0-1", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        const auto response = get("/docs/readme.txt", {{"Range", c.range}});
        EXPECT_EQ(response.status, c.status) << c.range;
        EXPECT_EQ(response.body, c.body) << c.range;
        EXPECT_EQ(response.header("content-range"), c.content_range) << c.range;
    }
    // Starts 6 bytes before the 64 KiB mark at 65536 and ends past the next one at 131072, so the
    // part spans three blocks of that size. It is 65551 bytes long; the + 1 counts the last byte,
    // which belongs to the range.
    const auto tail = get("/big.bin", {{"Range", "bytes=65530-131080"}});
    EXPECT_EQ(tail.status, 206u);
    EXPECT_EQ(tail.body, big_.substr(65530, 131080 - 65530 + 1));
}

TEST_F(HttpSurface, LargeFilesArriveWhole) {
    const auto response = get("/big.bin");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body.size(), big_.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both bodies of almost 200 KB.
    EXPECT_TRUE(response.body == big_);
}

TEST_F(HttpSurface, ConditionalRequestsOnModificationTime) {
    const auto first = get("/app.js");
    const auto modified = first.header("last-modified");
    // Without a date the requests below would test nothing, so the test stops here.
    ASSERT_FALSE(modified.empty());
    // Sends back the very time the server gave, so an equal time has to count as not modified.
    const auto again = get("/app.js", {{"If-Modified-Since", modified}});
    EXPECT_EQ(again.status, 304u);
    EXPECT_EQ(again.body, "");
    // The file was written when the suite started and is newer than this date, so it is sent
    // again. The next request carries a value that is no date at all, which is ignored rather than
    // refused.
    EXPECT_EQ(get("/app.js", {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}).status, 200u);
    EXPECT_EQ(get("/app.js", {{"If-Modified-Since", "yesterday"}}).status, 200u);
}

TEST(Pages, MissingOrUnreadablePagesAnswerPageNotFound) {
    ServerOptions options;
    options.sample_pages = false;
    ServerProcess server(options);
    for (const char* target : {"/login", "/dashboard"}) {
        const auto response = http_request(server.port(), "GET", target);
        EXPECT_EQ(response.status, 404u) << target;
        EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8") << target;
        EXPECT_EQ(response.body, "Page not found") << target;
    }
    // Without the sample pages there is nothing to serve for the root either.
    EXPECT_EQ(http_request(server.port(), "GET", "/").status, 404u);

    // The pages are read anew for each request: a file that appears or changes while the server
    // runs shows in the next answer, without a restart. Opening the stream again empties the file
    // first, so the second text replaces the first.
    std::ofstream(server.static_dir() / "login.html") << "<h1>fresh</h1>";
    EXPECT_EQ(http_request(server.port(), "GET", "/login").body, "<h1>fresh</h1>");
    std::ofstream(server.static_dir() / "login.html") << "<h1>changed</h1>";
    EXPECT_EQ(http_request(server.port(), "GET", "/login").body, "<h1>changed</h1>");
    // The bytes FF and FE never occur in UTF-8. Such a page is answered like a missing one, and
    // neither case may log an error.
    std::ofstream(server.static_dir() / "dashboard.html") << "\xff\xfe not text";
    EXPECT_EQ(http_request(server.port(), "GET", "/dashboard").body, "Page not found");
    EXPECT_EQ(server.output().find("ERROR"), std::string::npos);
}

TEST(RequestLogging, ServerErrorsAreLoggedWithClassificationAndLatency) {
    ServerProcess server;
    // Common Linux file systems allow 255 bytes for a name, so 300 are too many.
    const std::string too_long(300, 'a');  // a name the file system refuses: an I/O failure, not a missing file
    const auto response = http_request(server.port(), "GET", "/" + too_long);
    EXPECT_EQ(response.status, 500u);
    // The client can have its answer before the log line has come through, so the test waits for
    // the line instead of looking once.
    const auto log = server.wait_for_output("response failed");
    ASSERT_TRUE(log);
    EXPECT_TRUE(std::regex_search(*log, std::regex("ERROR ostrivo_server::http: response failed "
                                                   "classification=Status code: 500 Internal Server Error "
                                                   "latency=\\d+ ms\n")))
        << *log;
    // A 4xx answer is no failure of the server: it is not logged. (Only the log's own
    // texts are searched: the port in the start-up lines may contain any digits.)
    http_request(server.port(), "GET", "/missing");
    const auto after = server.output();
    EXPECT_EQ(after.find("Status code: 404"), std::string::npos) << after;
    // The first and the last occurrence are the same, so the text stands in the log exactly once,
    // from the failure above.
    EXPECT_EQ(after.find("response failed"), after.rfind("response failed")) << after;
}

TEST(Connections, PipelinedRequestsAreAnsweredInOrder) {
    ServerProcess server;
    // All four requests go out in one piece. The three bytes "abc" must be consumed although the
    // POST is refused, or they would become the start of the next request line. The last request
    // asks for the connection to be closed, which ends the exchange.
    const auto answer = raw_exchange(server.port(),
                                     "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                     "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto first = answer.find("HTTP/1.1 200 OK");
    const auto second = answer.find("HTTP/1.1 404 Not Found");
    const auto third = answer.find("HTTP/1.1 405 Method Not Allowed");
    // Searches from the 405 onwards, as a search from the start would find the first answer again.
    // If the 405 is missing, third is npos and still passes the order check, but then this search
    // finds nothing and the last expectation fails.
    const auto fourth = answer.find("HTTP/1.1 200 OK", third);
    ASSERT_NE(first, std::string::npos) << answer;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(fourth, std::string::npos) << answer;
}

TEST(Connections, MalformedRequestsGet400AndTheConnectionCloses) {
    ServerProcess server;
    for (const char* request : {"NOT A REQUEST\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n",
                                "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
                                "GET /health HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
        const auto answer = raw_exchange(server.port(), request);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the answer begins with the text.
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << request << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
    const std::string huge_header = "GET /health HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(raw_exchange(server.port(), huge_header).rfind("HTTP/1.1 431", 0), 0u);
    // An overlong target gets the same status as an overlong header.
    const std::string huge_target = "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(raw_exchange(server.port(), huge_target).rfind("HTTP/1.1 431", 0), 0u);
    // After all these refusals the same process still serves a normal request.
    EXPECT_EQ(http_request(server.port(), "GET", "/health").body, "OK");
}

TEST(Connections, AStalledClientHoldsUpNobody) {
    ServerProcess server;
    // The request breaks off in the middle of a header, so the server can neither answer it nor
    // reject it yet.
    std::thread stalled([&] { raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost:", std::chrono::seconds(3)); });
    // Gives the stalled connection time to be in place before the others arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(http_request(server.port(), "GET", "/health").body, "OK");
    // The thread uses server by reference, and destroying a thread that was not joined ends the
    // program.
    stalled.join();
}

}  // namespace
}  // namespace ostrivo::e2e
