#include "store/pg/connection.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <libpq-fe.h>

#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

namespace ostrivo::store::pg {
namespace {

// libpq's messages run over several lines, indented with tabs: one line for the log.
std::string one_line(std::string_view message) {
    std::string text;
    for (const char c : message) {
        if (c == '\n' || c == '\t' || c == '\r') {
            if (!text.empty() && text.back() != ' ') text += ' ';
        } else {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Lost connections are told apart from refused statements by the connection's state,
// and by the SQLSTATE classes of a server that is going away (57P01 and friends).
bool connection_failed(const PGconn* conn, const PGresult* result) {
    if (PQstatus(conn) != CONNECTION_OK) return true;
    if (!result) return true;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (!state) return false;
    const std::string_view code(state);
    return code.starts_with("08") || code.starts_with("57P");
}

}  // namespace

std::string error_text(const pg_conn* conn) { return one_line(conn ? PQerrorMessage(conn) : "out of memory"); }

bool is_postgres_url(std::string_view url) {
    return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

std::string masked_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return "(unparsable URL)";
    boost::urls::url copy(*parsed);
    if (copy.has_password()) copy.set_password("****");
    // A password can also come as a query parameter.
    for (auto param : copy.params()) {
        if (param.key == "password") {
            copy.params().set("password", "****");
            break;
        }
    }
    return std::string(copy.buffer());
}

Result::Result(pg_result* result) : result_(result) {}
Result::~Result() { PQclear(result_); }
Result::Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }

int Result::rows() const { return PQntuples(result_); }
bool Result::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

std::string Result::text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::optional<std::string> Result::optional_text(int row, int column) const {
    if (is_null(row, column)) return std::nullopt;
    return text(row, column);
}

std::int64_t Result::integer(int row, int column) const {
    const char* begin = PQgetvalue(result_, row, column);
    const char* end = begin + PQgetlength(result_, row, column);
    std::int64_t value = 0;
    if (std::from_chars(begin, end, value).ec != std::errc{}) throw StoreError("not a number in a database answer");
    return value;
}

std::uint64_t Result::affected() const {
    const std::string_view count = PQcmdTuples(result_);
    std::uint64_t value = 0;
    std::from_chars(count.data(), count.data() + count.size(), value);
    return value;
}

Connection::Connection(const std::string& url, std::chrono::seconds timeout) {
    // Later keywords override earlier ones: the URL's own settings win over these. A
    // server that stops answering is given up on after about ten seconds, not the
    // system's TCP timeout of many minutes.
    const std::string seconds = std::to_string(timeout.count());
    const std::array<const char*, 8> keywords = {"connect_timeout",     "application_name", "keepalives_idle",
                                                 "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                                 "dbname",              nullptr};
    const std::array<const char*, 8> values = {seconds.c_str(), "ostrivo-server", "5", "2", "3", "10000",
                                               url.c_str(),     nullptr};
    conn_ = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string problem = error_text(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw Unavailable(problem);
    }
    // Notices (such as "relation already exists, skipping") are not for the log.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::usable() const { return PQstatus(conn_) == CONNECTION_OK; }

Result Connection::exec(std::string_view sql, std::initializer_list<Param> params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& param : params) values.push_back(param.data());
    const std::string statement(sql);
    // Without values the simple protocol runs it, which also takes several statements at
    // once (a migration step).
    PGresult* raw = values.empty() ? PQexec(conn_, statement.c_str())
                                   : PQexecParams(conn_, statement.c_str(), static_cast<int>(values.size()),
                                                  nullptr, values.data(), nullptr, nullptr, 0);
    Result result(raw);
    const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    if (connection_failed(conn_, raw)) throw Unavailable(error_text(conn_));
    throw StoreError(raw ? one_line(PQresultErrorMessage(raw)) : error_text(conn_));
}

bool Connection::answers_within(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    if (PQsendQuery(conn_, "SELECT 1") == 0) return false;
    // The query is a few bytes: it leaves at once, or the socket is in trouble.
    if (PQflush(conn_) != 0) return false;
    bool answered = false;
    for (;;) {
        if (PQconsumeInput(conn_) == 0) return false;
        // Results are taken only while libpq holds them whole, so that no call blocks.
        while (PQisBusy(conn_) == 0) {
            PGresult* result = PQgetResult(conn_);
            if (!result) return answered && usable();
            answered = answered || PQresultStatus(result) == PGRES_TUPLES_OK;
            PQclear(result);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd socket{PQsocket(conn_), POLLIN, 0};
        if (::poll(&socket, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
}

void Connection::roll_back() noexcept {
    if (!usable()) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
}

}  // namespace ostrivo::store::pg
