#pragma once
// Cryptographically strong random numbers from the kernel (getrandom(2)).
// Session ids and support codes must not be guessable, so nothing here falls
// back to a weaker generator: a failing kernel source is an exception.

#include <cstdint>
#include <span>

namespace ostrivo::util {

// Fills `out` with strong random bytes. Throws std::system_error when the
// kernel cannot supply them.
void fill_random(std::span<std::uint8_t> out);

// A number drawn uniformly from [low, high] (both inclusive, low <= high),
// without modulo bias.
std::uint32_t strong_uniform(std::uint32_t low, std::uint32_t high);

}  // namespace ostrivo::util
