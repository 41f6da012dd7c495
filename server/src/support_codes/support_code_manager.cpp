#include "support_codes/support_code_manager.hpp"

#include "util/random.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace ostrivo::support_codes {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Random draws before creation falls back to scanning for a free code. Draws
// only miss this often once nearly the whole range is in use.
constexpr int max_draws = 32;

// Due removals one writer carries out on its way, so that no writer holds the
// lock long after a burst of codes has come due at once.
constexpr std::size_t sweep_step = 256;

// One bit per code of the range, set while the code is in the registry.
class IssuedSet {
public:
    explicit IssuedSet(std::uint32_t size) : size_(size), words_((size + 63) / 64) {
        // The bits past the range are never free.
        for (std::size_t i = size; i < words_.size() * 64; ++i) set(static_cast<std::uint32_t>(i));
    }

    bool contains(std::uint32_t index) const { return words_[index / 64] >> (index % 64) & 1; }
    void set(std::uint32_t index) { words_[index / 64] |= std::uint64_t{1} << (index % 64); }
    void clear(std::uint32_t index) { words_[index / 64] &= ~(std::uint64_t{1} << (index % 64)); }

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

    // The first index in use at or after `start`, or the size of the range.
    std::uint32_t next_used(std::uint32_t start) const {
        if (start >= size_) return size_;
        std::size_t word = start / 64;
        std::uint64_t used = words_[word] & (~std::uint64_t{0} << (start % 64));
        while (used == 0) {
            if (++word == words_.size()) return size_;
            used = words_[word];
        }
        return std::min(size_, static_cast<std::uint32_t>(word * 64 + std::countr_zero(used)));
    }

private:
    std::uint32_t size_;
    std::vector<std::uint64_t> words_;
};

// What a code is at a given moment, from its state and its times.
enum class Phase { active, expired, finished, gone };

bool is_finished(CodeStatus status) { return status == CodeStatus::completed || status == CodeStatus::cancelled; }

}  // namespace

struct SupportCodeManager::Registry {
    struct Entry {
        SupportCode code;
        std::uint64_t serial;      // tells a reissued number from the earlier code
        TimePoint created;
        TimePoint finished{};      // when the retention began, once it has
        std::uint32_t agents = 0;  // connections with the code that have not ended yet
        std::vector<util::Notice> on_cancel;  // of those connections; some may have ended
    };

    // A removal that may be due: the entry is still the one it was queued
    // for when its serial matches and its state and times still lead there.
    struct Due {
        TimePoint at;
        std::uint32_t number;
        std::uint64_t serial;
    };

    Registry(std::string url, CodeRange range, CodeLifetimes lifetimes, TimeSource clock)
        : support_url(std::move(url)), first(range.first), size(range.last - range.first + 1),
          ttl(lifetimes.ttl), retention(lifetimes.retention), now(std::move(clock)), issued(size) {}

    const std::string support_url;
    const std::uint32_t first;
    const std::uint32_t size;
    const std::chrono::seconds ttl;
    const std::chrono::seconds retention;
    const TimeSource now;
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint32_t, Entry> codes;
    IssuedSet issued;
    std::uint64_t serials = 0;
    std::deque<Due> pending_removals;   // by creation time: codes that expire unused
    std::deque<Due> finished_removals;  // by finish time

    Phase phase(const Entry& entry, TimePoint at) const {
        const auto status = entry.code.status;
        if (status == CodeStatus::connected) return Phase::active;
        if (status == CodeStatus::pending) {
            if (ttl.count() == 0 || at < entry.created + ttl) return Phase::active;
            return retention.count() != 0 && at >= entry.created + ttl + retention ? Phase::gone : Phase::expired;
        }
        if (entry.agents == 0 && retention.count() != 0 && at >= entry.finished + retention) return Phase::gone;
        return Phase::finished;
    }

    // The entry a code text names, unless it is absent or gone by `at`.
    Entry* find(std::string_view code, TimePoint at) {
        return const_cast<Entry*>(std::as_const(*this).find(code, at));
    }
    const Entry* find(std::string_view code, TimePoint at) const {
        const auto number = code_number(code);
        if (!number) return nullptr;
        const auto it = codes.find(*number);
        if (it == codes.end() || phase(it->second, at) == Phase::gone) return nullptr;
        return &it->second;
    }

    void remove(std::uint32_t number) {
        codes.erase(number);
        issued.clear(number - first);
    }

    // Starts the retention of a finished code once no agent uses it any more.
    void begin_retention(std::uint32_t number, Entry& entry, TimePoint at) {
        if (entry.agents != 0 || !is_finished(entry.code.status)) return;
        entry.finished = at;
        if (retention.count() != 0) finished_removals.push_back({at + retention, number, entry.serial});
    }

    // Removes up to `limit` codes whose time has come.
    void sweep(TimePoint at, std::size_t limit) {
        auto take = [&](std::deque<Due>& queue) {
            for (std::size_t done = 0; done < limit && !queue.empty() && queue.front().at <= at; ++done) {
                const Due due = queue.front();
                queue.pop_front();
                const auto it = codes.find(due.number);
                if (it != codes.end() && it->second.serial == due.serial && phase(it->second, at) == Phase::gone)
                    remove(due.number);
            }
        };
        take(pending_removals);
        take(finished_removals);
    }

    // Claims a free index, or one whose code is gone, for a new code.
    SupportCode claim(std::uint32_t index, SupportCode record, TimePoint at) {
        const std::uint32_t number = first + index;
        if (issued.contains(index)) remove(number);
        record.code = std::to_string(number);
        issued.set(index);
        const auto serial = ++serials;
        codes.emplace(number, Entry{.code = record, .serial = serial, .created = at});
        if (ttl.count() != 0 && retention.count() != 0)
            pending_removals.push_back({at + ttl + retention, number, serial});
        return record;
    }

    bool usable(std::uint32_t index, TimePoint at) const {
        if (!issued.contains(index)) return true;
        const auto it = codes.find(first + index);
        return it != codes.end() && phase(it->second, at) == Phase::gone;
    }
};

SupportCodeManager::SupportCodeManager(std::string support_url, CodeRange range, CodeLifetimes lifetimes,
                                       TimeSource clock) {
    if (range.first < CodeRange{}.first || range.last > CodeRange{}.last || range.first > range.last) {
        throw std::invalid_argument("support code range must lie within 100000 to 999998");
    }
    registry_ = std::make_shared<Registry>(std::move(support_url), range, lifetimes, std::move(clock));
}

std::optional<SupportCode> SupportCodeManager::create_code(const CreateCodeRequest& request) {
    SupportCode record{
        .session_id = util::Uuid::random_v4(),
        .created_by = request.technician_name.value_or("Unknown"),
        .created_at = util::now_utc(),
    };
    auto& registry = *registry_;
    // Under the lock: everything that is due goes, then the registry is full
    // only when every code of the range is really still in use.
    auto make_room = [&registry](TimePoint at) {
        registry.sweep(at, sweep_step);
        if (registry.codes.size() >= registry.size) registry.sweep(at, std::numeric_limits<std::size_t>::max());
        return registry.codes.size() < registry.size;
    };

    // The random draw itself is a system call, so it is made outside the lock.
    for (int attempt = 0; attempt < max_draws; ++attempt) {
        const std::uint32_t draw = util::strong_uniform(0, registry.size - 1);
        std::unique_lock lock(registry.mutex);
        const auto at = registry.now();
        if (!make_room(at)) return std::nullopt;
        if (registry.usable(draw, at)) return registry.claim(draw, std::move(record), at);
    }
    // Nearly the whole range is in use: look for a free code from a random start.
    const std::uint32_t scan_start = util::strong_uniform(0, registry.size - 1);
    std::unique_lock lock(registry.mutex);
    const auto at = registry.now();
    if (!make_room(at)) return std::nullopt;
    return registry.claim(registry.issued.next_free(scan_start), std::move(record), at);
}

CodePage SupportCodeManager::list_active_codes(std::uint32_t from, std::size_t limit) const {
    const auto& registry = *registry_;
    CodePage page;
    std::shared_lock lock(registry.mutex);
    const auto at = registry.now();
    std::uint32_t index = from < registry.first ? 0 : from - registry.first;
    for (std::size_t seen = 0; seen < limit; ++seen) {
        index = registry.issued.next_used(index);
        if (index == registry.size) return page;
        const auto it = registry.codes.find(registry.first + index);
        if (it != registry.codes.end() && registry.phase(it->second, at) == Phase::active)
            page.codes.push_back(it->second.code);
        ++index;
    }
    if (index < registry.size) page.next = registry.first + index;
    return page;
}

std::array<std::size_t, 4> SupportCodeManager::count_by_status() const {
    std::shared_lock lock(registry_->mutex);
    const auto at = registry_->now();
    std::array<std::size_t, 4> counts{};
    for (const auto& [number, entry] : registry_->codes) {
        const auto phase = registry_->phase(entry, at);
        if (phase == Phase::active || phase == Phase::finished) ++counts[static_cast<std::size_t>(entry.code.status)];
    }
    return counts;
}

CodeValidation SupportCodeManager::validate_code(std::string_view code) const {
    std::shared_lock lock(registry_->mutex);
    const auto at = registry_->now();
    const auto* entry = registry_->find(code, at);
    if (!entry) return {.valid = false, .error = "Invalid code"};
    if (registry_->phase(*entry, at) != Phase::active) {
        return {.valid = false, .error = "This code has expired or been used"};
    }
    return {.valid = true,
            .session_id = entry->code.session_id.to_string(),
            .server_url = registry_->support_url};
}

bool SupportCodeManager::cancel_code(std::string_view code) {
    std::vector<util::Notice> notices;
    {
        std::unique_lock lock(registry_->mutex);
        const auto at = registry_->now();
        registry_->sweep(at, sweep_step);
        auto* entry = registry_->find(code, at);
        if (!entry || registry_->phase(*entry, at) != Phase::active) return false;
        entry->code.status = CodeStatus::cancelled;
        notices.swap(entry->on_cancel);
        registry_->begin_retention(*code_number(code), *entry, at);
    }
    for (const auto& notice : notices) notice.give();
    return true;
}

std::optional<CodeStatus> SupportCodeManager::status(std::string_view code) const {
    std::shared_lock lock(registry_->mutex);
    const auto* entry = registry_->find(code, registry_->now());
    if (!entry) return std::nullopt;
    return entry->code.status;
}

Admission SupportCodeManager::admit_agent(std::string_view code, std::optional<std::string> client_name,
                                          std::optional<std::string> client_machine) {
    const auto now = util::now_utc();
    std::unique_lock lock(registry_->mutex);
    const auto at = registry_->now();
    registry_->sweep(at, sweep_step);
    auto* entry = registry_->find(code, at);
    if (!entry) return Admission::unknown;
    if (entry->code.status == CodeStatus::cancelled || registry_->phase(*entry, at) == Phase::expired)
        return Admission::refused;
    ++entry->agents;
    entry->code.status = CodeStatus::connected;
    entry->code.client_name = std::move(client_name);
    entry->code.client_machine = std::move(client_machine);
    entry->code.connected_at = now;
    return Admission::connected;
}

void SupportCodeManager::link_session(std::string_view code, util::Uuid session_id, util::Notice on_cancel) {
    {
        std::unique_lock lock(registry_->mutex);
        auto* entry = registry_->find(code, registry_->now());
        if (!entry) return;
        entry->code.session_id = session_id;
        if (entry->code.status != CodeStatus::cancelled) {
            std::erase_if(entry->on_cancel, [](const util::Notice& notice) { return notice.expired(); });
            entry->on_cancel.push_back(std::move(on_cancel));
            return;
        }
    }
    on_cancel.give();
}

bool SupportCodeManager::release_code(std::string_view code) {
    std::unique_lock lock(registry_->mutex);
    const auto at = registry_->now();
    registry_->sweep(at, sweep_step);
    auto* entry = registry_->find(code, at);
    if (!entry) return true;
    const bool completed = entry->code.status != CodeStatus::cancelled;
    if (completed) entry->code.status = CodeStatus::completed;
    if (entry->agents > 0) --entry->agents;
    registry_->begin_retention(*code_number(code), *entry, at);
    return completed;
}

}  // namespace ostrivo::support_codes
