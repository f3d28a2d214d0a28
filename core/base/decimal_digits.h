#pragma once

// Fixed-width decimal digits written in place: the time stamps that go out
// with every event and report are written with these, with no locale and no
// format string.

#include <array>
#include <cstdint>
#include <cstring>

namespace drav {

namespace internal {
inline constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> digits{};
  for (int i = 0; i < 100; ++i) {
    digits[2 * i] = static_cast<char>('0' + i / 10);
    digits[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return digits;
}();
}  // namespace internal

// Writes `value` (below 100) as two digits at `at`.
inline void PutTwoDigits(char* at, uint32_t value) { std::memcpy(at, &internal::kTwoDigits[2 * value], 2); }

// Writes `value` (below 10^width) as `width` digits at `at`, zeros first.
inline void PutDigits(char* at, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace drav
