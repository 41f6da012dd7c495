#pragma once
// Form-encoded data (a query string): "&"-separated pairs, "+" for a space, percent
// escapes; malformed escapes are kept as they are and invalid UTF-8 is replaced.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrivo::http {

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

}  // namespace ostrivo::http
