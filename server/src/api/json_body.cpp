#include "api/json_body.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <string>

namespace ostrivo::api {
namespace {

namespace json = boost::json;
using support_codes::CreateCodeRequest;

// --- Content type ---------------------------------------------------------------

bool is_token_char(char c) {
    constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) || symbols.find(c) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Walks a media type: type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
class MediaTypeScanner {
public:
    explicit MediaTypeScanner(std::string_view text) : text_(text) {}

    bool at_end() const { return i_ == text_.size(); }
    bool take(char c) {
        if (at_end() || text_[i_] != c) return false;
        ++i_;
        return true;
    }
    void skip_blanks() {
        while (!at_end() && (text_[i_] == ' ' || text_[i_] == '\t')) ++i_;
    }
    std::string_view token() {
        const auto start = i_;
        while (!at_end() && is_token_char(text_[i_])) ++i_;
        return text_.substr(start, i_ - start);
    }
    bool quoted_string() {
        if (!take('"')) return false;
        while (!at_end() && text_[i_] != '"') {
            // A backslash quotes the next character, if there is one.
            if (text_[i_] == '\\' && i_ + 1 < text_.size()) ++i_;
            ++i_;
        }
        return take('"');
    }
    bool parameters() {
        for (skip_blanks(); !at_end(); skip_blanks()) {
            if (!take(';')) return false;
            skip_blanks();
            if (at_end() || text_[i_] == ';') continue;
            if (token().empty() || !take('=')) return false;
            const bool quoted = !at_end() && text_[i_] == '"';
            if (quoted ? !quoted_string() : token().empty()) return false;
        }
        return true;
    }

private:
    std::string_view text_;
    std::size_t i_ = 0;
};

// --- Body shape -----------------------------------------------------------------

// The fields a body must hold, as a table: an object with these keys, whose other keys
// are ignored and which may give none of these twice.
struct Form {
    std::span<const std::string_view> keys;
    bool optional;  // a field may be missing or null; otherwise it must be a string
    bool pair;      // an array of the two fields' values in order serves as well
};

constexpr std::array<std::string_view, 2> create_request_keys = {"technician_id", "technician_name"};
constexpr Form create_request_form{create_request_keys, true, true};

// Follows the parser's events and notes the value of each field of `form` and the first
// place where the document departs from the form. Parsing goes on after that, so that
// text which is not well-formed JSON is still reported as such.
class FormShape {
public:
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

    explicit FormShape(const Form& form)
        : form_(form), values_(form.keys.size()), seen_(form.keys.size()), field_(form.keys.size()) {}

    const std::optional<std::string>& problem() const { return problem_; }
    std::vector<std::optional<std::string>>& values() { return values_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) { return open(Kind::object); }
    bool on_array_begin(json::error_code&) { return open(Kind::array); }
    bool on_object_end(std::size_t, json::error_code&) { return close(0); }
    bool on_array_end(std::size_t n, json::error_code&) { return close(n); }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
            choose_field();
            key_.clear();
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (wanted()) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (wanted()) {
            text_.append(s.data(), s.size());
            values_[field_] = std::move(text_);
            text_.clear();
        }
        return scalar(Kind::string);
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(Kind::number); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(Kind::number); }
    bool on_double(double, json::string_view, json::error_code&) { return scalar(Kind::number); }
    bool on_bool(bool, json::error_code&) { return scalar(Kind::boolean); }
    bool on_null(json::error_code&) { return scalar(Kind::null); }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Kind { string, null, number, boolean, object, array };

    static std::string_view name(Kind kind) {
        switch (kind) {
            case Kind::string: return "string";
            case Kind::null: return "null";
            case Kind::number: return "number";
            case Kind::boolean: return "boolean";
            case Kind::object: return "object";
            case Kind::array: return "array";
        }
        return "value";
    }

    std::size_t none() const { return form_.keys.size(); }
    bool wanted() const { return depth_ == 1 && field_ != none(); }
    bool pair() const { return form_.pair && top_ == Kind::array; }

    void note(std::string problem) {
        if (!problem_) problem_ = std::move(problem);
    }

    // A value starts: the document itself, or a member or element of it.
    void begin_value(Kind kind) {
        if (depth_ == 0) {
            top_ = kind;
            if (kind != Kind::object && !pair())
                note(fmt::format("invalid type: {}, expected {}", name(kind),
                                 form_.pair ? "an object or an array of two values" : "an object"));
            return;
        }
        if (wanted() && kind != Kind::string && !(form_.optional && kind == Kind::null))
            note(fmt::format("{}: invalid type: {}, expected {}", path_, name(kind),
                             form_.optional ? "a string or null" : "a string"));
    }

    // The field that element `index` of a top-level pair goes to, if any.
    void choose_element(std::size_t index) {
        path_ = fmt::format("[{}]", index);
        field_ = index < none() ? index : none();
    }

    // A value of depth 1 is over: in a pair the next element's field follows from its
    // place, in an object from its key.
    void end_member() {
        if (depth_ != 1) return;
        if (pair()) choose_element(++elements_);
        else field_ = none();
    }

    bool scalar(Kind kind) {
        begin_value(kind);
        end_member();
        return true;
    }
    bool open(Kind kind) {
        begin_value(kind);
        ++depth_;
        if (depth_ == 1 && pair()) choose_element(0);
        return true;
    }
    bool close(std::size_t elements) {
        --depth_;
        if (depth_ == 0 && pair() && elements != 2)
            note(fmt::format("invalid length {}, expected an array of two values", elements));
        end_member();
        return true;
    }

    // A key of the top-level object: the field its value goes to, if any.
    void choose_field() {
        field_ = std::find(form_.keys.begin(), form_.keys.end(), key_) - form_.keys.begin();
        if (field_ == none()) return;
        if (seen_[field_]) note(fmt::format("{}: duplicate key", key_));
        seen_[field_] = true;
        path_ = key_;
    }

    const Form& form_;
    std::vector<std::optional<std::string>> values_;
    std::vector<bool> seen_;
    std::optional<std::string> problem_;
    Kind top_ = Kind::null;
    int depth_ = 0;       // containers open around the next event
    std::size_t field_;   // the field the next or current depth-1 value goes to; none() for none
    std::string path_;    // how that value is named in a problem
    std::string key_;     // a top-level key, gathered from its parts
    std::string text_;    // a string value, gathered from its parts
    std::size_t elements_ = 0;  // elements of a top-level pair so far
};

// Where the parser stopped, as "line L column C", counted in bytes from 1. The
// column is that of the offending byte; when the text ended too early it is the
// length of the last line (0 for an empty body).
std::string location(std::string_view text, std::size_t offset, bool ended_early) {
    const auto before = text.substr(0, offset);
    std::size_t line = 1;
    for (char c : before)
        if (c == '\n') ++line;
    const auto newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::size_t column = offset - line_start + (ended_early ? 0 : 1);
    return fmt::format("line {} column {}", line, column);
}

http::Reply not_json(std::string_view text, const json::error_code& ec, std::size_t offset) {
    const bool ended_early = ec == json::error::incomplete;
    return http::text(http::Status::bad_request,
                      fmt::format("Failed to parse the request body as JSON: {} at {}", ec.message(),
                                  location(text, offset, ended_early)));
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    MediaTypeScanner scanner(content_type);
    scanner.skip_blanks();
    const auto type = scanner.token();
    if (type.empty() || !scanner.take('/')) return false;
    const auto subtype = scanner.token();
    if (subtype.empty() || !scanner.parameters()) return false;
    constexpr std::string_view suffix = "+json";
    const bool json_subtype =
        equals_ignoring_case(subtype, "json") ||
        (subtype.size() > suffix.size() && equals_ignoring_case(subtype.substr(subtype.size() - suffix.size()), suffix));
    return equals_ignoring_case(type, "application") && json_subtype;
}

namespace {

http::Reply wrong_shape(std::string_view problem) {
    return http::text(http::Status::unprocessable_entity,
                      fmt::format("Failed to deserialize the JSON body into the target type: {}", problem));
}

// The values of the form's fields, in its order, or the rejection.
ParsedOrRejection<std::vector<std::optional<std::string>>> parse_form(std::string_view body, const Form& form) {
    json::parse_options options;
    options.max_depth = 128;
    json::basic_parser<FormShape> parser(options, form);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec) return not_json(body, ec, used);
    // The parser stops after the first value and the blanks behind it.
    if (used != body.size()) return not_json(body, json::error::extra_data, used);

    auto& shape = parser.handler();
    if (shape.problem()) return wrong_shape(*shape.problem());
    for (std::size_t i = 0; i < form.keys.size(); ++i)
        if (!form.optional && !shape.values()[i]) return wrong_shape(fmt::format("missing field `{}`", form.keys[i]));
    return std::move(shape.values());
}

// The body of a request announced as JSON, or the rejection.
http::asio::awaitable<http::BodyOrRejection> read_json_text(http::Exchange& exchange) {
    const auto content_type = exchange.header()[http::bhttp::field::content_type];
    if (!is_json_content_type(std::string_view(content_type.data(), content_type.size())))
        co_return http::text(http::Status::unsupported_media_type,
                             "Expected request with `Content-Type: application/json`");
    co_return co_await exchange.read_body(json_body_limit);
}

}  // namespace

ParsedOrRejection<CreateCodeRequest> parse_create_code_request(std::string_view body) {
    auto parsed = parse_form(body, create_request_form);
    if (auto* rejection = std::get_if<http::Reply>(&parsed)) return std::move(*rejection);
    auto& values = std::get<0>(parsed);
    return CreateCodeRequest{.technician_id = std::move(values[0]), .technician_name = std::move(values[1])};
}

http::asio::awaitable<ParsedOrRejection<CreateCodeRequest>> read_create_code_request(http::Exchange& exchange) {
    auto body = co_await read_json_text(exchange);
    if (auto* rejection = std::get_if<http::Reply>(&body)) co_return std::move(*rejection);
    co_return parse_create_code_request(std::get<std::string>(body));
}

ParsedOrRejection<std::vector<std::string>> parse_string_fields(std::string_view body,
                                                                std::span<const std::string_view> keys) {
    auto parsed = parse_form(body, Form{keys, false, false});
    if (auto* rejection = std::get_if<http::Reply>(&parsed)) return std::move(*rejection);
    std::vector<std::string> values;
    for (auto& value : std::get<0>(parsed)) values.push_back(std::move(*value));
    return values;
}

http::asio::awaitable<ParsedOrRejection<std::vector<std::string>>> read_string_fields(
    http::Exchange& exchange, std::span<const std::string_view> keys) {
    auto body = co_await read_json_text(exchange);
    if (auto* rejection = std::get_if<http::Reply>(&body)) co_return std::move(*rejection);
    co_return parse_string_fields(std::get<std::string>(body), keys);
}

}  // namespace ostrivo::api
