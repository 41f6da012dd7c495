/*
 * Fills buffers from the kernel's random source and draws unbiased integers from them by
 * rejection.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace ostrivo::util {

void fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        // A call may return fewer bytes than asked; the next continues after them.
        filled += static_cast<std::size_t>(n);
    }
}

namespace {

std::uint32_t random_u32() {
    std::uint32_t value = 0;
    fill_random({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
    return value;
}

}  // namespace

std::uint32_t strong_uniform(std::uint32_t low, std::uint32_t high) {
    // Needs low <= high. Both ends count, and the full range's 2^32 values would wrap to 0 in 32
    // bits.
    const std::uint64_t span = std::uint64_t{high} - low + 1;
    if (span == std::uint64_t{1} << 32) return random_u32();
    // Reject the top values that would make some results more likely than others.
    const std::uint64_t limit = ((std::uint64_t{1} << 32) / span) * span;
    for (;;) {
        const std::uint64_t draw = random_u32();
        // For 0 to 9, limit is 4294967290: the six draws from there up are retried.
        if (draw < limit) return low + static_cast<std::uint32_t>(draw % span);
    }
}

}  // namespace ostrivo::util
