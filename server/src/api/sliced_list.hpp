#pragma once
// Long JSON lists made and sent slice by slice: each slice copies one page of
// records from a registry under one short hold of its lock, writes them as
// text and goes out as one piece of the body; the worker serves its other
// connections before the next slice. A list of a hundred thousand records
// then neither holds the worker nor the registry, and is never all in memory.

#include "http/reply.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ostrivo::api {

// The text of a JSON array under construction; puts the commas between items.
class JsonArrayText {
public:
    // The text to append the next item to.
    std::string& next_item() {
        if (items_++ > 0) text_ += ',';
        return text_;
    }
    void close() { text_ += ']'; }
    // What was written since the last call.
    std::string take() { return std::exchange(text_, std::string()); }

private:
    std::string text_ = "[";
    std::size_t items_ = 0;
};

// Appends the items of the page that starts at `from` and tells where the next
// page starts, or nothing after the last.
template <class Cursor>
using PageWriter = std::function<std::optional<Cursor>(const Cursor& from, JsonArrayText& out)>;
// The same for records that must be waited for (from a database).
template <class Cursor>
using PageReader = std::function<boost::asio::awaitable<std::optional<Cursor>>(Cursor from, JsonArrayText& out)>;

namespace detail {

template <class Cursor>
struct SlicedArray {
    std::optional<Cursor> cursor;
    PageReader<Cursor> read_page;
    JsonArrayText text;
    std::optional<std::string> first_slice;  // made before the answer started

    boost::asio::awaitable<std::string> write_slice() {
        cursor = co_await read_page(*cursor, text);
        if (!cursor) text.close();
        co_return text.take();
    }
};

template <class Cursor>
boost::asio::awaitable<std::optional<std::string>> next_slice(std::shared_ptr<SlicedArray<Cursor>> list) {
    if (list->first_slice) co_return std::exchange(list->first_slice, std::nullopt);
    if (!list->cursor) co_return std::nullopt;
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return co_await list->write_slice();
}

}  // namespace detail

// A list that fits into one slice is answered whole, like any other JSON
// answer; a longer one is written while it is made. A failure to read the
// first page is the request's; a later one ends the connection mid-answer.
template <class Cursor>
boost::asio::awaitable<http::Reply> json_list(Cursor first, PageReader<Cursor> read_page) {
    auto list = std::make_shared<detail::SlicedArray<Cursor>>();
    list->cursor = std::move(first);
    list->read_page = std::move(read_page);
    auto text = co_await list->write_slice();
    if (!list->cursor) co_return http::json(std::move(text));
    list->first_slice = std::move(text);
    co_return http::json(http::BodyPieces([list] { return detail::next_slice(list); }));
}

template <class Cursor>
boost::asio::awaitable<http::Reply> json_list(Cursor first, PageWriter<Cursor> write_page) {
    PageReader<Cursor> read_page = [write_page = std::move(write_page)](
                                       Cursor from, JsonArrayText& out) -> boost::asio::awaitable<std::optional<Cursor>> {
        co_return write_page(from, out);
    };
    co_return co_await json_list<Cursor>(std::move(first), std::move(read_page));
}

}  // namespace ostrivo::api
