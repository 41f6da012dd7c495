#pragma once
// The support-code registry: every code the server has issued, with its state.
// Records are never removed; the map grows by one record per created code for
// the life of the process.
//
// Copies share the registry. Every operation takes the registry's lock for a
// map lookup and a few field writes only, and hands out copies.

#include "support_codes/support_code.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo::support_codes {

// Codes are numbers of six digits drawn from this range, both ends included.
struct CodeRange {
    std::uint32_t first = 100000;
    std::uint32_t last = 999998;
};

class SupportCodeManager {
public:
    // `support_url` is the public URL handed out by every successful
    // validation. A narrower range than the default serves tests that use up
    // every code; it must lie within the default one.
    explicit SupportCodeManager(std::string support_url, CodeRange range = {});

    // A new pending code, drawn uniformly from 100000 to 999998. Absent only
    // when every code of that range has been issued.
    std::optional<SupportCode> create_code(const CreateCodeRequest& request);

    // The pending and connected codes, in no particular order.
    std::vector<SupportCode> list_active_codes() const;

    CodeValidation validate_code(std::string_view code) const;

    // True when a pending or connected code was cancelled now.
    bool cancel_code(std::string_view code);

    // True exactly when the code exists and is cancelled.
    bool is_cancelled(std::string_view code) const;

    // The code's status; nothing for a code that was never issued.
    std::optional<CodeStatus> status(std::string_view code) const;

    // The operations below change nothing for a code that was never issued.
    void mark_connected(std::string_view code, std::optional<std::string> client_name,
                        std::optional<std::string> client_machine);
    void link_session(std::string_view code, util::Uuid session_id);
    void mark_completed(std::string_view code);

private:
    struct Registry;
    std::shared_ptr<Registry> registry_;
};

}  // namespace ostrivo::support_codes
