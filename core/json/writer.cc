#include "core/json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/base/base64.h"
#include <utf8proc.h>

#include "core/json/reader.h"
#include "core/base/utf8.h"
#include "core/json/string_scan.h"

namespace drav::json {
namespace {

// What an ASCII character is written as: itself, a short escape or \uXXXX.
// Eight bytes so that it is stored in one move (the output always has room).
struct AsciiOut {
  char text[7];
  uint8_t length;
};
static_assert(sizeof(AsciiOut) == 8);

constexpr std::array<AsciiOut, 128> MakeAsciiTable(Escaping escaping) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<AsciiOut, 128> table{};
  for (int c = 0; c < 128; ++c) {
    AsciiOut& out = table[c];
    char short_form = 0;
    switch (c) {
      case '\b': short_form = 'b'; break;
      case '\t': short_form = 't'; break;
      case '\n': short_form = 'n'; break;
      case '\f': short_form = 'f'; break;
      case '\r': short_form = 'r'; break;
      case '\\': short_form = '\\'; break;
      case '"': short_form = escaping == Escaping::kRelaxed ? '"' : 0; break;
      default: break;
    }
    bool escaped = c < 0x20 || c == 0x7f || c == '"' || c == '\\' ||
                   (escaping == Escaping::kConservative &&
                    (c == '&' || c == '\'' || c == '+' || c == '<' || c == '>' || c == '`'));
    if (!escaped) {
      out.text[0] = static_cast<char>(c);
      out.length = 1;
    } else if (short_form != 0) {
      out.text[0] = '\\';
      out.text[1] = short_form;
      out.length = 2;
    } else {
      out.text[0] = '\\';
      out.text[1] = 'u';
      out.text[2] = '0';
      out.text[3] = '0';
      out.text[4] = kHex[c >> 4];
      out.text[5] = kHex[c & 15];
      out.length = 6;
    }
  }
  return table;
}
constexpr std::array<AsciiOut, 128> kConservativeAscii = MakeAsciiTable(Escaping::kConservative);
constexpr std::array<AsciiOut, 128> kRelaxedAscii = MakeAsciiTable(Escaping::kRelaxed);

#if defined(__x86_64__)
// For each set of the eight bytes of a half block that take a two-byte
// escape (one bit each), the shuffle that spreads the half over sixteen
// lanes, each such byte after a lane left zero for its backslash; and the
// backslashes of those lanes.
struct SpreadHalf {
  std::array<uint8_t, 16> shuffle;
  std::array<uint8_t, 16> backslashes;
};
constexpr std::array<SpreadHalf, 256> kSpreadHalves = [] {
  std::array<SpreadHalf, 256> table{};
  for (int escaped = 0; escaped < 256; ++escaped) {
    SpreadHalf& half = table[escaped];
    half.shuffle.fill(0x80);
    int lane = 0;
    for (int i = 0; i < 8; ++i) {
      if (((escaped >> i) & 1) != 0) half.backslashes[lane++] = '\\';
      half.shuffle[lane++] = static_cast<uint8_t>(i);
    }
  }
  return table;
}();

// Writes the text from `s` on with the relaxed escaping a block at a time
// while each of its stops takes a two-byte escape (\" \\ \b \f \n \r \t),
// as the hub's text of transcripts has them densely: the letters put in
// place of the controls, and each half block spread over sixteen bytes
// around its backslashes by one shuffle, with no step waiting on the one
// before but for where its output goes. Stops at the first block with any
// other stop, or when fewer than a block are left before `stop_at`; the
// output room holds twice the text and a block.
__attribute__((target("avx2,bmi,popcnt"))) const unsigned char* EscapeShortStopsWide(const unsigned char* s,
                                                                                     const unsigned char* const stop_at,
                                                                                     char*& out) {
  constexpr ptrdiff_t kBlock = internal::kScanBlock;
  // The letters of \b \t \n \f \r, by the control's value.
  const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
  char* o = out;
  while (stop_at - s >= kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const uint32_t stops = internal::WriteStopMask(reinterpret_cast<const char*>(s), true);
    const __m128i letter = _mm_shuffle_epi8(letters, v);
    const __m128i low_control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x0f)), _mm_set1_epi8(0x0f));
    const __m128i short_control = _mm_andnot_si128(_mm_cmpeq_epi8(letter, _mm_setzero_si128()), low_control);
    const auto two_byte = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
        short_control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))))));
    if ((stops & ~two_byte) != 0) break;
    const __m128i mapped = _mm_blendv_epi8(v, letter, short_control);
    for (int at = 0; at < kBlock; at += 8) {
      const SpreadHalf& form = kSpreadHalves[(two_byte >> at) & 0xFF];
      const __m128i half = at == 0 ? mapped : _mm_srli_si128(mapped, 8);
      const __m128i bytes =
          _mm_or_si128(_mm_shuffle_epi8(half, _mm_loadu_si128(reinterpret_cast<const __m128i*>(form.shuffle.data()))),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(form.backslashes.data())));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
      o += 8 + std::popcount((two_byte >> at) & 0xFF);
    }
    s += kBlock;
  }
  out = o;
  return s;
}
#endif

#if defined(__x86_64__)
// The conservative escaping's forms of ASCII, split for the 64-lane
// look-ups of the AVX-512 loop: each byte's first and second output byte
// (zero for a byte written as itself) and, for \u00XX, its two hex digits
// (zero for the shorter forms). No form holds a zero byte, so a zero lane is
// one the output leaves out.
struct alignas(64) WideForms {
  std::array<uint8_t, 128> first;
  std::array<uint8_t, 128> second;
  std::array<uint8_t, 128> high;
  std::array<uint8_t, 128> low;
};
constexpr WideForms kConservativeWideForms = [] {
  WideForms forms{};
  for (int c = 0; c < 128; ++c) {
    const AsciiOut& out = kConservativeAscii[c];
    forms.first[c] = static_cast<uint8_t>(out.text[0]);
    forms.second[c] = out.length >= 2 ? static_cast<uint8_t>(out.text[1]) : 0;
    forms.high[c] = out.length == 6 ? static_cast<uint8_t>(out.text[4]) : 0;
    forms.low[c] = out.length == 6 ? static_cast<uint8_t>(out.text[5]) : 0;
  }
  return forms;
}();

// A step of the AVX-512 loop takes up to 60 bytes, in six groups of ten;
// each byte of a group has six lanes of an output block for its form (the
// longest, \u00XX), the first two from the first and second bytes (`pair`),
// the next four from the hex digits (`digits`: the high digit three times,
// the first two turned into '0' by `digit_bits`). Lanes 60 to 63 stay zero.
constexpr size_t kWideGroup = 10;
constexpr size_t kWideGroups = 6;
constexpr size_t kWideStep = kWideGroup * kWideGroups;
struct alignas(64) WideSpread {
  std::array<uint8_t, 64> pair;
  std::array<uint8_t, 64> digits;
};
constexpr std::array<WideSpread, kWideGroups> kWideSpreads = [] {
  std::array<WideSpread, kWideGroups> spreads{};
  for (size_t g = 0; g < kWideGroups; ++g) {
    for (size_t lane = 0; lane < kWideStep; ++lane) {
      const auto byte = static_cast<uint8_t>(kWideGroup * g + lane / 6);
      const size_t r = lane % 6;
      spreads[g].pair[lane] = r == 1 ? byte | 64 : byte;
      spreads[g].digits[lane] = r == 5 ? byte | 64 : byte;
    }
  }
  return spreads;
}();
constexpr uint64_t WideLanes(size_t from, size_t to) {
  uint64_t lanes = 0;
  for (size_t lane = 0; lane < kWideStep; ++lane) {
    if (lane % 6 >= from && lane % 6 < to) lanes |= uint64_t{1} << lane;
  }
  return lanes;
}
alignas(64) constexpr std::array<uint8_t, 64> kWideDigitBits = [] {
  std::array<uint8_t, 64> bits{};
  for (size_t lane = 0; lane < kWideStep; ++lane) bits[lane] = lane % 6 < 2 ? 0 : lane % 6 < 4 ? 0x30 : 0xFF;
  return bits;
}();
#endif

// The characters outside ASCII that the hub's relaxed escaping still escapes.
bool ComputeRelaxedEscapes(uint32_t cp) {
  if (cp <= 0xA0 || cp > 0xFFFF) return true;  // C1 controls, no-break space, non-BMP
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000 || cp == 0xFEFF) {
    return true;
  }
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CN;
}

// The same, one bit per code point of the BMP, made on first use: the
// category look-up is too slow for every character of the text.
bool RelaxedEscapes(uint32_t cp) {
  static const std::array<uint64_t, 1024> kBits = [] {
    std::array<uint64_t, 1024> bits{};
    for (uint32_t c = 0; c < 0x10000; ++c) {
      if (ComputeRelaxedEscapes(c)) bits[c >> 6] |= uint64_t{1} << (c & 63);
    }
    return bits;
  }();
  return cp > 0xFFFF || ((kBits[cp >> 6] >> (cp & 63)) & 1) != 0;
}

// The upper-case hex digits of each byte value, two by two.
constexpr std::array<char, 512> MakeHexPairs() {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = kHex[b >> 4];
    pairs[2 * b + 1] = kHex[b & 15];
  }
  return pairs;
}
constexpr std::array<char, 512> kHexPairs = MakeHexPairs();

char* AppendUnit(char* o, uint32_t unit) {
  o[0] = '\\';
  o[1] = 'u';
  std::memcpy(o + 2, &kHexPairs[2 * ((unit >> 8) & 0xFF)], 2);
  std::memcpy(o + 4, &kHexPairs[2 * (unit & 0xFF)], 2);
  return o + 6;
}

char* AppendCodePointEscape(char* o, uint32_t cp) {
  if (cp < 0x10000) return AppendUnit(o, cp);
  cp -= 0x10000;
  return AppendUnit(AppendUnit(o, 0xD800 + (cp >> 10)), 0xDC00 + (cp & 0x3FF));
}

// Writes the character outside ASCII at s, advancing s: as itself where the
// relaxed escaping lets it through, else as \uXXXX (a surrogate pair above
// the BMP). Text that is not UTF-8 is written as the replacement character,
// and `replaced` is set.
// Inlined: a call per character outside ASCII costs the dense text a tenth.
[[gnu::always_inline]] inline char* EscapeNonAscii(const unsigned char*& s, const unsigned char* end, char* o,
                                                   bool relaxed, bool& replaced) {
  size_t length;
  uint32_t cp;
  if (s[0] >= 0xC2 && s[0] <= 0xDF && end - s >= 2 && (s[1] & 0xC0) == 0x80) {
    length = 2;
    cp = ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
  } else {
    length = Utf8SequenceLength(s, end);
    replaced |= length == 0;
    cp = length == 0 ? 0xFFFD : DecodeUtf8(s, length);
  }
  if (!relaxed || RelaxedEscapes(cp)) {
    o = AppendCodePointEscape(o, cp);
  } else if (length == 0) {
    std::memcpy(o, "\xEF\xBF\xBD", 3);
    o += 3;
  } else {
    std::memcpy(o, s, length);
    o += length;
  }
  s += length == 0 ? 1 : length;
  return o;
}

// Writes ASCII `c` as the output's table has it.
[[gnu::always_inline]] inline void PutAscii(char*& o, const std::array<AsciiOut, 128>& ascii, unsigned char c) {
  const AsciiOut& out = ascii[c];
  std::memcpy(o, &out, 8);
  o += out.length;
}

// The index of the lowest set bit of a mask that has one (no test for an
// empty mask, which the callers have made).
[[gnu::always_inline]] inline size_t LowestSetBit(uint64_t mask) { return static_cast<size_t>(__builtin_ctzll(mask)); }

// What writing the character at a stop took.
enum class Step { kClosed, kOneByte, kMoreBytes };

// Writes the character at a stop (a byte the output does not copy as it
// stands), advancing s; kClosed at the closing quote of canonical content.
// A one-byte step leaves the scan's later stops as they are.
// Canonical content escapes only the quote, the backslash (\" and \\) and
// controls (\u00XX, upper-case hex), so each escape stands for one ASCII
// byte.
template <bool kCanonicalSource>
[[gnu::always_inline]] inline Step EscapeStop(const unsigned char*& s, const unsigned char* end, char*& o,
                                              const std::array<AsciiOut, 128>& ascii, bool relaxed,
                                              bool& replaced) {
  unsigned char c = *s;
  if (c >= 0x80) {
    o = EscapeNonAscii(s, end, o, relaxed, replaced);
    return Step::kMoreBytes;
  }
  Step step = Step::kOneByte;
  if constexpr (kCanonicalSource) {
    if (c == '"') return Step::kClosed;
    if (c == '\\') {
      step = Step::kMoreBytes;
      if (s[1] == 'u') {
        const auto digit = [](unsigned char h) { return h <= '9' ? h - '0' : h - 'A' + 10; };
        c = static_cast<unsigned char>(digit(s[4]) * 16 + digit(s[5]));
        s += 5;
      } else {
        c = s[1];
        s += 1;
      }
    }
  }
  ++s;
  PutAscii(o, ascii, c);
  return step;
}

#if defined(__x86_64__)
// Writes the forms of a group of ten bytes of a step (see kWideSpreads) and
// answers where they end.
[[gnu::always_inline]] __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"))) inline char*
PutWideGroup(char* o, const WideSpread& spread, __m512i first, __m512i second, __m512i high, __m512i low,
             __m512i digit_bits) {
  constexpr __mmask64 kPairLanes = WideLanes(0, 2);
  constexpr __mmask64 kDigitLanes = WideLanes(2, 6);
  const __m512i pair = _mm512_maskz_permutex2var_epi8(kPairLanes, first, _mm512_load_si512(spread.pair.data()), second);
  const __m512i digits =
      _mm512_maskz_permutex2var_epi8(kDigitLanes, high, _mm512_load_si512(spread.digits.data()), low);
  // pair | (digits & digit_bits)
  const __m512i lanes = _mm512_ternarylogic_epi64(pair, digits, digit_bits, 0xF8);
  const __mmask64 kept = _mm512_test_epi8_mask(lanes, lanes);
  _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(kept, lanes));
  return o + std::popcount(kept);
}

// Writes the text from `s` to `end` with the conservative escaping, up to 60
// bytes a step while they are ASCII: each byte's form is taken from four
// 64-lane table look-ups, spread over six lanes a byte and packed by a
// compress ten bytes at a time, with no branch per escape. A step ends before
// the first byte outside ASCII, which is then written as the loop below
// writes it; a step cut short within its first ten bytes packs only those.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"))) void EscapeConservativeWidest(
    OutputBuffer& out, const unsigned char* s, const unsigned char* const end, bool& replaced) {
  const WideForms& forms = kConservativeWideForms;
  const __m512i first_low = _mm512_load_si512(forms.first.data());
  const __m512i first_high = _mm512_load_si512(forms.first.data() + 64);
  const __m512i second_low = _mm512_load_si512(forms.second.data());
  const __m512i second_high = _mm512_load_si512(forms.second.data() + 64);
  const __m512i high_low = _mm512_load_si512(forms.high.data());
  const __m512i high_high = _mm512_load_si512(forms.high.data() + 64);
  const __m512i low_low = _mm512_load_si512(forms.low.data());
  const __m512i low_high = _mm512_load_si512(forms.low.data() + 64);
  const __m512i digit_bits = _mm512_load_si512(kWideDigitBits.data());
  constexpr size_t kSlice = 4096;
  constexpr size_t kStep = kWideStep;
  while (s < end) {
    const unsigned char* const slice_end = s + std::min(static_cast<size_t>(end - s), kSlice);
    // Six bytes for each input byte up to a step and a character past the
    // slice, the text's end at most (a short string asks no more than its
    // own worst case), and a block store's bytes beyond the output.
    char* const o_start = out.Room(
        std::min(static_cast<size_t>(end - s), static_cast<size_t>(slice_end - s) + 2 * kStep) * 6 + 2 * kStep);
    char* o = o_start;
    while (s < slice_end) {
      const auto left = static_cast<size_t>(end - s);
      const __mmask64 live = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(std::min(left, kStep)));
      const __m512i x = _mm512_maskz_loadu_epi8(live, s);
      const uint64_t non_ascii = _mm512_movepi8_mask(x);
      // The bytes up to the first outside ASCII.
      const __mmask64 take = live & ~non_ascii & _blsmsk_u64(non_ascii);
      const auto taken = static_cast<size_t>(std::countr_one(take));
      const __m512i second = _mm512_maskz_permutex2var_epi8(take, second_low, x, second_high);
      if (_mm512_test_epi8_mask(second, second) == 0) {
        _mm512_storeu_si512(o, x);
        o += taken;
      } else {
        const __m512i first = _mm512_maskz_permutex2var_epi8(take, first_low, x, first_high);
        const __m512i high = _mm512_maskz_permutex2var_epi8(take, high_low, x, high_high);
        const __m512i low = _mm512_maskz_permutex2var_epi8(take, low_low, x, low_high);
        if (taken <= kWideGroup) {
          o = PutWideGroup(o, kWideSpreads[0], first, second, high, low, digit_bits);
        } else {
          for (const WideSpread& spread : kWideSpreads) {
            o = PutWideGroup(o, spread, first, second, high, low, digit_bits);
          }
        }
      }
      s += taken;
      if (taken < kStep && s < end) o = EscapeNonAscii(s, end, o, false, replaced);
    }
    out.Commit(static_cast<size_t>(o - o_start));
  }
}
#endif

// Whether the output writes the escaped character `c` as the same
// two-byte escape.
bool KeptEscape(const std::array<AsciiOut, 128>& ascii, unsigned char c) {
  return c < 0x80 && ascii[c].length == 2 && ascii[c].text[1] == static_cast<char>(c);
}

// Counts UTF-16 units only when the byte length could exceed the limit.
bool TooLong(std::string_view text) {
  if (static_cast<int64_t>(text.size()) <= Writer::kMaxStringUnits) return false;
  int64_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units > Writer::kMaxStringUnits;
}

// Whether compact canonical container text is written as it stands: no
// byte of it but its quotes is one the output escapes (so it holds no
// escape either, and each string ends at the next quote). `deepest` is then
// the deepest nesting of its brackets outside strings.
bool IsPlainContainerText(std::string_view text, const std::array<AsciiOut, 128>& ascii, bool relaxed, int& deepest) {
  constexpr size_t kBlock = internal::kScanBlock;
  const char* p = text.data();
  const char* const end = p + text.size();
  int depth = 0;
  int most = 0;
  bool in_string = false;
  while (static_cast<size_t>(end - p) >= kBlock) {
    const internal::CopyStructure block = internal::CopyStructureOf16(p, relaxed);
    if (block.other_stops != 0) return false;
    // The bytes from an opening quote up to its closing one.
    uint32_t inside = static_cast<uint32_t>(internal::PrefixXor(block.quotes)) & 0xFFFF;
    if (in_string) inside ^= 0xFFFF;
    in_string = (inside >> 15) != 0;
    const uint32_t opens = block.opens & ~inside;
    for (uint32_t brackets = (opens | block.closes) & ~inside; brackets != 0; brackets &= brackets - 1) {
      if ((opens >> std::countr_zero(brackets)) & 1) {
        most = std::max(most, ++depth);
      } else {
        --depth;
      }
    }
    p += kBlock;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (c >= 0x80 || ascii[c].length != 1) return false;
    if (in_string) continue;
    if ((c | 0x20) == '{') {
      most = std::max(most, ++depth);
    } else if ((c | 0x20) == '}') {
      --depth;
    }
  }
  deepest = most;
  return true;
}

// The longest text PutPlainShortString takes: four blocks.
constexpr size_t kShortPlainString = 4 * internal::kScanBlock;

// Writes `text` with its quotes when it is short (up to four blocks) and
// none of its bytes needs escaping; false, with nothing written, for any
// other text.
[[gnu::always_inline]] inline bool PutPlainShortString(OutputBuffer& out, std::string_view text, bool relaxed) {
  // Short texts (names, types, ids, time stamps, digests), the most common,
  // are scanned straight from their bytes, in blocks that overlap at the end
  // rather than in a padded copy (whose loads would wait on its stores);
  // when none of their bytes needs escaping they are stored with their
  // quotes in the same moves.
  constexpr size_t kBlock = internal::kScanBlock;
  constexpr size_t kShort = kShortPlainString;
  const size_t n = text.size();
  if (n <= kShort) {
    const char* const p = text.data();
    if (n < kBlock) {
      if (!internal::ShortHasWriteStop(p, n, relaxed)) {
        char* o = out.Room(kBlock + 2);
        *o = '"';
        if (n >= 8) {
          std::memcpy(o + 1, p, 8);
          std::memcpy(o + 1 + n - 8, p + n - 8, 8);
        } else if (n >= 4) {
          std::memcpy(o + 1, p, 4);
          std::memcpy(o + 1 + n - 4, p + n - 4, 4);
        } else if (n > 0) {
          o[1] = p[0];
          o[1 + n / 2] = p[n / 2];
          o[n] = p[n - 1];
        }
        o[n + 1] = '"';
        out.Commit(n + 2);
        return true;
      }
    } else {
      // The blocks at 0, 16, 32 and 48 that start within the text, the last
      // moved back to end with it.
      uint32_t stops = 0;
      for (size_t at = 0; at < n; at += kBlock) stops |= internal::WriteStopMask(p + std::min(at, n - kBlock), relaxed);
      if (stops == 0) {
        char* o = out.Room(kShort + 2);
        *o = '"';
        for (size_t at = 0; at < n; at += kBlock) {
          const size_t from = std::min(at, n - kBlock);
          std::memcpy(o + 1 + from, p + from, kBlock);
        }
        o[n + 1] = '"';
        out.Commit(n + 2);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void OutputBuffer::Grow(size_t count) {
  // Within the string's capacity while it has room, and a step at a time
  // there: a caller's reserve is room made for the whole output (going past
  // it for the room a step asks, several times its text, would move the
  // output to a block twice as large, fresh pages and all), often well over
  // what is written, and a resize fills all it adds. Past it, the block
  // doubles from what is needed (a small first block for a writer that
  // starts with none), and only the output moves into it: the room past the
  // output is dropped first, so the move neither copies nor fills bytes that
  // were never written.
  constexpr size_t kStep = size_t{64} << 10;
  constexpr size_t kFirstBlock = 512;
  const size_t length = size();
  const size_t needed = length + count;
  if (needed > out_.capacity()) {
    const size_t block = std::max({needed, 2 * out_.capacity(), kFirstBlock});
    out_.resize(length);
    out_.reserve(block);
  }
  out_.resize(std::min(needed + kStep, out_.capacity()));
  at_ = out_.data() + length;
  room_end_ = out_.data() + out_.size();
}

void OutputBuffer::Put(std::string_view text) {
  char* o = Room(text.size());
  if (!text.empty()) std::memcpy(o, text.data(), text.size());
  at_ += text.size();
}

Writer::Writer(const Options& options)
    : escaper_(options.escaping),
      indented_(options.indented),
      direct_(options.direct_writers && !options.indented),
      max_depth_(options.max_depth) {}

Writer::Writer(const Options& options, std::string& buffer)
    : out_(buffer),
      escaper_(options.escaping),
      indented_(options.indented),
      direct_(options.direct_writers && !options.indented),
      max_depth_(options.max_depth) {}

void Writer::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

void Writer::NewLine() {
  const size_t indent = static_cast<size_t>(depth_) * 2;
  char* o = out_.Room(indent + 1);
  *o = '\n';
  std::memset(o + 1, ' ', indent);
  out_.Commit(indent + 1);
}

void Writer::BeforeListedValue() {
  if (need_comma_) out_.Put(',');
  if (indented_ && depth_ > 0) NewLine();
}

void Writer::BeginObject() { BeginContainer('{', "object"); }

void Writer::BeginArray() { BeginContainer('[', "array"); }

void Writer::BeginContainer(char open, const char* kind) {
  BeforeValue();
  if (depth_ >= max_depth_) {
    Fail(fmt::format("The maximum configured depth of {} has been exceeded. Cannot write a JSON {}.", max_depth_, kind));
    return;
  }
  out_.Put(open);
  deepest_ = std::max(deepest_, ++depth_);
  need_comma_ = false;
}

void Writer::EndObject() {
  if (!ok()) return;
  --depth_;
  if (indented_ && need_comma_) NewLine();
  out_.Put('}');
  need_comma_ = true;
}

void Writer::EndArray() {
  if (!ok()) return;
  --depth_;
  if (indented_ && need_comma_) NewLine();
  out_.Put(']');
  need_comma_ = true;
}

void Writer::Name(std::string_view name) {
  if (need_comma_) out_.Put(',');
  if (indented_) NewLine();
  if (!PutPlainShortString(out_, name, escaper_.relaxed())) EscapedLong(name);
  out_.Put(indented_ ? std::string_view(": ") : std::string_view(":"));
  after_name_ = true;
}

void Writer::PlainName(std::string_view name) {
  if (need_comma_) out_.Put(',');
  if (indented_) NewLine();
  char* o = out_.Room(name.size() + 4);
  *o = '"';
  if (!name.empty()) std::memcpy(o + 1, name.data(), name.size());
  std::memcpy(o + name.size() + 1, "\": ", 3);
  out_.Commit(name.size() + (indented_ ? 4 : 3));
  after_name_ = true;
}

void Writer::EscapedLong(std::string_view text) {
  if (TooLong(text)) {
    Fail(fmt::format("The string of {} bytes is longer than {} UTF-16 units and cannot be written.", text.size(),
                     kMaxStringUnits));
    return;
  }
  out_.Put('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  escaper_.Escape<false>(out_, s, s + text.size());
  out_.Put('"');
}

template <bool kCanonicalSource>
const unsigned char* ContentEscaper::Escape(OutputBuffer& out, const unsigned char* s, const unsigned char* const end) {
#if defined(__x86_64__)
  if (internal::UseWideScan()) {
    if constexpr (!kCanonicalSource) {
      if (escaping_ == Escaping::kConservative && internal::UseWidestScan()) {
        EscapeConservativeWidest(out, s, end, replaced_invalid_utf8_);
        return end;
      }
    }
    return relaxed() ? EscapeWide<kCanonicalSource, true>(out, s, end)
                     : EscapeWide<kCanonicalSource, false>(out, s, end);
  }
#endif
  return relaxed() ? EscapeFor<kCanonicalSource, true, false>(out, s, end)
                   : EscapeFor<kCanonicalSource, false, false>(out, s, end);
}

#if defined(__x86_64__)
// The loop compiled for AVX2 and BMI1: wide window scans, and the bit
// steps in one instruction each.
template <bool kCanonicalSource, bool kRelaxed>
__attribute__((target("avx2,bmi"))) const unsigned char* ContentEscaper::EscapeWide(OutputBuffer& out,
                                                                                    const unsigned char* s,
                                                                                    const unsigned char* const end) {
  return EscapeFor<kCanonicalSource, kRelaxed, true>(out, s, end);
}
#endif

template <bool kCanonicalSource, bool kRelaxed, bool kWide>
[[gnu::always_inline]] inline const unsigned char* ContentEscaper::EscapeFor(OutputBuffer& out, const unsigned char* s,
                                                                             const unsigned char* const end) {
  constexpr bool relaxed = kRelaxed;
  const auto& ascii = relaxed ? kRelaxedAscii : kConservativeAscii;
  // One pass over the text, in slices: the room made for a slice holds its
  // longest possible output (six bytes for each input byte, or for each of
  // the bytes up to a window and a character that the last step reads past
  // the slice, which go no further than the text's end), plus the bytes that
  // block-wide stores write beyond it.
  constexpr size_t kSlice = 4096;
  constexpr size_t kBlock = internal::kScanBlock;
  constexpr size_t kWindow = internal::kScanWindow;
  const auto window_mask = [](const char* p) {
#if defined(__x86_64__)
    if constexpr (kWide) {
      return uint64_t{internal::WriteStopMask32(p, relaxed)} |
             (uint64_t{internal::WriteStopMask32(p + 32, relaxed)} << 32);
    }
#endif
    return internal::WindowMask(p, [](const char* block) { return internal::WriteStopMask(block, relaxed); });
  };
#if defined(__x86_64__)
  constexpr int kWideTries = 4;
  [[maybe_unused]] int wide_tries = kWideTries;
#endif
  while (s < end) {
    const unsigned char* const slice_end = s + std::min(static_cast<size_t>(end - s), kSlice);
    char* const o_start = out.Room(
        std::min(static_cast<size_t>(end - s), static_cast<size_t>(slice_end - s) + 2 * kWindow) * 6 + 2 * kWindow);
    char* o = o_start;
    const auto closed = [&] {
      out.Commit(static_cast<size_t>(o - o_start));
      return s + 1;
    };
    while (s < slice_end) {
#if defined(__x86_64__)
      if constexpr (kWide && kRelaxed && !kCanonicalSource) {
        if (wide_tries > 0) {
          const unsigned char* const from = s;
          s = EscapeShortStopsWide(s, slice_end, o);
          // Text whose every block has other stops (outside ASCII, most
          // often) is left to the loop below after a few tries in a row.
          wide_tries = s != from ? kWideTries : wide_tries - 1;
          if (s >= slice_end) break;
        }
      }
#endif
      // The plain runs between a window's stops are copied a block at a
      // time, reading up to a block past the window.
      if (static_cast<size_t>(end - s) >= kWindow + kBlock) {
        const unsigned char* const window = s;
        uint64_t stops = window_mask(reinterpret_cast<const char*>(window));
        if (stops == 0) {
          std::memcpy(o, window, kWindow);
          s += kWindow;
          o += kWindow;
          continue;
        }
        // `s` stays at the window while the loop goes by `at`, where the
        // next run starts.
        size_t at = 0;
        while (stops != 0) {
          size_t k = LowestSetBit(stops);
          if constexpr (kCanonicalSource) {
            // An escape that the output writes as it stands (\\, and \"
            // when relaxed) is copied with the run around it.
            if (window[k] == '\\' && k + 1 < kWindow && KeptEscape(ascii, window[k + 1])) {
              stops &= ~(uint64_t{3} << k);
              continue;
            }
          } else {
            // Plain text's ASCII stops, the common case, take the table's
            // form in a loop of their own, which keeps the output as `base`
            // + `at` (the run's bytes land at the same index as they are
            // read from; each escape moves `base` on by its extra bytes).
            char* base = o - at;
            for (unsigned char c = window[k]; c < 0x80; c = window[k]) {
              internal::CopyRun(base + at, window + at, k - at);
              const AsciiOut& form = ascii[c];
              std::memcpy(base + k, &form, 8);
              base += form.length - 1;
              at = k + 1;
              stops &= stops - 1;
              if (stops == 0) break;
              k = LowestSetBit(stops);
            }
            o = base + at;
            if (stops == 0) break;
          }
          internal::CopyRun(o, window + at, k - at);
          o += k - at;
          // A character's or an escape's other bytes may be stops too.
          s = window + k;
          const Step step = EscapeStop<kCanonicalSource>(s, end, o, ascii, relaxed, replaced_invalid_utf8_);
          if (step == Step::kClosed) return closed();
          at = static_cast<size_t>(s - window);
          stops &= step == Step::kOneByte ? stops - 1 : at < kWindow ? ~uint64_t{0} << at : 0;
        }
        if (at < kWindow) {
          internal::CopyRun(o, window + at, kWindow - at);
          o += kWindow - at;
          at = kWindow;
        }
        s = window + at;
        continue;
      }
      if (static_cast<size_t>(end - s) >= kBlock) {
        // A block at a time: the plain bytes are copied with the block, and
        // the bytes to escape found by one scan of it. Each escape shifts
        // the output, so the block's rest is copied again after it.
        const unsigned char* const block = s;
        uint32_t stops = internal::WriteStopMask(reinterpret_cast<const char*>(block), relaxed);
        std::memcpy(o, block, kBlock);
        if (stops == 0) {
          s += kBlock;
          o += kBlock;
          continue;
        }
        while (true) {
          const int k = std::countr_zero(stops);
          o += (block + k) - s;
          s = block + k;
          if (!kCanonicalSource && *s < 0x80) {
            // One byte: the next stop is the next bit.
            PutAscii(o, ascii, *s++);
            if (static_cast<size_t>(end - s) < kBlock) break;
            stops &= stops - 1;
          } else if (const Step step = EscapeStop<kCanonicalSource>(s, end, o, ascii, relaxed, replaced_invalid_utf8_);
                     step == Step::kClosed) {
            return closed();
          } else {
            const size_t consumed = static_cast<size_t>(s - block);
            if (consumed >= kBlock || static_cast<size_t>(end - s) < kBlock) break;
            stops &= step == Step::kOneByte ? stops - 1 : ~uint32_t{0} << consumed;
          }
          std::memcpy(o, s, kBlock);
          if (stops == 0) {
            o += (block + kBlock) - s;
            s = block + kBlock;
            break;
          }
        }
        continue;
      }
      if (EscapeStop<kCanonicalSource>(s, end, o, ascii, relaxed, replaced_invalid_utf8_) == Step::kClosed) return closed();
    }
    out.Commit(static_cast<size_t>(o - o_start));
  }
  return s;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  if (!PutPlainShortString(out_, text, escaper_.relaxed())) EscapedLong(text);
  need_comma_ = true;
}

void Writer::PlainString(std::string_view text) {
  BeforeValue();
  char* o = out_.Room(text.size() + 2);
  *o = '"';
  if (!text.empty()) std::memcpy(o + 1, text.data(), text.size());
  o[text.size() + 1] = '"';
  out_.Commit(text.size() + 2);
  need_comma_ = true;
}

void Writer::Base64(const uint8_t* data, size_t size) {
  BeforeValue();
  const size_t encoded = 2 + (size + 2) / 3 * 4;
  char* o = out_.Room(encoded);
  out_.Commit(encoded);
  *o++ = '"';
  o = EncodeBase64To(data, size, o);
  *o = '"';
  need_comma_ = true;
}

void Writer::Int64(int64_t value) {
  BeforeValue();
  char* o = out_.Room(24);
  out_.Commit(static_cast<size_t>(std::to_chars(o, o + 24, value).ptr - o));
  need_comma_ = true;
}

void Writer::UInt64(uint64_t value) {
  BeforeValue();
  char* o = out_.Room(24);
  out_.Commit(static_cast<size_t>(std::to_chars(o, o + 24, value).ptr - o));
  need_comma_ = true;
}

void Writer::Double(double value) {
  if (!std::isfinite(value)) {
    Fail(fmt::format("'{}' is not a valid JSON number and cannot be written.", value));
    return;
  }
  BeforeValue();
  char* o = out_.Room(32);
  out_.Commit(static_cast<size_t>(std::to_chars(o, o + 32, value).ptr - o));
  need_comma_ = true;
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_.Put(value ? std::string_view("true") : std::string_view("false"));
  need_comma_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_.Put(std::string_view("null"));
  need_comma_ = true;
}

void Writer::NumberText(std::string_view text) {
  BeforeValue();
  out_.Put(text);
  need_comma_ = true;
}

void Writer::Element(const JsonElement& element) {
  if (!element.IsDefined()) {
    Fail("A raw JSON value that holds no value cannot be written.");
    return;
  }
  // The text was validated when the element was made. Compact output takes
  // it in runs: the structure between strings as it stands, each string
  // re-escaped by the output's rules; indented output replays its tokens.
  if (indented_) {
    JsonText(element.text());
    return;
  }
  const std::optional<Escaping> written_for = element.written_for();
  if (!written_for) {
    CompactElement(element.text());
    return;
  }
  // A text written for another escaping is replayed; one written for this
  // output is copied as it stands, under the same limits.
  if (*written_for != escaper_.escaping() || static_cast<int64_t>(element.text().size()) > kMaxStringUnits) {
    JsonText(element.text());
    return;
  }
  if (!ElementFits(element.depth())) return;
  BeforeValue();
  out_.Put(element.text());
  need_comma_ = true;
}

void Writer::ElementValue(const JsonElement& element, std::string_view value) {
  // Canonical text holds its parts in canonical form too; a text written for
  // an escaping is replayed, since the nesting of the part is not known.
  if (indented_ || element.written_for()) {
    JsonText(value);
    return;
  }
  // A short string with nothing to escape, the most common value, is copied
  // here after one scan.
  if (value.size() >= 2 && value.size() <= kShortPlainString + 2 && value.front() == '"') {
    BeforeValue();
    if (!PutPlainShortString(out_, value.substr(1, value.size() - 2), escaper_.relaxed())) {
      CompactValue(value);
    }
    need_comma_ = true;
    return;
  }
  CompactElement(value);
}

bool Writer::ElementFits(int deepest) {
  if (depth_ + deepest <= kMaxDepth) {
    deepest_ = std::max(deepest_, depth_ + deepest);
    return true;
  }
  Fail(fmt::format("The maximum configured depth of {} has been exceeded. Cannot write a JSON value.", kMaxDepth));
  return false;
}

void Writer::CompactElement(std::string_view text) {
  // Past this size a string of the element could be too long to write,
  // which only the token replay checks.
  if (static_cast<int64_t>(text.size()) > kMaxStringUnits) {
    JsonText(text);
    return;
  }
  BeforeValue();
  CompactValue(text);
  need_comma_ = true;
}

void Writer::CompactValue(std::string_view text) {
  // A value that is no container, the common case, holds no bracket to
  // count: a string without escapes is its content written as any text is,
  // a number or a literal its text.
  if (!text.empty() && text.front() != '{' && text.front() != '[') {
    if (text.front() != '"') {
      out_.Put(text);
      return;
    }
    const std::string_view content = text.substr(1, text.size() - 2);
    // A short one with nothing to escape (a backslash included) is copied
    // after one scan.
    if (PutPlainShortString(out_, content, escaper_.relaxed())) {
      return;
    }
    if (std::memchr(content.data(), '\\', content.size()) == nullptr) {
      EscapedLong(content);
      return;
    }
    // One with escapes is re-escaped in the pass that decodes them.
    out_.Put('"');
    escaper_.Escape<true>(out_, reinterpret_cast<const unsigned char*>(content.data()),
                          reinterpret_cast<const unsigned char*>(text.data() + text.size()));
    out_.Put('"');
    return;
  }
  // A container whose strings hold nothing to escape, the common case, is
  // its text, after one scan of it for the stops and its depth.
  const bool relaxed = escaper_.relaxed();
  if (int plain_deepest = 0;
      IsPlainContainerText(text, relaxed ? kRelaxedAscii : kConservativeAscii, relaxed, plain_deepest) &&
      depth_ + plain_deepest <= kMaxDepth) {
    ElementFits(plain_deepest);
    out_.Put(text);
    return;
  }
  const char* p = text.data();
  const char* const end = p + text.size();
  int depth = 0;
  int deepest = 0;
  while (p < end) {
    const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    const char* const run_end = quote != nullptr ? quote : end;
    for (const char* c = p; c < run_end; ++c) {
      if (*c == '{' || *c == '[') {
        deepest = std::max(deepest, ++depth);
      } else if (*c == '}' || *c == ']') {
        --depth;
      }
    }
    if (!ElementFits(deepest)) return;
    out_.Put(std::string_view(p, static_cast<size_t>(run_end - p)));
    if (quote == nullptr) break;
    // A string without escapes, the common case, is its bytes up to the
    // next quote, written as any text is.
    const auto rest = static_cast<size_t>(end - quote - 1);
    if (const auto* close = static_cast<const char*>(std::memchr(quote + 1, '"', rest)); close != nullptr) {
      const std::string_view content(quote + 1, static_cast<size_t>(close - quote - 1));
      if (PutPlainShortString(out_, content, escaper_.relaxed())) {
        p = close + 1;
        continue;
      }
      if (std::memchr(content.data(), '\\', content.size()) == nullptr) {
        EscapedLong(content);
        p = close + 1;
        continue;
      }
    }
    // Other strings are re-escaped by the output's rules in one pass that
    // decodes their escapes as it meets them and ends at the closing quote.
    out_.Put('"');
    const auto* const content = reinterpret_cast<const unsigned char*>(quote + 1);
    p = reinterpret_cast<const char*>(
        escaper_.Escape<true>(out_, content, reinterpret_cast<const unsigned char*>(end)));
    out_.Put('"');
  }
}

void Writer::JsonText(std::string_view text) {
  Reader reader(text, ContextOptions());
  int depth = 0;
  while (ok() && reader.Read()) {
    switch (reader.token()) {
      case Token::kBeginObject: BeginObject(); ++depth; break;
      case Token::kBeginArray: BeginArray(); ++depth; break;
      case Token::kEndObject: EndObject(); --depth; break;
      case Token::kEndArray: EndArray(); --depth; break;
      case Token::kPropertyName: Name(reader.Text()); break;
      case Token::kString: String(reader.Text()); break;
      case Token::kNumber: NumberText(reader.number_text()); break;
      case Token::kTrue: Bool(true); break;
      case Token::kFalse: Bool(false); break;
      case Token::kNull: Null(); break;
      case Token::kNone:
      case Token::kComment: break;
    }
    if (depth == 0 && reader.token() != Token::kPropertyName) return;
  }
  Fail("The raw JSON text is not one valid JSON value.");
}

}  // namespace drav::json
