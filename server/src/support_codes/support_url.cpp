/*
 * Checks a support URL step by step, from syntax to scheme, host and path, and returns the message
 * for the first step that fails.
 */
#include "support_codes/support_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace ostrivo::support_codes {

std::optional<std::string> support_url_problem(std::string_view url) {
    // The absolute-URI grammar has no fragment, so a URL with a "#" part already fails here.
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return fmt::format("SUPPORT_URL is not a valid absolute URL: \"{}\"", url);
    const boost::urls::url_view& view = *parsed;
    if (view.scheme_id() != boost::urls::scheme::wss) {
        return fmt::format("SUPPORT_URL must use the wss scheme: \"{}\"", url);
    }
    if (!view.has_authority() || view.encoded_host().empty()) {
        return fmt::format("SUPPORT_URL has no host: \"{}\"", url);
    }
    // Compared exactly and still percent-encoded, so "/ws/support/" is refused.
    if (view.encoded_path() != "/ws/support") {
        return fmt::format("SUPPORT_URL must have the path /ws/support: \"{}\"", url);
    }
    return std::nullopt;
}

}  // namespace ostrivo::support_codes
