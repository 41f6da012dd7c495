#pragma once
// One connection to a PostgreSQL server through libpq, used from one thread at a time.
// Every value goes to the server as a bound parameter: no SQL text is built from input.

#include "store/store_error.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

struct pg_conn;
struct pg_result;

namespace ostrivo::store::pg {

// True for the URLs that name a PostgreSQL database: postgres://… and postgresql://….
bool is_postgres_url(std::string_view url);

// The URL as it may be shown: the password, if any, replaced by "****".
std::string masked_url(std::string_view url);

// libpq's latest error message for the connection, on one line.
std::string error_text(const pg_conn* conn);

// A bound value: text, or SQL NULL when absent.
class Param {
public:
    Param(std::nullopt_t) {}
    Param(std::string_view text) : text_(text) {}
    Param(const std::string& text) : text_(text) {}
    Param(const char* text) : text_(text) {}
    Param(const std::optional<std::string>& text) : text_(text) {}
    Param(std::int64_t number) : text_(std::to_string(number)) {}
    Param(std::uint32_t number) : text_(std::to_string(number)) {}
    Param(int number) : text_(std::to_string(number)) {}

    const char* data() const { return text_ ? text_->c_str() : nullptr; }

private:
    std::optional<std::string> text_;
};

// The rows of a statement's answer, in libpq's text form.
class Result {
public:
    explicit Result(pg_result* result);
    ~Result();
    Result(Result&& other) noexcept;
    Result& operator=(Result&&) = delete;

    int rows() const;
    bool is_null(int row, int column) const;
    std::string text(int row, int column) const;
    std::optional<std::string> optional_text(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    // How many rows an INSERT, UPDATE or DELETE touched.
    std::uint64_t affected() const;

private:
    pg_result* result_;
};

class Connection {
public:
    // Connects within `timeout`; throws Unavailable with libpq's reason.
    Connection(const std::string& url, std::chrono::seconds timeout);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement. Throws Unavailable when the connection is lost (it is then
    // broken for good), StoreError when the server refuses the statement.
    Result exec(std::string_view sql, std::initializer_list<Param> params = {});

    // Runs `work` inside BEGIN … COMMIT, rolling back when it throws.
    template <class Work>
    auto transaction(Work work) {
        exec("BEGIN");
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                exec("COMMIT");
            } else {
                auto result = work();
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            roll_back();
            throw;
        }
    }

    // Asks the server for a trivial answer and waits at most `deadline` for it. False when
    // none came: a server that is stopped but whose host still acknowledges every packet
    // is found out only this way. The connection is then of no further use.
    bool answers_within(std::chrono::milliseconds deadline);

    // False once the server is out of reach; the connection is then of no further use.
    bool usable() const;

    pg_conn* native() const { return conn_; }

private:
    void roll_back() noexcept;

    pg_conn* conn_ = nullptr;
};

}  // namespace ostrivo::store::pg
