#pragma once

// Sixteen-byte scans for the string reader and writer (included by .cc
// files only: the codec's, and size estimates that must agree with the
// writer): each returns the index of the first byte among the sixteen at
// `p` that needs attention, or 16 when none does. SSE2 where the target has
// it, two eight-byte words elsewhere; on x86-64 also a 32-byte AVX2 scan of
// the writer's stops, for loops built for processors that have it.

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/base/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/base/utf8.h"

namespace drav::json::internal {

inline constexpr int kScanBlock = 16;

// The structure of sixteen bytes of compact JSON for a copy that needs no
// escaping, one bit per byte: the write stops other than quotes, the
// quotes, and the opening and closing brackets.
struct CopyStructure {
  uint32_t other_stops;
  uint32_t quotes;
  uint32_t opens;
  uint32_t closes;
};

#if defined(__SSE2__)

inline int FirstOf16(int mask) { return mask == 0 ? kScanBlock : std::countr_zero(static_cast<unsigned>(mask)); }

// Quote, backslash, controls and every byte outside ASCII (a signed compare
// puts 0x80-0xFF below 0x20).
inline __m128i StringStops(__m128i v) {
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
}

// The first byte that ends plain string content while reading.
inline int FirstReadStop(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return FirstOf16(_mm_movemask_epi8(StringStops(v)));
}

// The bytes among the sixteen of `v` that are not copied as they stand while
// writing: the read stops, DEL, and under conservative escaping & ' + < > `
// (0x26 and 0x27 differ in their last bit, 0x3C and 0x3E in their second).
inline __m128i WriteStops(__m128i v, bool relaxed) {
  __m128i stops = _mm_or_si128(StringStops(v), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
  if (!relaxed) {
    const __m128i a = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x01)), _mm_set1_epi8('\''));
    const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                   _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
    stops = _mm_or_si128(stops, _mm_or_si128(a, _mm_or_si128(b, _mm_cmpeq_epi8(v, _mm_set1_epi8('`')))));
  }
  return stops;
}

// One bit per byte that is not copied as it stands while writing.
inline uint32_t WriteStopMask(const char* p, bool relaxed) {
  return static_cast<uint32_t>(
      _mm_movemask_epi8(WriteStops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), relaxed)));
}

// Whether any of the n bytes at `p` (n below 16) is a write stop, read in
// two overlapping words that stay within them and joined in a register: a
// copy to a padded block would be read back before its stores settle.
inline bool ShortHasWriteStop(const char* p, size_t n, bool relaxed) {
  uint64_t low = 0;
  uint64_t high = 0;
  int live = 0xFFFF;
  if (n >= 8) {
    std::memcpy(&low, p, 8);
    std::memcpy(&high, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    low = first | (uint64_t{last} << 32);
    live = 0xFF;
  } else if (n > 0) {
    low = static_cast<unsigned char>(p[0]) | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
          (uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    live = 0x7;
  } else {
    return false;
  }
  const __m128i v = _mm_set_epi64x(static_cast<int64_t>(high), static_cast<int64_t>(low));
  return (_mm_movemask_epi8(WriteStops(v, relaxed)) & live) != 0;
}

// The first byte outside ASCII.
inline int FirstNonAscii(const char* p) {
  return FirstOf16(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

inline CopyStructure CopyStructureOf16(const char* p, bool relaxed) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quotes = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const auto bits = [](__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); };
  return {bits(_mm_andnot_si128(quotes, WriteStops(v, relaxed))), bits(quotes),
          bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))), bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')))};
}

// One bit per byte of the sixteen: quote, backslash and controls (bytes
// outside ASCII are left to a separate check).
inline uint32_t QuoteEscapeControlMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control)));
}

// One bit per byte outside ASCII.
inline uint32_t NonAsciiMask(const char* p) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// One bit per backslash.
inline uint32_t BackslashMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}

// The bytes that escaping the whole blocks from `p` on (up to `end`) the
// canonical way adds: one for each quote and backslash, five for each
// control (\u00XX). Blocks are summed sixteen lanes at a time, at most 51
// blocks between two horizontal sums (51 * 5 fits a lane). Returns where
// the whole blocks end.
inline const char* AddMinimalEscapeExtra(const char* p, const char* end, size_t& extra) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i five = _mm_set1_epi8(5);
  while (end - p >= kScanBlock) {
    __m128i sum = _mm_setzero_si128();
    for (int n = 0; n < 51 && end - p >= kScanBlock; ++n, p += kScanBlock) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i quote_or_backslash =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
      sum = _mm_add_epi8(sum, _mm_or_si128(_mm_and_si128(quote_or_backslash, one), _mm_and_si128(control, five)));
    }
    const __m128i halves = _mm_sad_epu8(sum, _mm_setzero_si128());
    extra += static_cast<size_t>(_mm_cvtsi128_si32(halves)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
  }
  return p;
}

#else

inline uint64_t LoadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline uint64_t ReadStopBytes(uint64_t x) {
  return BytesNonAscii(x) | BytesBelow(x, 0x20) | BytesEqual(x, '"') | BytesEqual(x, '\\');
}

template <class Stops>
int FirstInWords(const char* p, Stops stops) {
  if (const uint64_t low = stops(LoadWord(p)); low != 0) return std::countr_zero(low) / 8;
  if (const uint64_t high = stops(LoadWord(p + 8)); high != 0) return 8 + std::countr_zero(high) / 8;
  return kScanBlock;
}

inline int FirstReadStop(const char* p) { return FirstInWords(p, ReadStopBytes); }
inline bool IsWriteStop(unsigned char c, bool relaxed) {
  return c < 0x20 || c >= 0x7f || c == '"' || c == '\\' ||
         (!relaxed && (c == '&' || c == '\'' || c == '+' || c == '<' || c == '>' || c == '`'));
}
inline uint32_t WriteStopMask(const char* p, bool relaxed) {
  uint32_t mask = 0;
  for (int i = 0; i < kScanBlock; ++i) {
    if (IsWriteStop(static_cast<unsigned char>(p[i]), relaxed)) mask |= uint32_t{1} << i;
  }
  return mask;
}
inline int FirstNonAscii(const char* p) { return FirstInWords(p, BytesNonAscii); }

inline CopyStructure CopyStructureOf16(const char* p, bool relaxed) {
  CopyStructure out{0, 0, 0, 0};
  for (int i = 0; i < kScanBlock; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const uint32_t bit = uint32_t{1} << i;
    if (c == '"') {
      out.quotes |= bit;
    } else if (IsWriteStop(c, relaxed)) {
      out.other_stops |= bit;
    }
    if ((c | 0x20) == '{') out.opens |= bit;
    if ((c | 0x20) == '}') out.closes |= bit;
  }
  return out;
}

inline bool ShortHasWriteStop(const char* p, size_t n, bool relaxed) {
  for (size_t i = 0; i < n; ++i) {
    if (IsWriteStop(static_cast<unsigned char>(p[i]), relaxed)) return true;
  }
  return false;
}

inline uint32_t QuoteEscapeControlMask(const char* p) {
  uint32_t mask = 0;
  for (int i = 0; i < kScanBlock; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) mask |= uint32_t{1} << i;
  }
  return mask;
}

inline uint32_t NonAsciiMask(const char* p) {
  uint32_t mask = 0;
  for (int i = 0; i < kScanBlock; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) mask |= uint32_t{1} << i;
  }
  return mask;
}

inline uint32_t BackslashMask(const char* p) {
  uint32_t mask = 0;
  for (int i = 0; i < kScanBlock; ++i) {
    if (p[i] == '\\') mask |= uint32_t{1} << i;
  }
  return mask;
}

inline const char* AddMinimalEscapeExtra(const char* p, const char* end, size_t& extra) {
  for (; end - p >= kScanBlock; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    extra += c < 0x20 ? 5 : c == '"' || c == '\\' ? 1 : 0;
  }
  return p;
}

#endif

#if defined(__x86_64__)
// The one processor check (core/base/cpu_features.h), under the name the
// scans below and their callers use.
using drav::HasWideScan;
using drav::HasWideScan512;

// Whether the writer takes those loops: where the processor has them,
// unless a test turns them off to reach the baseline ones.
inline bool& UseWideScan() {
  static bool use = HasWideScan();
  return use;
}

// Whether the wide loops include the AVX-512 ones (the writer's for the
// conservative escaping): where the processor has them, unless a test turns
// them off to reach the AVX2 ones. Taken only while UseWideScan() is.
inline bool& UseWideScan512() {
  static bool use = HasWideScan512();
  return use;
}

// WriteStopMask for the 32 bytes at `p`, one bit per byte (AVX2 only, the
// same tests on twice the bytes).
__attribute__((target("avx2"))) inline uint32_t WriteStopMask32(const char* p, bool relaxed) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i stops = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f))));
  if (!relaxed) {
    const __m256i a = _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x01)), _mm256_set1_epi8('\''));
    const __m256i b = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('+')),
                                      _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8('>')));
    stops = _mm256_or_si256(stops, _mm256_or_si256(a, _mm256_or_si256(b, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('`')))));
  }
  return static_cast<uint32_t>(_mm256_movemask_epi8(stops));
}
#endif

// Dense text (many escapes) is taken a window of four blocks at a time, so
// that the loop over a window's stops ends once per 64 bytes rather than
// once per block.
inline constexpr int kScanWindow = 64;

// One bit per byte of the window at `p`, built from the blocks' masks.
template <class BlockMask>
uint64_t WindowMask(const char* p, BlockMask mask) {
  return uint64_t{mask(p)} | (uint64_t{mask(p + 16)} << 16) | (uint64_t{mask(p + 32)} << 32) |
         (uint64_t{mask(p + 48)} << 48);
}

// The structure of the 64 bytes at `p`, one bit per byte: quotes,
// backslashes, opening brackets ({ and [) and closing ones (} and ]); the
// scan behind the walk of checked containers. ({ and [ differ only in the
// bit 0x20, as do } and ].)
struct StructureWindow {
  uint64_t quotes = 0;
  uint64_t backslashes = 0;
  uint64_t opens = 0;
  uint64_t closes = 0;
};

inline StructureWindow StructureOf64(const char* p) {
  StructureWindow window;
  for (int at = 0; at < kScanWindow; at += kScanBlock) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const auto bits = [](__m128i m) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(m))}; };
    window.quotes |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << at;
    window.backslashes |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << at;
    window.opens |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))) << at;
    window.closes |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))) << at;
#else
    for (int i = at; i < at + kScanBlock; ++i) {
      const char c = p[i];
      const uint64_t bit = uint64_t{1} << i;
      if (c == '"') window.quotes |= bit;
      if (c == '\\') window.backslashes |= bit;
      if ((c | 0x20) == '{') window.opens |= bit;
      if ((c | 0x20) == '}') window.closes |= bit;
    }
#endif
  }
  return window;
}

// The line breaks (LF and CR) and the bytes outside ASCII among the 64 at
// `p`, one bit per byte each: the scan that splits transcript lines.
struct LineBreakWindow {
  uint64_t breaks = 0;
  uint64_t non_ascii = 0;
};

inline LineBreakWindow LineBreaksOf64(const char* p) {
  LineBreakWindow window;
  for (int at = 0; at < kScanWindow; at += kScanBlock) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    window.breaks |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(breaks))} << at;
    window.non_ascii |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(v))} << at;
#else
    for (int i = at; i < at + kScanBlock; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '\n' || c == '\r') window.breaks |= uint64_t{1} << i;
      if (c >= 0x80) window.non_ascii |= uint64_t{1} << i;
    }
#endif
  }
  return window;
}

// Where the first 64-byte window from `p` on that holds a byte outside
// ASCII or one from 0x00 to 0x0D (among them LF and CR) begins; `p` plus
// the whole windows before `end` when none does. Text of plain ASCII
// lines is passed over with one signed compare a block.
inline const char* SkipPlainLineText(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i first_plain = _mm_set1_epi8(0x0E);
  for (; end - p >= kScanWindow; p += kScanWindow) {
    const auto stops = [&](int at) {
      return _mm_cmplt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), first_plain);
    };
    const __m128i any = _mm_or_si128(_mm_or_si128(stops(0), stops(16)), _mm_or_si128(stops(32), stops(48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
#else
  for (; end - p >= kScanWindow; p += kScanWindow) {
    uint64_t stops = 0;
    for (int at = 0; at < kScanWindow; at += 8) {
      const uint64_t word = LoadWord(p + at);
      stops |= BytesNonAscii(word) | BytesBelow(word, 0x0E);
    }
    if (stops != 0) break;
  }
#endif
  return p;
}

#if defined(__x86_64__)
// The same in two 32-byte steps (AVX2 only).
__attribute__((target("avx2"))) inline LineBreakWindow LineBreaksOf64Wide(const char* p) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const auto low_breaks = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(low, lf), _mm256_cmpeq_epi8(low, cr))));
  const auto high_breaks = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(high, lf), _mm256_cmpeq_epi8(high, cr))));
  return {uint64_t{low_breaks} | (uint64_t{high_breaks} << 32),
          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(low))} |
              (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32)};
}

// SkipPlainLineText in 32-byte steps (AVX2 only).
__attribute__((target("avx2"))) inline const char* SkipPlainLineTextWide(const char* p, const char* end) {
  const __m256i first_plain = _mm256_set1_epi8(0x0E);
  for (; end - p >= kScanWindow; p += kScanWindow) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i any = _mm256_or_si256(_mm256_cmpgt_epi8(first_plain, low), _mm256_cmpgt_epi8(first_plain, high));
    if (!_mm256_testz_si256(any, any)) break;
  }
  return p;
}
#endif

// Each bit set when an odd number of the bits at or below it are set in
// `x`: with the quotes of a window, the bytes from an opening quote up to
// (not including) its closing one.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Copies `n` bytes a block at a time: at least one block, so up to fifteen
// bytes past `n` are read and stored (the callers keep that room).
inline void CopyRun(char* o, const void* from, size_t n) {
  const char* s = static_cast<const char*>(from);
  std::memcpy(o, s, kScanBlock);
  for (size_t i = kScanBlock; i < n; i += kScanBlock) std::memcpy(o + i, s + i, kScanBlock);
}

}  // namespace drav::json::internal
