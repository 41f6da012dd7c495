#include "support_codes/support_code_manager.hpp"

#include "util/random.hpp"

#include <bit>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

namespace ostrivo::support_codes {
namespace {

// Random draws before creation falls back to scanning for a free code. Draws
// only miss this often once nearly the whole range has been issued.
constexpr int max_draws = 32;

// The number of a code text; codes are compared byte for byte, and only the
// canonical six-digit rendering of a number in range can name an issued code.
std::optional<std::uint32_t> code_number(std::string_view text) {
    if (text.size() != 6 || text[0] < '1' || text[0] > '9') return std::nullopt;
    std::uint32_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return number;
}

// One bit per code of the range, set once the code has been issued.
class IssuedSet {
public:
    explicit IssuedSet(std::uint32_t size) : words_((size + 63) / 64) {
        // The bits past the range are never free.
        for (std::size_t i = size; i < words_.size() * 64; ++i) set(static_cast<std::uint32_t>(i));
    }

    bool contains(std::uint32_t index) const { return words_[index / 64] >> (index % 64) & 1; }
    void set(std::uint32_t index) { words_[index / 64] |= std::uint64_t{1} << (index % 64); }

    // The first free index at or after `start`, wrapping around; the caller
    // makes sure one exists.
    std::uint32_t next_free(std::uint32_t start) const {
        const std::size_t count = words_.size();
        std::size_t word = start / 64;
        // Bits below `start` in its own word count as taken on the first pass.
        std::uint64_t free = ~words_[word] & (~std::uint64_t{0} << (start % 64));
        for (std::size_t step = 0; step <= count; ++step) {
            if (free != 0) return static_cast<std::uint32_t>(word * 64 + std::countr_zero(free));
            word = (word + 1) % count;
            free = ~words_[word];
        }
        return static_cast<std::uint32_t>(count * 64);  // unreachable while a free code exists
    }

private:
    std::vector<std::uint64_t> words_;
};

}  // namespace

struct SupportCodeManager::Registry {
    Registry(std::string url, CodeRange range)
        : support_url(std::move(url)), first(range.first), size(range.last - range.first + 1),
          issued(size) {}

    const std::string support_url;
    const std::uint32_t first;
    const std::uint32_t size;
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint32_t, SupportCode> codes;
    IssuedSet issued;

    SupportCode* find(std::string_view code) { return find_in(codes, code); }
    const SupportCode* find(std::string_view code) const { return find_in(codes, code); }

    template <class Map>
    static auto find_in(Map& map, std::string_view code) -> decltype(&map.begin()->second) {
        const auto number = code_number(code);
        if (!number) return nullptr;
        const auto it = map.find(*number);
        return it == map.end() ? nullptr : &it->second;
    }
};

SupportCodeManager::SupportCodeManager(std::string support_url, CodeRange range) {
    if (range.first < CodeRange{}.first || range.last > CodeRange{}.last || range.first > range.last) {
        throw std::invalid_argument("support code range must lie within 100000 to 999998");
    }
    registry_ = std::make_shared<Registry>(std::move(support_url), range);
}

std::optional<SupportCode> SupportCodeManager::create_code(const CreateCodeRequest& request) {
    SupportCode record{
        .session_id = util::Uuid::random_v4(),
        .created_by = request.technician_name.value_or("Unknown"),
        .created_at = util::now_utc(),
    };
    // Claims the code at `index` when it is still free; the test and the
    // insertion happen under one hold of the lock, so no code is issued twice.
    auto claim = [&](std::uint32_t index) {
        const std::uint32_t number = registry_->first + index;
        record.code = std::to_string(number);
        registry_->issued.set(index);
        registry_->codes.emplace(number, record);
        return record;
    };

    // The random draw itself is a system call, so it is made outside the lock.
    for (int attempt = 0; attempt < max_draws; ++attempt) {
        const std::uint32_t draw = util::strong_uniform(0, registry_->size - 1);
        std::unique_lock lock(registry_->mutex);
        if (registry_->codes.size() >= registry_->size) return std::nullopt;
        if (!registry_->issued.contains(draw)) return claim(draw);
    }
    // Nearly the whole range is taken: look for a free code from a random start.
    const std::uint32_t scan_start = util::strong_uniform(0, registry_->size - 1);
    std::unique_lock lock(registry_->mutex);
    if (registry_->codes.size() >= registry_->size) return std::nullopt;
    return claim(registry_->issued.next_free(scan_start));
}

std::vector<SupportCode> SupportCodeManager::list_active_codes() const {
    std::shared_lock lock(registry_->mutex);
    std::vector<SupportCode> active;
    for (const auto& [number, record] : registry_->codes) {
        if (record.status == CodeStatus::pending || record.status == CodeStatus::connected) {
            active.push_back(record);
        }
    }
    return active;
}

CodeValidation SupportCodeManager::validate_code(std::string_view code) const {
    std::shared_lock lock(registry_->mutex);
    const SupportCode* record = registry_->find(code);
    if (!record) return {.valid = false, .error = "Invalid code"};
    if (record->status == CodeStatus::completed || record->status == CodeStatus::cancelled) {
        return {.valid = false, .error = "This code has expired or been used"};
    }
    return {.valid = true,
            .session_id = record->session_id.to_string(),
            .server_url = registry_->support_url};
}

bool SupportCodeManager::cancel_code(std::string_view code) {
    std::unique_lock lock(registry_->mutex);
    SupportCode* record = registry_->find(code);
    if (!record ||
        (record->status != CodeStatus::pending && record->status != CodeStatus::connected)) {
        return false;
    }
    record->status = CodeStatus::cancelled;
    return true;
}

bool SupportCodeManager::is_cancelled(std::string_view code) const {
    std::shared_lock lock(registry_->mutex);
    const SupportCode* record = registry_->find(code);
    return record && record->status == CodeStatus::cancelled;
}

std::optional<CodeStatus> SupportCodeManager::status(std::string_view code) const {
    std::shared_lock lock(registry_->mutex);
    const SupportCode* record = registry_->find(code);
    if (!record) return std::nullopt;
    return record->status;
}

void SupportCodeManager::mark_connected(std::string_view code, std::optional<std::string> client_name,
                                        std::optional<std::string> client_machine) {
    const auto now = util::now_utc();
    std::unique_lock lock(registry_->mutex);
    SupportCode* record = registry_->find(code);
    if (!record) return;
    record->status = CodeStatus::connected;
    record->client_name = std::move(client_name);
    record->client_machine = std::move(client_machine);
    record->connected_at = now;
}

void SupportCodeManager::link_session(std::string_view code, util::Uuid session_id) {
    std::unique_lock lock(registry_->mutex);
    if (SupportCode* record = registry_->find(code)) record->session_id = session_id;
}

void SupportCodeManager::mark_completed(std::string_view code) {
    std::unique_lock lock(registry_->mutex);
    if (SupportCode* record = registry_->find(code)) record->status = CodeStatus::completed;
}

}  // namespace ostrivo::support_codes
