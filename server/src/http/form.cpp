/*
 * Splits form-encoded text into decoded name and value pairs, in input order and with repeated
 * names kept.
 */
#include "http/form.hpp"

#include "http/router.hpp"
#include "utf8.hpp"

#include <algorithm>

namespace ostrivo::http {
namespace {

std::string decode_component(std::string_view text) {
    std::string spaced(text);
    // Has to happen before percent-decoding, so that an escaped plus survives: "a+b%2Bc" becomes
    // "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return to_valid_utf8(percent_decode(spaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Skips the gaps in input such as "a=1&&b=2".
        if (pair.empty()) continue;
        // Only the first "=" separates, so "a=b=c" gives the value "b=c"; without one the value is
        // empty.
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) pairs.emplace_back(decode_component(pair), std::string());
        else pairs.emplace_back(decode_component(pair.substr(0, equals)), decode_component(pair.substr(equals + 1)));
    }
    return pairs;
}

}  // namespace ostrivo::http
