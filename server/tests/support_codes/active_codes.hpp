#pragma once
// The active codes of a registry, read slice by slice from the lowest number as the code
// list reads them.

#include "support_codes/support_code_manager.hpp"

#include <iterator>
#include <optional>
#include <vector>

namespace ostrivo::support_codes {

inline std::vector<SupportCode> active_codes(const SupportCodeManager& manager, std::size_t slice = 4096) {
    std::vector<SupportCode> codes;
    std::optional<std::uint32_t> from = 0;
    while (from) {
        auto page = manager.list_active_codes(*from, slice);
        codes.insert(codes.end(), std::make_move_iterator(page.codes.begin()),
                     std::make_move_iterator(page.codes.end()));
        from = page.next;
    }
    return codes;
}

}  // namespace ostrivo::support_codes
