#include "core/base/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace drav::json::internal {

#if defined(__x86_64__)

namespace {

// The validation looks at each byte together with the one before it: the
// high nibble of the earlier byte, its low nibble and the high nibble of the
// later byte each name the errors the pair could be part of, and a pair is
// wrong where all three agree on one. A continuation after a continuation
// is right only where the byte two or three back opened a sequence that long.
constexpr uint8_t kTooShort = 1 << 0;      // a lead or ASCII where a continuation belongs
constexpr uint8_t kTooLong = 1 << 1;       // a continuation after ASCII
constexpr uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr uint8_t kTwoContinuations = 1 << 7;
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;

__attribute__((target("avx2"))) inline __m256i Table(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t t4,
                                                     uint8_t t5, uint8_t t6, uint8_t t7, uint8_t t8, uint8_t t9,
                                                     uint8_t t10, uint8_t t11, uint8_t t12, uint8_t t13, uint8_t t14,
                                                     uint8_t t15) {
  const __m128i half =
      _mm_setr_epi8(static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
                    static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
                    static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
                    static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15));
  return _mm256_broadcastsi128_si256(half);
}

// The bytes of `input` moved up by N, the last N of `previous` below them.
template <int N>
__attribute__((target("avx2"))) inline __m256i Before(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i HighNibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

}  // namespace

__attribute__((target("avx2"))) const unsigned char* ValidUtf8WideEnd(const unsigned char* p,
                                                                      const unsigned char* end) {
  const __m256i first_high =
      Table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoContinuations,
            kTwoContinuations, kTwoContinuations, kTwoContinuations, kTooShort | kOverlong2, kTooShort,
            kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  constexpr uint8_t kAbove4 = kCarry | kTooLarge | kTooLarge1000;
  const __m256i first_low = Table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                                  kCarry | kTooLarge, kAbove4, kAbove4, kAbove4, kAbove4, kAbove4, kAbove4, kAbove4,
                                  kAbove4, kAbove4 | kSurrogate, kAbove4, kAbove4);
  constexpr uint8_t kContinuation = kTooLong | kOverlong2 | kTwoContinuations;
  const __m256i second_high = Table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                    kTooShort, kContinuation | kOverlong3 | kTooLarge1000 | kOverlong4,
                                    kContinuation | kOverlong3 | kTooLarge, kContinuation | kSurrogate | kTooLarge,
                                    kContinuation | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort);
  const unsigned char* const start = p;
  // The byte before `p` ended a character (or there is none): as far as the
  // next bytes are concerned, it might as well have been ASCII.
  __m256i previous = _mm256_setzero_si256();
  const unsigned char* block = p;
  for (; end - block >= 32; block += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i prev1 = Before<1>(input, previous);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(first_high, HighNibbles(prev1)),
                         _mm256_shuffle_epi8(first_low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
        _mm256_shuffle_epi8(second_high, HighNibbles(input)));
    // Where a third or fourth byte of a sequence belongs: two bytes after a
    // lead of three or four, three after a lead of four.
    const __m256i third = _mm256_subs_epu8(Before<2>(input, previous), _mm256_set1_epi8(0xE0 - 0x80));
    const __m256i fourth = _mm256_subs_epu8(Before<3>(input, previous), _mm256_set1_epi8(0xF0 - 0x80));
    const __m256i required =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    if (!_mm256_testz_si256(_mm256_xor_si256(required, special), _mm256_xor_si256(required, special))) {
      // Wrong somewhere in this block, or in a sequence that began in the
      // one before: everything up to the start of that one is right.
      block = block - start >= 32 ? block - 32 : start;
      break;
    }
    previous = input;
  }
  // Back to the start of the character the byte before the stopping place
  // is in: that character may run on past it, or be cut by the end.
  if (block == start) return block;
  const unsigned char* at = block - 1;
  for (int back = 0; back < 3 && at > start && IsUtf8ContinuationByte(static_cast<char>(*at)); ++back) --at;
  return at;
}

#endif

}  // namespace drav::json::internal
