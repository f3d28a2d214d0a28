#include "core/json/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/json/reader_inline.h"
#include "core/json/string_scan.h"

namespace drav::json {
namespace {

// Bytes that may appear in a string without further attention.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// What the characters that may follow a backslash (besides u) stand for;
// zero for the others.
constexpr std::array<char, 256> kShortEscape = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// The canonical form of each short escape (what a backslash and the
// character after it stand for, written as the canonical form writes it),
// padded to eight bytes so that it is stored in one move; size zero for the
// characters that may not follow a backslash (u among them).
struct CanonicalShortEscape {
  char bytes[8] = {};
  uint8_t size = 0;
};
constexpr std::array<CanonicalShortEscape, 256> kCanonicalShortEscape = [] {
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::array<CanonicalShortEscape, 256> table{};
  for (int e = 0; e < 256; ++e) {
    const auto c = static_cast<unsigned char>(kShortEscape[e]);
    CanonicalShortEscape& form = table[e];
    if (c == 0) continue;
    if (c < 0x20) {
      const char escaped[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
      for (int i = 0; i < 6; ++i) form.bytes[i] = escaped[i];
      form.size = 6;
    } else if (c == '"' || c == '\\') {
      form.bytes[0] = '\\';
      form.bytes[1] = static_cast<char>(c);
      form.size = 2;
    } else {
      form.bytes[0] = static_cast<char>(c);
      form.size = 1;
    }
  }
  return table;
}();

constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                      : int8_t{-1};
  }
  return table;
}();

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int Hex4(const char* p) {
  int a = kHexValue[static_cast<unsigned char>(p[0])], b = kHexValue[static_cast<unsigned char>(p[1])];
  int c = kHexValue[static_cast<unsigned char>(p[2])], d = kHexValue[static_cast<unsigned char>(p[3])];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

std::string Printable(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  return fmt::format("0x{:02X}", u);
}

}  // namespace

bool NamesMatch(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  // Names usually arrive in the declared letter case.
  if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  if (!ignore_case) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void AppendMinimalString(std::string& out, std::string_view text) {
  using internal::kScanBlock;
  using internal::kScanWindow;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The exact output length first, so that the text is stored without
  // growing the string on the way: quote and backslash take one byte more,
  // controls five (\u00XX).
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  size_t extra = 0;
  const char* s = internal::AddMinimalEscapeExtra(begin, end, extra);
  for (; s < end; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20) {
      extra += 5;
    } else if (c == '"' || c == '\\') {
      extra += 1;
    }
  }
  const size_t at = out.size();
  const size_t length = at + text.size() + extra + 2;
  // Room for what usually follows (the ends of the enclosing containers),
  // so that a long string is not copied again for them.
  if (out.capacity() < length) out.reserve(length + 64);
  out.resize(length);
  char* o = out.data() + at;
  *o++ = '"';
  auto escape = [&o](unsigned char c) {
    if (c == '"' || c == '\\') {
      o[0] = '\\';
      o[1] = static_cast<char>(c);
      o += 2;
    } else {
      std::memcpy(o, "\\u00", 4);
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 15];
      o += 6;
    }
  };
  s = begin;
  // Blocks are stored whole, up to fifteen bytes past the run they copy:
  // the output still to come is at least as long as the input, so it has
  // the room. A window's stops are taken from one mask, and the plain runs
  // between them copied a block at a time (reading at most a block past
  // the window).
  const auto mask = [](const char* p) { return internal::QuoteEscapeControlMask(p); };
  while (static_cast<size_t>(end - s) >= kScanWindow + kScanBlock) {
    uint64_t stops = internal::WindowMask(s, mask);
    if (stops == 0) {
      std::memcpy(o, s, kScanWindow);
      s += kScanWindow;
      o += kScanWindow;
      continue;
    }
    size_t done = 0;
    do {
      const size_t k = static_cast<size_t>(std::countr_zero(stops));
      internal::CopyRun(o, s + done, k - done);
      o += k - done;
      const unsigned char c = static_cast<unsigned char>(s[k]);
      if (c >= 0x20) {
        // A quote or a backslash: the escape's backslash, and the
        // character itself begins the next run.
        *o++ = '\\';
        done = k;
      } else {
        escape(c);
        done = k + 1;
      }
      stops &= stops - 1;
    } while (stops != 0);
    if (done < kScanWindow) {
      internal::CopyRun(o, s + done, kScanWindow - done);
      o += kScanWindow - done;
    }
    s += kScanWindow;
  }
  while (end - s >= kScanBlock) {
    const uint32_t stops = internal::QuoteEscapeControlMask(s);
    std::memcpy(o, s, kScanBlock);
    if (stops == 0) {
      s += kScanBlock;
      o += kScanBlock;
      continue;
    }
    const int k = std::countr_zero(stops);
    s += k;
    o += k;
    escape(static_cast<unsigned char>(*s++));
  }
  for (; s < end; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == '"' || c == '\\') {
      escape(c);
    } else {
      *o++ = static_cast<char>(c);
    }
  }
  *o = '"';
}

Reader::Reader(std::string_view input, const Options& options) : Reader(input, options, own_scratch_) {}

Reader::Reader(std::string_view input, const Options& options, std::string& scratch)
    : begin_(input.data()),
      end_(input.data() + input.size()),
      p_(begin_),
      token_start_(begin_),
      case_insensitive_(options.case_insensitive_names),
      values_present_(options.values_present),
      lone_surrogates_as_replacement_(options.lone_surrogates_as_replacement),
      nesting_(options.max_depth),
      comments_(options.comments_as_tokens),
      scratch_(scratch) {}

Reader::Reader(const JsonElement& element) : Reader(element.text(), ContextOptions()) { checked_input_ = true; }

Reader::Reader(const JsonElement& element, std::string_view part) : Reader(part, ContextOptions()) {
  assert(part.empty() ||
         (std::less_equal<>()(element.text().data(), part.data()) &&
          std::less_equal<>()(part.data() + part.size(), element.text().data() + element.text().size())));
  (void)element;
  checked_input_ = true;
}

bool ReadFailure::At(const char* at, std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    at_ = at;
  }
  return false;
}

bool ReadFailure::Unexpected(const char* at, const char* end, const char* expected) {
  if (at >= end) return At(at, fmt::format("Expected {}, but the input ended.", expected));
  return At(at, fmt::format("'{}' is invalid here. Expected {}.", Printable(*at), expected));
}

void ReadFailure::PrependName(std::string_view name) {
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  reversed_path_.push_back(plain ? fmt::format(".{}", name) : fmt::format("['{}']", name));
}

void ReadFailure::PrependIndex(size_t index) { reversed_path_.push_back(fmt::format("[{}]", index)); }

Error ReadFailure::Take(const char* begin, const char* otherwise) const {
  std::string path = "$";
  for (auto it = reversed_path_.rbegin(); it != reversed_path_.rend(); ++it) path += *it;
  const char* at = at_ != nullptr ? at_ : otherwise;
  const char* line_start = begin;
  int64_t line_number = 0;
  for (const char* q = begin; q < at; ++q) {
    if (*q == '\n') {
      ++line_number;
      line_start = q + 1;
    }
  }
  return MakeError(failed_ ? message_ : "The JSON value is invalid.", std::move(path), line_number, at - line_start);
}

bool Reader::Fail(std::string message) { return failure_.At(token_start_, std::move(message)); }

size_t FindLoneSurrogateEscape(std::string_view text, size_t from) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* q = begin + std::min(from, text.size()); q < end;) {
    if (*q != '\\') {
      ++q;
      continue;
    }
    if (end - q < 6 || q[1] != 'u') {
      q += 2;
      continue;
    }
    const char* const at = q;
    const int unit = Hex4(q + 2);
    q += 6;
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    if (unit >= 0xDC00) return static_cast<size_t>(at - begin);
    const int low = end - q >= 6 && q[0] == '\\' && q[1] == 'u' ? Hex4(q + 2) : -1;
    if (low < 0xDC00 || low > 0xDFFF) return static_cast<size_t>(at - begin);
    q += 6;
  }
  return std::string_view::npos;
}

bool Reader::ReadLoneSurrogate() const {
  if (!lone_surrogates_as_replacement_ || (token_ != Token::kString && token_ != Token::kPropertyName)) return false;
  return FindLoneSurrogateEscape(TokenSource()) != std::string_view::npos;
}

bool Reader::FailConvert(std::string_view type_name) {
  return Fail(fmt::format("The JSON value could not be converted to {}.", type_name));
}

bool Reader::ReadComment() {
  token_start_ = p_;
  if (token_ != Token::kComment) token_before_comment_ = token_;
  if (end_ - p_ >= 2 && p_[1] == '/') {
    p_ += 2;
    while (p_ < end_ && *p_ != '\n' && *p_ != '\r') ++p_;
  } else if (end_ - p_ >= 2 && p_[1] == '*') {
    const char* close = nullptr;
    for (const char* q = p_ + 2; end_ - q >= 2; ++q) {
      if (q[0] == '*' && q[1] == '/') {
        close = q;
        break;
      }
    }
    if (close == nullptr) return failure_.At(p_, "Expected end of comment, but the input ended.");
    p_ = close + 2;
  } else {
    return failure_.At(p_, "'/' is invalid here. Expected a comment.");
  }
  token_ = Token::kComment;
  return true;
}

bool Reader::AtEnd() {
  p_ = internal::SkipWhitespace(p_, end_);
  return p_ >= end_;
}

bool Reader::Read() { return ReadInlined(); }

bool Reader::Finish() {
  if (failure_.failed()) return false;
  p_ = internal::SkipWhitespace(p_, end_);
  if (p_ < end_) return failure_.Unexpected(p_, end_, "the end of data after a single JSON value");
  return true;
}

bool Reader::ReadLiteral(std::string_view literal, Token token) {
  token_start_ = p_;
  if (static_cast<size_t>(end_ - p_) < literal.size() || std::string_view(p_, literal.size()) != literal) {
    return failure_.At(
        p_, fmt::format("'{}' is an invalid JSON literal. Expected the literal '{}'.", Printable(*p_), literal));
  }
  p_ += literal.size();
  token_ = token;
  return true;
}

std::string internal::TooDeepMessage(int max_depth, bool object) {
  return fmt::format("The maximum configured depth of {} has been exceeded. Cannot read next JSON {}.", max_depth,
                     object ? "object" : "array");
}

bool Reader::ReadNumber() {
  if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) {
    return failure_.At(p_, fmt::format("'{}' is an invalid start of a value.", Printable(*p_)));
  }
  token_start_ = p_;
  const char* q = p_;
  auto digit = [&] { return q < end_ && *q >= '0' && *q <= '9'; };
  if (*q == '-') ++q;
  if (!digit()) return failure_.At(q, "Expected a digit in a number.");
  if (*q == '0') {
    ++q;
  } else {
    while (digit()) ++q;
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (!digit()) return failure_.At(q, "Expected a digit after the decimal point.");
    while (digit()) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (!digit()) return failure_.At(q, "Expected a digit in the exponent.");
    while (digit()) ++q;
  }
  if (q < end_ && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E')) {
    return failure_.At(q, "Invalid number: leading zeros are not allowed.");
  }
  number_ = std::string_view(p_, q - p_);
  p_ = q;
  token_ = Token::kNumber;
  return true;
}

namespace {

// Unescapes the escape at q into o, advancing both; false for anything the
// exact reader must report.
// Inlined: with two callers in the fast reader it would not be, and a call
// per escape costs the dense text a quarter.
[[gnu::always_inline]] inline bool Unescape(const char*& q, const char* end, char*& o,
                                            bool lone_surrogates_as_replacement) {
  if (end - q < 2) return false;
  const char e = q[1];
  if (e != 'u') {
    const char unescaped = kShortEscape[static_cast<unsigned char>(e)];
    if (unescaped == 0) return false;
    *o++ = unescaped;
    q += 2;
    return true;
  }
  // \u00XX (quotes, controls and Latin-1 under the conservative escaping):
  // two hex digits instead of four.
  if (end - q >= 6 && q[2] == '0' && q[3] == '0') {
    const int high = kHexValue[static_cast<unsigned char>(q[4])], low = kHexValue[static_cast<unsigned char>(q[5])];
    if ((high | low) < 0) return false;
    const unsigned unit = static_cast<unsigned>((high << 4) | low);
    if (unit < 0x80) {
      *o++ = static_cast<char>(unit);
    } else {
      o[0] = static_cast<char>(0xC0 | (unit >> 6));
      o[1] = static_cast<char>(0x80 | (unit & 0x3F));
      o += 2;
    }
    q += 6;
    return true;
  }
  const int unit = end - q >= 6 ? Hex4(q + 2) : -1;
  if (unit < 0) return false;
  if (unit < 0x80) {
    *o++ = static_cast<char>(unit);
    q += 6;
    return true;
  }
  if (unit < 0x800) {
    o[0] = static_cast<char>(0xC0 | (unit >> 6));
    o[1] = static_cast<char>(0x80 | (unit & 0x3F));
    o += 2;
    q += 6;
    return true;
  }
  if (unit < 0xD800 || unit > 0xDFFF) {
    o[0] = static_cast<char>(0xE0 | (unit >> 12));
    o[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (unit & 0x3F));
    o += 3;
    q += 6;
    return true;
  }
  const int low = unit <= 0xDBFF && end - q >= 12 && q[6] == '\\' && q[7] == 'u' ? Hex4(q + 8) : -1;
  if (low >= 0xDC00 && low <= 0xDFFF) {
    o = AppendUtf8(o, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00));
    q += 12;
    return true;
  }
  if (!lone_surrogates_as_replacement) return false;
  o = AppendUtf8(o, 0xFFFD);
  q += 6;
  return true;
}

// Advances `q` to the next quote, backslash or control, noting in
// `non_ascii` whether a byte passed lies outside ASCII; false when the input
// ends first.
[[gnu::always_inline]] inline bool ScanToStringStop(const char*& q, const char* const end, uint32_t& non_ascii) {
  using internal::kScanBlock;
  using internal::kScanWindow;
  // Names and short values stop within the first block; long plain runs
  // (messages, tool output) go on a window at a time, four independent loads
  // a step.
  // One block at q: true with q at the stop, or q past the block.
  const auto block = [&q, &non_ascii] {
    const uint32_t stops = internal::QuoteEscapeControlMask(q);
    non_ascii |= internal::NonAsciiMask(q) & ((stops & (0 - stops)) - 1);
    if (stops != 0) {
      q += std::countr_zero(stops);
      return true;
    }
    q += kScanBlock;
    return false;
  };
  if (end - q >= kScanBlock && block()) return true;
  while (end - q >= kScanWindow) {
    const uint64_t stops = internal::WindowMask(q, [](const char* p) { return internal::QuoteEscapeControlMask(p); });
    const uint64_t high = internal::WindowMask(q, [](const char* p) { return internal::NonAsciiMask(p); });
    if (stops != 0) {
      if ((high & ((stops & (0 - stops)) - 1)) != 0) non_ascii = 1;
      q += std::countr_zero(stops);
      return true;
    }
    if (high != 0) non_ascii = 1;
    q += kScanWindow;
  }
  while (end - q >= kScanBlock) {
    if (block()) return true;
  }
  while (q < end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) {
    non_ascii |= static_cast<unsigned char>(*q) & 0x80;
    ++q;
  }
  return q != end;
}

// The rest of a string's content from its first escape at `q`, validated
// without unescaping: `text` becomes the content as the input has it. The
// text outside ASCII is checked in the input, which is as good as checking
// the unescaped text: an escape stands for whole characters, and a
// character cut by one is a fault either way.
const char* ValidateEscapedFast(const char* const content, const char* q, const char* const end,
                                bool lone_surrogates_as_replacement, uint32_t non_ascii, std::string_view& text) {
  char sink[4];
  while (ScanToStringStop(q, end, non_ascii)) {
    if (*q == '\\') {
      char* o = sink;
      if (!Unescape(q, end, o, lone_surrogates_as_replacement)) return nullptr;
      continue;
    }
    if (*q != '"') return nullptr;
    text = std::string_view(content, q - content);
    if (non_ascii != 0 && !IsValidUtf8(text)) return nullptr;
    return q;
  }
  return nullptr;
}

#if defined(__x86_64__)
// For each set of the eight bytes of a half block to drop (one bit each),
// the shuffle that packs the others to its front; kFrom is where the half
// starts in the block. The lanes past them are zero.
template <int kFrom>
constexpr std::array<uint64_t, 256> MakePackShuffles() {
  std::array<uint64_t, 256> table{};
  for (int drop = 0; drop < 256; ++drop) {
    uint64_t shuffle = 0;
    int lane = 0;
    for (int i = 0; i < 8; ++i) {
      if (((drop >> i) & 1) == 0) shuffle |= uint64_t{static_cast<uint8_t>(kFrom + i)} << (8 * lane++);
    }
    for (; lane < 8; ++lane) shuffle |= uint64_t{0x80} << (8 * lane);
    table[drop] = shuffle;
  }
  return table;
}
constexpr std::array<uint64_t, 256> kPackLowHalf = MakePackShuffles<0>();
constexpr std::array<uint64_t, 256> kPackHighHalf = MakePackShuffles<8>();

// The wide loop's tests, one bit per byte of a window in two halves.
#define DRAV_WIDE __attribute__((target("avx2,bmi,popcnt"), always_inline)) inline
DRAV_WIDE uint64_t WindowBits(__m256i low, __m256i high) {
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(low))} |
         (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32);
}
DRAV_WIDE __m256i Equal32(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
// The letters that may follow a backslash: b f n r t. Bits 1 to 4 tell the
// five apart: this table holds each letter at the place they give (a place
// no letter takes holds a byte that is not looked up there), and the wide
// loops look each byte up by them and compare it with the letter found.
[[gnu::always_inline]] inline __m128i EscapeLettersByPlace() {
  return _mm_setr_epi8(2, 'b', 0, 'f', 0, 0, 0, 'n', 0, 'r', 't', 0, 0, 0, 0, 0);
}
DRAV_WIDE __m256i EscapeLetters32(__m256i v) {
  const __m256i place = _mm256_and_si256(_mm256_srli_epi16(v, 1), _mm256_set1_epi8(0x0F));
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(EscapeLettersByPlace()), place), v);
}
DRAV_WIDE __m256i Controls32(__m256i v) {
  return _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x1f)), _mm256_set1_epi8(0x1f));
}
// The byte each marked lane's letter stands for, the others zero.
DRAV_WIDE __m128i UndoLetter(__m128i v, __m128i marked, char c, char to) {
  return _mm_and_si128(_mm_and_si128(marked, _mm_cmpeq_epi8(v, _mm_set1_epi8(c))), _mm_set1_epi8(to));
}
// The bytes at most `top` above `from`.
DRAV_WIDE __m256i InRange32(__m256i v, char from, char top) {
  const __m256i above = _mm256_sub_epi8(v, _mm256_set1_epi8(from));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(above, _mm256_set1_epi8(top)), above);
}
DRAV_WIDE __m256i HexDigits32(__m256i v) {
  return _mm256_or_si256(InRange32(v, '0', 9), InRange32(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), 'a', 5));
}
// A lane per bit of `lanes`, all ones where it is set.
DRAV_WIDE __m128i LaneMask(uint32_t lanes) {
  const __m128i lane_bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(lanes)),
                                          _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  return _mm_cmpeq_epi8(_mm_and_si128(spread, lane_bits), lane_bits);
}
// The same for half a window.
DRAV_WIDE __m256i LaneMask32(uint32_t lanes) {
  const __m256i lane_bits = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201));
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(lanes)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, lane_bits), lane_bits);
}
// The value of each lane's hex digit, 0 to 15 (anything in that range for
// the other lanes).
DRAV_WIDE __m256i HexValues32(__m256i v) {
  const __m256i digit = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
  const __m256i letter = _mm256_sub_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a' - 10));
  return _mm256_and_si256(_mm256_min_epu8(digit, letter), _mm256_set1_epi8(0x0F));
}
// Half a window `v` with the bytes of its \uXXXX escapes in their digits'
// places (`previous` holds the digit value of the byte before each lane,
// `digit` that of its own): `last` marks the last digit of each,
// `multi_last` of those of two or three bytes, `leads` the one before it of
// those, `two_leads` of those of two bytes, `three_leads` the second digit
// of those of three.
DRAV_WIDE __m256i UndoUnits32(__m256i v, __m256i previous, __m256i digit, uint32_t last, uint32_t multi_last,
                              uint32_t leads, uint32_t two_leads, uint32_t three_leads) {
  // The byte below 0x80: both digits.
  v = _mm256_blendv_epi8(v, _mm256_or_si256(_mm256_slli_epi16(previous, 4), digit), LaneMask32(last));
  if ((multi_last | leads | three_leads) == 0) return v;
  // Of two or three bytes: the last takes the last digit and the low two
  // bits of the one before; the one before it the rest of that digit and
  // the top two bits of the last's digit, under 110 as the lead of two
  // bytes, else under 10; the lead of three, 1110 and the first digit.
  const __m256i continuation = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i final_byte = _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(previous, _mm256_set1_epi8(0x03)), 4), digit), continuation);
  const __m256i middle =
      _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(previous, 2),
                                      _mm256_and_si256(_mm256_srli_epi16(digit, 2), _mm256_set1_epi8(0x03))),
                      _mm256_or_si256(continuation, _mm256_and_si256(LaneMask32(two_leads), _mm256_set1_epi8(0x40))));
  const __m256i first = _mm256_or_si256(previous, _mm256_set1_epi8(static_cast<char>(0xE0)));
  v = _mm256_blendv_epi8(v, final_byte, LaneMask32(multi_last));
  v = _mm256_blendv_epi8(v, middle, LaneMask32(leads));
  return _mm256_blendv_epi8(v, first, LaneMask32(three_leads));
}
#undef DRAV_WIDE

// The bytes of a window that the unescaping loops below test, one bit per
// byte; those for the \uXXXX escapes only where the loop takes them.
struct EscapeWindowBytes {
  uint64_t backslashes = 0;
  uint64_t quotes = 0;
  uint64_t letters = 0;  // b f n r t
  uint64_t slashes = 0;
  uint64_t controls = 0;
  uint64_t u = 0;
  uint64_t zeros = 0;
  uint64_t to_seven = 0;  // 0 to 7
  uint64_t hex = 0;
  uint64_t d = 0;  // d or D
};

// What a window's escapes make of it, one bit per byte: where the loop
// stops, and how each byte it takes is output.
struct EscapeWindowPlan {
  // A byte the caller's loop takes: the loop ends at `taken`, the first of
  // them or an escape that the window cuts before it. Without one the next
  // window starts at `next`, an escape that the window cuts or the window's
  // end (found from the backslashes and the u's alone, so that the next
  // window's load need not wait for the rest).
  uint64_t stops;
  int taken;
  int next;
  // The \uXXXX escapes taken, at their backslashes; the last digit of each;
  // of those of two or three bytes the last digit, the one before it, that
  // of two bytes, and the second digit of those of three (see
  // UndoUnits32).
  uint64_t units;
  uint64_t last;
  uint64_t multi_last;
  uint64_t leads;
  uint64_t two_leads;
  uint64_t three_leads;
  // The escaped letters, each to be replaced by what it stands for.
  uint64_t mapped;
  // The bytes that are not output: the escapes' backslashes and the hex
  // digits that no byte of their text takes, and all past `taken`.
  uint64_t drop;
};

template <bool kUnits>
[[gnu::always_inline]] inline EscapeWindowPlan PlanEscapeWindow(const EscapeWindowBytes& b) {
  constexpr int kWindow = internal::kScanWindow;
  constexpr uint64_t kEven = 0x5555555555555555;
  const uint64_t short_escaped = b.quotes | b.backslashes | b.letters | b.slashes;
  // Within a run of backslashes the escapes start at its even places.
  const uint64_t run_starts = b.backslashes & ~(b.backslashes << 1);
  const uint64_t from_even = b.backslashes & ~(b.backslashes + (run_starts & kEven));
  const uint64_t from_odd = b.backslashes & ~(b.backslashes + (run_starts & ~kEven));
  const uint64_t escapes = (from_even & kEven) | (from_odd & ~kEven);
  const uint64_t escaped = escapes << 1;
  // The \uXXXX escapes outside the surrogates that the window holds
  // whole, one bit at each one's backslash: all of them, those of a byte
  // below 0x80 (\u0000 to \u007F), and those of two bytes (up to \u07FF);
  // the rest take three.
  uint64_t units = 0;
  uint64_t one_byte = 0;
  uint64_t two_bytes = 0;
  // An escape that the window cuts starts the next one (a \u one of the
  // last five places is cut as well).
  uint64_t cut = escapes & (uint64_t{1} << 63);
  if constexpr (kUnits) {
    const uint64_t u_escapes = escapes & (b.u >> 1);
    const uint64_t four_digits = u_escapes & (b.hex >> 2) & (b.hex >> 3) & (b.hex >> 4) & (b.hex >> 5);
    // D800 to DFFF: a D, then 8 to F.
    units = four_digits & ~((b.d >> 2) & ~(b.to_seven >> 3));
    two_bytes = units & (b.zeros >> 2) & (b.to_seven >> 3);
    one_byte = two_bytes & (b.zeros >> 3) & (b.to_seven >> 4);
    two_bytes &= ~one_byte;
    cut |= u_escapes & (~uint64_t{0} << (kWindow - 5));
  }
  EscapeWindowPlan plan;
  plan.stops = (b.quotes & ~escaped) | b.controls | (((escaped & ~short_escaped) >> 1) & ~(units | cut));
  plan.taken = (plan.stops | cut) != 0 ? std::countr_zero(plan.stops | cut) : kWindow;
  plan.next = cut != 0 ? std::countr_zero(cut) : kWindow;
  // The digits' places keep the bytes: the last one's alone of a byte
  // below 0x80, the last two's of two bytes, the last three's of three.
  const uint64_t three_bytes = units & ~(one_byte | two_bytes);
  plan.units = units;
  plan.last = units << 5;
  plan.multi_last = (units & ~one_byte) << 5;
  plan.leads = (two_bytes | three_bytes) << 4;
  plan.two_leads = two_bytes << 4;
  plan.three_leads = three_bytes << 3;
  plan.drop = escapes | (units << 1) | (units << 2) | ((one_byte | two_bytes) << 3) | (one_byte << 4) |
              (plan.taken < kWindow ? ~uint64_t{0} << plan.taken : 0);
  plan.mapped = escaped & b.letters;
  return plan;
}

// Unescapes string content from `q` on a window at a time while its escapes
// are short ones (\" \\ \/ \b \f \n \r \t), as the hub's text has them
// densely, and with `kUnits` also \uXXXX ones of the BMP outside the
// surrogates, as the conservative escaping writes quotes, angle brackets
// and every character outside ASCII: the backslashes that start an escape
// are found for the whole window at once (each run of backslashes
// alternates, from its first, an escape's start and the character it
// escapes), the escaped letters mapped to what they stand for, the last
// one, two or three hex digits of each \uXXXX to its UTF-8 bytes (each
// byte made from its own digit and the one before it), and each half block
// packed without the rest of its escapes by one shuffle. No step waits on
// the one before but for where its output goes. Stops at the first byte
// that it leaves to the caller's loop, a stop of that loop: an unescaped
// quote, a control, the backslash of any other escape (a surrogate's among
// them); also when fewer than a window and a block are left or the output
// reaches `limit`. An escape that a window cuts starts the next window.
// Bytes outside ASCII in a window it takes set `non_ascii`.
template <bool kUnits>
__attribute__((target("avx2,bmi,popcnt"))) const char* UnescapeShortEscapesWide(const char* q, const char* const end,
                                                                                char*& out, const char* const limit,
                                                                                uint32_t& non_ascii) {
  constexpr ptrdiff_t kWindow = internal::kScanWindow;
  char* o = out;
  while (end - q >= kWindow + internal::kScanBlock && o <= limit) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    EscapeWindowBytes window;
    window.backslashes = WindowBits(Equal32(low, '\\'), Equal32(high, '\\'));
    window.quotes = WindowBits(Equal32(low, '"'), Equal32(high, '"'));
    window.letters = WindowBits(EscapeLetters32(low), EscapeLetters32(high));
    window.slashes = WindowBits(Equal32(low, '/'), Equal32(high, '/'));
    window.controls = WindowBits(Controls32(low), Controls32(high));
    if (WindowBits(low, high) != 0) non_ascii = 1;
    if constexpr (kUnits) {
      window.u = WindowBits(Equal32(low, 'u'), Equal32(high, 'u'));
      window.zeros = WindowBits(Equal32(low, '0'), Equal32(high, '0'));
      window.to_seven = WindowBits(InRange32(low, '0', 7), InRange32(high, '0', 7));
      window.hex = WindowBits(HexDigits32(low), HexDigits32(high));
      window.d = WindowBits(Equal32(_mm256_or_si256(low, _mm256_set1_epi8(0x20)), 'd'),
                            Equal32(_mm256_or_si256(high, _mm256_set1_epi8(0x20)), 'd'));
    }
    const EscapeWindowPlan plan = PlanEscapeWindow<kUnits>(window);
    // The window with its escapes' bytes in place, where it has \u ones.
    alignas(32) char undone[kWindow];
    const char* bytes = q;
    if constexpr (kUnits) {
      if (plan.units != 0) {
        // The digit values one byte back (zero for the first lane, which no
        // escape's byte takes).
        const __m256i digit_low = HexValues32(low);
        const __m256i digit_high = HexValues32(high);
        const __m256i previous_low =
            _mm256_alignr_epi8(digit_low, _mm256_permute2x128_si256(digit_low, digit_low, 0x08), 15);
        const __m256i previous_high =
            _mm256_alignr_epi8(digit_high, _mm256_permute2x128_si256(digit_low, digit_high, 0x21), 15);
        const auto half = [](uint64_t bits, int at) { return static_cast<uint32_t>(bits >> at); };
        _mm256_store_si256(reinterpret_cast<__m256i*>(undone),
                           UndoUnits32(low, previous_low, digit_low, half(plan.last, 0), half(plan.multi_last, 0),
                                       half(plan.leads, 0), half(plan.two_leads, 0), half(plan.three_leads, 0)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(undone + 32),
                           UndoUnits32(high, previous_high, digit_high, half(plan.last, 32), half(plan.multi_last, 32),
                                       half(plan.leads, 32), half(plan.two_leads, 32), half(plan.three_leads, 32)));
        bytes = undone;
      }
    }
    // Every block of the window, those past `taken` too (all of their bytes
    // dropped): a window that ends early, as one in three or so of the
    // conservative escaping's do, would otherwise end the loop at a branch
    // that is hard to foresee.
    for (int at = 0; at < kWindow; at += internal::kScanBlock) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      if (const auto lanes = static_cast<uint32_t>((plan.mapped >> at) & 0xFFFF); lanes != 0) {
        // One byte per lane of the escaped letters: \b \f \n \r \t.
        const __m128i marked = LaneMask(lanes);
        const __m128i letters =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(UndoLetter(v, marked, 'b', '\b'), UndoLetter(v, marked, 'f', '\f')),
                                      UndoLetter(v, marked, 'n', '\n')),
                         _mm_or_si128(UndoLetter(v, marked, 'r', '\r'), UndoLetter(v, marked, 't', '\t')));
        v = _mm_blendv_epi8(v, letters, marked);
      }
      const auto block_drop = static_cast<uint32_t>(plan.drop >> at);
      const uint32_t low_drop = block_drop & 0xFF;
      const uint32_t high_drop = (block_drop >> 8) & 0xFF;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o),
                       _mm_shuffle_epi8(v, _mm_cvtsi64_si128(static_cast<int64_t>(kPackLowHalf[low_drop]))));
      o += 8 - std::popcount(low_drop);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o),
                       _mm_shuffle_epi8(v, _mm_cvtsi64_si128(static_cast<int64_t>(kPackHighHalf[high_drop]))));
      o += 8 - std::popcount(high_drop);
    }
    if (plan.stops != 0) [[unlikely]] {
      q += plan.taken;
      break;
    }
    q += plan.next;
  }
  out = o;
  return q;
}

// The widest loop's tests: one compare per window into a mask register.
#define DRAV_WIDEST_TARGET "avx2,bmi,popcnt,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2"
#define DRAV_WIDEST __attribute__((target(DRAV_WIDEST_TARGET), always_inline)) inline
DRAV_WIDEST uint64_t Equal64(__m512i v, char c) { return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)); }
// The bytes at most `top` above `from`.
DRAV_WIDEST uint64_t InRange64(__m512i v, char from, char top) {
  return _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(from)), _mm512_set1_epi8(top));
}

// For each lane, the lane before it (the first lane its own): the byte
// shuffle that moves a window one byte up.
constexpr std::array<uint8_t, 64> kLaneBefore = [] {
  std::array<uint8_t, 64> table{};
  for (int i = 1; i < 64; ++i) table[i] = static_cast<uint8_t>(i - 1);
  return table;
}();

// The same loop as UnescapeShortEscapesWide (the same window plan), with
// AVX-512: a window is one register, each test one compare into a mask, each
// escape's bytes put in place by a masked move, and the window packed
// without its dropped bytes by one compression.
template <bool kUnits>
__attribute__((target(DRAV_WIDEST_TARGET))) const char* UnescapeShortEscapesWidest(const char* q, const char* const end,
                                                                                   char*& out, const char* const limit,
                                                                                   uint32_t& non_ascii) {
  constexpr ptrdiff_t kWindow = internal::kScanWindow;
  // Each byte is looked up by its bits 1 to 4 (EscapeLettersByPlace), and
  // compared with the letter found, or mapped to what the letter stands for.
  const __m512i letters_by_place = _mm512_broadcast_i32x4(EscapeLettersByPlace());
  const __m512i undone_by_place =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, '\b', 0, '\f', 0, 0, 0, '\n', 0, '\r', '\t', 0, 0, 0, 0, 0));
  const __m512i lane_before = _mm512_loadu_si512(kLaneBefore.data());
  const __m512i lower_case = _mm512_set1_epi8(0x20);
  // The bytes of the windows taken, or'ed together: their top bits tell
  // whether any lies outside ASCII.
  __m512i high_bits = _mm512_setzero_si512();
  char* o = out;
  while (end - q >= kWindow + internal::kScanBlock && o <= limit) {
    const __m512i v = _mm512_loadu_si512(q);
    const __m512i place = _mm512_and_si512(_mm512_srli_epi16(v, 1), _mm512_set1_epi8(0x0F));
    EscapeWindowBytes window;
    window.backslashes = Equal64(v, '\\');
    window.quotes = Equal64(v, '"');
    window.letters = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(letters_by_place, place), v);
    window.slashes = Equal64(v, '/');
    window.controls = _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
    high_bits = _mm512_or_si512(high_bits, v);
    if constexpr (kUnits) {
      const __m512i lower = _mm512_or_si512(v, lower_case);
      window.u = Equal64(v, 'u');
      window.zeros = Equal64(v, '0');
      window.to_seven = InRange64(v, '0', 7);
      window.hex = InRange64(v, '0', 9) | InRange64(lower, 'a', 5);
      window.d = Equal64(lower, 'd');
    }
    const EscapeWindowPlan plan = PlanEscapeWindow<kUnits>(window);
    __m512i bytes = v;
    if constexpr (kUnits) {
      // Each lane's hex digit value (HexValues32), and that of the lane
      // before it; the bytes as UndoUnits32 makes them (the escapes of a
      // byte below 0x80 are in nearly every window of the conservative
      // escaping's text).
      const __m512i digit =
          _mm512_and_si512(_mm512_min_epu8(_mm512_sub_epi8(v, _mm512_set1_epi8('0')),
                                           _mm512_sub_epi8(_mm512_or_si512(v, lower_case), _mm512_set1_epi8('a' - 10))),
                           _mm512_set1_epi8(0x0F));
      const __m512i previous = _mm512_permutexvar_epi8(lane_before, digit);
      const __m512i continuation = _mm512_set1_epi8(static_cast<char>(0x80));
      const __m512i final_byte = _mm512_or_si512(
          _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(previous, _mm512_set1_epi8(0x03)), 4), digit),
          continuation);
      const __m512i middle =
          _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi16(previous, 2),
                                          _mm512_and_si512(_mm512_srli_epi16(digit, 2), _mm512_set1_epi8(0x03))),
                          _mm512_or_si512(continuation, _mm512_maskz_mov_epi8(plan.two_leads, _mm512_set1_epi8(0x40))));
      const __m512i first = _mm512_or_si512(previous, _mm512_set1_epi8(static_cast<char>(0xE0)));
      bytes = _mm512_mask_mov_epi8(bytes, plan.last, _mm512_or_si512(_mm512_slli_epi16(previous, 4), digit));
      if ((plan.multi_last | plan.leads | plan.three_leads) != 0) {
        bytes = _mm512_mask_mov_epi8(bytes, plan.multi_last, final_byte);
        bytes = _mm512_mask_mov_epi8(bytes, plan.leads, middle);
        bytes = _mm512_mask_mov_epi8(bytes, plan.three_leads, first);
      }
    }
    // The escaped letters: \b \f \n \r \t.
    bytes = _mm512_mask_shuffle_epi8(bytes, plan.mapped, undone_by_place, place);
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(~plan.drop, bytes));
    o += std::popcount(~plan.drop);
    if (plan.stops != 0) [[unlikely]] {
      q += plan.taken;
      break;
    }
    q += plan.next;
  }
  if (_mm512_movepi8_mask(high_bits) != 0) non_ascii = 1;
  out = o;
  return q;
}
#undef DRAV_WIDEST
#undef DRAV_WIDEST_TARGET
#endif

// How a step of the fast unescaping loop left the string: to go on, at its
// closing quote, or malformed (for the exact reader to report).
enum class StringStep { kGoOn, kClosed, kMalformed };

// Where a step stopped at a byte that is not an escape: the closing quote,
// or a control or the input's end, which only the exact reader reports.
[[gnu::always_inline]] inline StringStep AtNonEscapeStop(const char* q) {
  return *q == '"' ? StringStep::kClosed : StringStep::kMalformed;
}

// The text of content read up to its closing quote at `quote`: `text`,
// checked as UTF-8 when it holds bytes outside ASCII. The closing quote, or
// null when the text is not UTF-8.
[[gnu::always_inline]] inline const char* CloseFastString(const char* quote, std::string_view content,
                                                          uint32_t non_ascii, std::string_view& text) {
  text = content;
  if (non_ascii != 0 && !IsValidUtf8(text)) return nullptr;
  return quote;
}

// Keeps `room` bytes of the scratch free ahead of the output at `o`,
// doubling it when they are not.
[[gnu::always_inline]] inline void KeepScratchRoom(std::string& scratch, char*& o, char*& limit, size_t room) {
  if (o <= limit) return;
  const size_t written = static_cast<size_t>(o - scratch.data());
  scratch.resize(std::max(written + room, scratch.size() * 2));
  o = scratch.data() + written;
  limit = scratch.data() + scratch.size() - room;
}

// One window of the input (reading up to a block past it): the plain runs
// between its stops copied a block at a time, each escape undone.
[[gnu::always_inline]] inline StringStep UnescapeWindow(const char*& q, const char* const end, char*& o,
                                                        uint32_t& non_ascii, bool lone_surrogates_as_replacement) {
  constexpr size_t kWindow = internal::kScanWindow;
  const char* const window = q;
  uint64_t stops = internal::WindowMask(window, [](const char* p) { return internal::QuoteEscapeControlMask(p); });
  if (internal::WindowMask(window, [](const char* p) { return internal::NonAsciiMask(p); }) != 0) non_ascii = 1;
  if (stops == 0) {
    std::memcpy(o, window, kWindow);
    q += kWindow;
    o += kWindow;
    return StringStep::kGoOn;
  }
  size_t at = 0;  // q == window + at
  do {
    const size_t k = static_cast<size_t>(std::countr_zero(stops));
    internal::CopyRun(o, window + at, k - at);
    o += k - at;
    q = window + k;
    if (*q != '\\') return AtNonEscapeStop(q);
    if (!Unescape(q, end, o, lone_surrogates_as_replacement)) return StringStep::kMalformed;
    // An escaped quote or backslash is a stop too.
    at = static_cast<size_t>(q - window);
    stops &= at < kWindow ? ~uint64_t{0} << at : 0;
  } while (stops != 0);
  if (at < kWindow) {
    internal::CopyRun(o, window + at, kWindow - at);
    o += kWindow - at;
    q = window + kWindow;
  }
  return StringStep::kGoOn;
}

// One block of the input: copied whole, then each escape in it undone and
// the block's rest copied again after it.
[[gnu::always_inline]] inline StringStep UnescapeBlock(const char*& q, const char* const end, char*& o,
                                                       uint32_t& non_ascii, bool lone_surrogates_as_replacement) {
  using internal::kScanBlock;
  const char* const block = q;
  uint32_t stops = internal::QuoteEscapeControlMask(block);
  // Bytes past the closing quote may count too: that only costs a check.
  non_ascii |= internal::NonAsciiMask(block);
  std::memcpy(o, block, kScanBlock);
  if (stops == 0) {
    q += kScanBlock;
    o += kScanBlock;
    return StringStep::kGoOn;
  }
  while (true) {
    const int k = std::countr_zero(stops);
    o += (block + k) - q;
    q = block + k;
    if (*q != '\\') return AtNonEscapeStop(q);
    if (!Unescape(q, end, o, lone_surrogates_as_replacement)) return StringStep::kMalformed;
    const int consumed = static_cast<int>(q - block);
    if (consumed >= kScanBlock || end - q < kScanBlock) return StringStep::kGoOn;
    std::memcpy(o, q, kScanBlock);
    stops &= ~uint32_t{0} << consumed;
    if (stops == 0) {
      o += (block + kScanBlock) - q;
      q = block + kScanBlock;
      return StringStep::kGoOn;
    }
  }
}

// The last bytes of the input, fewer than a block (and than the room kept
// ahead of the output), a byte at a time: closed or malformed.
[[gnu::always_inline]] inline StringStep UnescapeTail(const char*& q, const char* const end, char*& o,
                                                      uint32_t& non_ascii, bool lone_surrogates_as_replacement) {
  while (q < end) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '\\') {
      if (!Unescape(q, end, o, lone_surrogates_as_replacement)) return StringStep::kMalformed;
      continue;
    }
    if (c == '"') return StringStep::kClosed;
    if (c < 0x20) return StringStep::kMalformed;
    non_ascii |= c & 0x80;
    *o++ = *q++;
  }
  return StringStep::kMalformed;
}

// The common case of a string token, fast: blocks of sixteen bytes, the
// escapes of a block taken from one scan of it, UTF-8 checked once at the
// end. It reads the content starting at `content` into `text` (in place or
// unescaped into `scratch`) and returns its closing quote, or null when the
// string is malformed; the exact reader then reads it again and reports the
// first fault. The last bytes of the input, fewer than a block, are taken
// one at a time: a string often ends there (a line's last member), and
// reading it all again would double its cost.
// With `unescape` false, content with escapes is only validated: `text` is
// then the content as the input has it, and `escaped` tells so.
const char* ReadStringFast(const char* const content, const char* const end, std::string& scratch,
                           bool lone_surrogates_as_replacement, bool unescape, std::string_view& text, bool& escaped) {
  using internal::kScanBlock;
  const char* q = content;
  uint32_t non_ascii = 0;
  escaped = false;
  if (!ScanToStringStop(q, end, non_ascii)) return nullptr;
  if (*q != '\\') {
    if (*q != '"') return nullptr;
    return CloseFastString(q, std::string_view(content, q - content), non_ascii, text);
  }
  escaped = true;
  if (!unescape) return ValidateEscapedFast(content, q, end, lone_surrogates_as_replacement, non_ascii, text);
  // Unescaping never lengthens the text. A window step consumes at most
  // sixty-four bytes plus one escape (twelve) and stores up to a block past
  // its output, so this much room is kept ahead of the output.
  constexpr size_t kWindow = internal::kScanWindow;
  constexpr size_t kRoom = 2 * kWindow;
  static_assert(kRoom <= Reader::kScratchRoom);
  const size_t prefix = static_cast<size_t>(q - content);
  if (scratch.size() < prefix + kRoom) scratch.resize(std::max(prefix + kRoom, size_t{256}));
  std::memcpy(scratch.data(), content, prefix);
  char* o = scratch.data() + prefix;
  char* limit = scratch.data() + scratch.size() - kRoom;
#if defined(__x86_64__)
  // Text whose first escape is a \u one (the conservative escaping's) has
  // its \uXXXX ones taken by the wide loop too; the hub's text, which has
  // none, is spared the tests for them.
  constexpr int kWideTries = 2;
  int wide_tries = internal::UseWideScan() && end - q > 1 ? kWideTries : 0;
  const bool units = wide_tries > 0 && q[1] == 'u';
  const bool widest = wide_tries > 0 && internal::UseWidestScan();
#endif
  while (true) {
    KeepScratchRoom(scratch, o, limit, kRoom);
#if defined(__x86_64__)
    if (wide_tries > 0) {
      const char* const from = q;
      if (widest) {
        q = units ? UnescapeShortEscapesWidest<true>(q, end, o, limit, non_ascii)
                  : UnescapeShortEscapesWidest<false>(q, end, o, limit, non_ascii);
      } else {
        q = units ? UnescapeShortEscapesWide<true>(q, end, o, limit, non_ascii)
                  : UnescapeShortEscapesWide<false>(q, end, o, limit, non_ascii);
      }
      if (o > limit) continue;
      // Text dense in other escapes (surrogate pairs, or \u ones in the
      // hub's text) stops the wide loop in its first window each time:
      // after a few such stops in a row the string is left to the steps
      // below.
      wide_tries = q - from >= static_cast<ptrdiff_t>(kWindow) ? kWideTries : wide_tries - 1;
    }
#endif
    StringStep step;
    if (static_cast<size_t>(end - q) >= kWindow + kScanBlock) {
      step = UnescapeWindow(q, end, o, non_ascii, lone_surrogates_as_replacement);
    } else if (end - q < kScanBlock) {
      step = UnescapeTail(q, end, o, non_ascii, lone_surrogates_as_replacement);
    } else {
      step = UnescapeBlock(q, end, o, non_ascii, lone_surrogates_as_replacement);
    }
    if (step == StringStep::kGoOn) continue;
    if (step == StringStep::kMalformed) return nullptr;
    return CloseFastString(q, std::string_view(scratch.data(), o - scratch.data()), non_ascii, text);
  }
}

// Where a run of validated content copied for the canonical form stopped:
// after a block without escapes, at an escape, or at the content's end.
enum class CanonicalRun { kGoOn, kEscape, kEnd };

// Copies the plain bytes at `q` (a block, or the bytes of the content's last
// block one at a time) to the output at `o` and, with `kWithText`, to the
// text at `t`, up to the next escape.
template <bool kWithText>
[[gnu::always_inline]] inline CanonicalRun CopyCanonicalRun(const char*& q, const char* const end, char*& o, char*& t) {
  using internal::kScanBlock;
  if (end - q >= kScanBlock) {
    // Validated content holds no quote or control: its stops are escapes.
    const uint32_t stops = internal::QuoteEscapeControlMask(q);
    std::memcpy(o, q, kScanBlock);
    if constexpr (kWithText) std::memcpy(t, q, kScanBlock);
    if (stops == 0) {
      q += kScanBlock;
      o += kScanBlock;
      if constexpr (kWithText) t += kScanBlock;
      return CanonicalRun::kGoOn;
    }
    const int k = std::countr_zero(stops);
    q += k;
    o += k;
    if constexpr (kWithText) t += k;
    return CanonicalRun::kEscape;
  }
  while (q < end && *q != '\\') {
    if constexpr (kWithText) *t++ = *q;
    *o++ = *q++;
  }
  return q == end ? CanonicalRun::kEnd : CanonicalRun::kEscape;
}

// Writes the validated escape at `q` the canonical way to `o` and, with
// `kWithText`, its text to `t`. A short one is written from the table, in
// registers; the others are undone (into the text's buffer when there is
// one) and written from the bytes they gave, read back byte by byte, which
// the processor forwards from the stores just made.
template <bool kWithText>
[[gnu::always_inline]] inline void AppendCanonicalEscape(const char*& q, const char* const end, char*& o, char*& t,
                                                         bool lone_surrogates_as_replacement) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  const auto e = static_cast<unsigned char>(q[1]);
  if (e != 'u') {
    const CanonicalShortEscape& form = kCanonicalShortEscape[e];
    std::memcpy(o, form.bytes, sizeof form.bytes);
    o += form.size;
    if constexpr (kWithText) *t++ = kShortEscape[e];
    q += 2;
    return;
  }
  char* at;
  ptrdiff_t n;
  if constexpr (kWithText) {
    at = t;
    (void)Unescape(q, end, t, lone_surrogates_as_replacement);
    n = t - at;
  } else {
    at = o;
    (void)Unescape(q, end, o, lone_surrogates_as_replacement);
    n = o - at;
    o = at;
  }
  const auto c = static_cast<unsigned char>(at[0]);
  if (n == 1 && c < 0x20) {
    std::memcpy(o, "\\u00", 4);
    o[4] = kHexDigits[c >> 4];
    o[5] = kHexDigits[c & 15];
    o += 6;
  } else if (n == 1 && (c == '"' || c == '\\')) {
    o[0] = '\\';
    o[1] = static_cast<char>(c);
    o += 2;
  } else {
    // At most four bytes.
    for (ptrdiff_t i = 0; i < n; ++i) o[i] = at[i];
    o += n;
  }
}

// Appends validated string content (between the quotes, escapes as the
// input has them) to `out` with the minimal escaping of raw elements,
// quotes included, and, with `kWithText`, its text to `*text` in the same
// pass. The output is put together a block at a time in small buffers on
// the stack and appended a kilobyte at a time, so that no output is cleared
// ahead nor grown by many small appends.
// No output byte is read back through a wider load than the stores that
// just wrote it: such a load waits until the stores reach the cache, and
// with an escape in every line of a command's output, reading each undone
// escape back four bytes at a time doubled the cost of the pass.
template <bool kWithText>
void AppendCanonicalStringTo(std::string& out, std::string_view content, bool lone_surrogates_as_replacement,
                             std::string* text) {
  using internal::kScanBlock;
  constexpr ptrdiff_t kChunk = 1024;
  // Past the chunk: one block, or one escape written the canonical way.
  char chunk[kChunk + kScanBlock];
  // The text is never longer than its canonical form: its chunk fills no
  // faster and is appended with it.
  char text_chunk[kWithText ? kChunk + kScanBlock : 1];
  // Appends the chunks up to `to` and `text_to`. (Taking the output
  // positions by value keeps them out of memory in the loop.)
  const auto flush = [&](const char* to, const char* text_to) {
    out.append(chunk, static_cast<size_t>(to - chunk));
    if constexpr (kWithText) text->append(text_chunk, static_cast<size_t>(text_to - text_chunk));
  };
  // Appends full chunks and starts them again.
  const auto make_room = [&](char*& o_at, char*& t_at) {
    if (o_at - chunk < kChunk) return;
    flush(o_at, t_at);
    o_at = chunk;
    t_at = text_chunk;
  };
  char* o = chunk;
  char* t = text_chunk;
  const char* q = content.data();
  const char* const end = q + content.size();
  out.reserve(out.size() + content.size() + content.size() / 8 + 2);
  if constexpr (kWithText) text->reserve(text->size() + content.size());
  *o++ = '"';
  while (true) {
    make_room(o, t);
    const CanonicalRun run = CopyCanonicalRun<kWithText>(q, end, o, t);
    if (run == CanonicalRun::kGoOn) continue;
    if (run == CanonicalRun::kEnd) break;
    make_room(o, t);
    AppendCanonicalEscape<kWithText>(q, end, o, t, lone_surrogates_as_replacement);
  }
  make_room(o, t);
  *o++ = '"';
  flush(o, t);
}

void AppendCanonicalString(std::string& out, std::string_view content, bool lone_surrogates_as_replacement) {
  AppendCanonicalStringTo<false>(out, content, lone_surrogates_as_replacement, nullptr);
}

// Appends the text of validated string content that has escapes to `out`
// and, when given, to `also`: plain runs are copied a block at a time, a
// window's escapes taken from one scan of it (validated content holds no
// raw quote or control, so its stops are backslashes). The text is put
// together in a small buffer on the stack and appended a kilobyte at a time,
// so that no output is cleared ahead or grown by many small appends, and a
// second output costs no second pass.
void UnescapeValidated(std::string_view content, std::string& out, std::string* also) {
  using internal::kScanBlock;
  using internal::kScanWindow;
  constexpr ptrdiff_t kChunk = 1024;
  // Past the chunk: one window's output, with an escape that ends past the
  // window (at most twelve bytes), and the window stored after it.
  char chunk[kChunk + 3 * kScanWindow];
  // Appends the chunk up to `to`; where to write next. (Taking the output
  // position by value keeps it out of memory in the loop.)
  const auto flush = [&chunk, &out, also](const char* to) {
    out.append(chunk, static_cast<size_t>(to - chunk));
    if (also != nullptr) also->append(chunk, static_cast<size_t>(to - chunk));
    return chunk;
  };
  char* o = chunk;
  const char* q = content.data();
  const char* const end = q + content.size();
  // Undoing escapes never lengthens the text.
  out.reserve(out.size() + content.size());
  if (also != nullptr) also->reserve(also->size() + content.size());
  // Each step stores a whole window of the input at the output, and again
  // from after each escape (its place in the output moved): a window's worth
  // of fixed stores instead of runs of every length. That reads up to a
  // window past the window.
  const auto store_window = [](char* to, const char* from) {
    for (int i = 0; i < kScanWindow; i += kScanBlock) std::memcpy(to + i, from + i, kScanBlock);
  };
  while (static_cast<size_t>(end - q) >= 2 * kScanWindow + kScanBlock) {
    uint64_t stops = internal::WindowMask(q, [](const char* p) { return internal::BackslashMask(p); });
    store_window(o, q);
    size_t done = 0;  // of the window
    while (stops != 0) {
      const size_t k = static_cast<size_t>(std::countr_zero(stops));
      o += k - done;
      const char* escape = q + k;
      // Validated content: the escape is well formed, and a lone surrogate
      // escape is there only where its reader let them through, as U+FFFD.
      // (Were it not, its backslash would be kept as it stands: the loop
      // always moves on.)
      if (!Unescape(escape, end, o, true)) *o++ = *escape++;
      done = static_cast<size_t>(escape - q);
      store_window(o, escape);
      // An escaped backslash is a stop too.
      stops &= done < kScanWindow ? ~uint64_t{0} << done : 0;
    }
    if (done < kScanWindow) {
      o += kScanWindow - done;
      done = kScanWindow;
    }
    q += done;
    if (o - chunk >= kChunk) o = flush(o);
  }
  // Less than two windows and a block are left.
  o = flush(o);
  while (q < end) {
    if (*q != '\\' || !Unescape(q, end, o, true)) *o++ = *q++;
  }
  flush(o);
}

}  // namespace

void AppendUnescaped(std::string& out, std::string_view content, std::string* also) {
  const char* p = content.data();
  const char* const end = p + content.size();
  const auto append = [&out, also](const char* from, const char* to) {
    out.append(from, to);
    if (also != nullptr) also->append(from, to);
  };
  const auto* escape = static_cast<const char*>(std::memchr(p, '\\', content.size()));
  if (escape == nullptr) {
    append(p, end);
    return;
  }
  // Escapes far apart (a few in a long text, as a JSON document held in a
  // string has them) are found by a search each, and the runs between them
  // appended whole; from the first two less than a window apart on, the
  // window loop takes the rest.
  out.reserve(out.size() + content.size());
  if (also != nullptr) also->reserve(also->size() + content.size());
  while (true) {
    append(p, escape);
    char undone[4];
    char* o = undone;
    // Validated content, as UnescapeValidated takes it: the escape is well
    // formed (were it not, its backslash would be kept as it stands).
    if (!Unescape(escape, end, o, true)) *o++ = *escape++;
    append(undone, o);
    p = escape;
    escape = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (escape == nullptr) {
      append(p, end);
      return;
    }
    if (escape - p < internal::kScanWindow) {
      UnescapeValidated(std::string_view(p, static_cast<size_t>(end - p)), out, also);
      return;
    }
  }
}

namespace {

// The exact reader's scan of content without escapes, validated in place:
// true with `q` at the closing quote or at the first escape; false on a
// fault, recorded where it is.
bool ScanExactPlain(const char*& q, const char* const end, ReadFailure& failure) {
  using internal::kScanBlock;
  while (true) {
    if (end - q >= kScanBlock) {
      const int plain = internal::FirstReadStop(q);
      q += plain;
      if (plain == kScanBlock) continue;
    } else {
      while (q < end && kPlain[static_cast<unsigned char>(*q)]) ++q;
      if (q >= end) return failure.At(q, "Expected end of string, but the input ended.");
    }
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\') return true;
    if (c < 0x20) return failure.At(q, "A control character must be escaped within a JSON string.");
    size_t n =
        Utf8SequenceLength(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return failure.At(q, "The string holds invalid UTF-8.");
    q += n;
  }
}

// The exact reader's undoing of the escape at `q` into `o`, advancing both
// (at most four bytes of output); false on a fault, recorded at the escape.
bool UnescapeExact(const char*& q, const char* const end, char*& o, bool lone_surrogates_as_replacement,
                   ReadFailure& failure) {
  if (q + 1 >= end) return failure.At(q, "Expected end of string, but the input ended.");
  const char e = q[1];
  if (e != 'u') {
    const char unescaped = kShortEscape[static_cast<unsigned char>(e)];
    if (unescaped == 0) {
      return failure.At(q, fmt::format("'{}' is not a valid escapable character within a JSON string.", Printable(e)));
    }
    *o++ = unescaped;
    q += 2;
    return true;
  }
  const int unit = end - q >= 6 ? Hex4(q + 2) : -1;
  if (unit < 0) return failure.At(q, "Invalid hex digits in a \\u escape.");
  q += 6;
  // Escapes outside the surrogates stand for themselves.
  if (unit < 0xD800 || unit > 0xDFFF) {
    o = AppendUtf8(o, static_cast<uint32_t>(unit));
    return true;
  }
  uint32_t cp = static_cast<uint32_t>(unit);
  if (unit >= 0xDC00) {
    if (!lone_surrogates_as_replacement) {
      return failure.At(q - 6, "A low surrogate escape without its high surrogate.");
    }
    cp = 0xFFFD;
  } else {
    const int low = end - q >= 6 && q[0] == '\\' && q[1] == 'u' ? Hex4(q + 2) : -1;
    if (low < 0xDC00 || low > 0xDFFF) {
      if (!lone_surrogates_as_replacement) {
        return failure.At(q - 6, "A high surrogate escape without its low surrogate.");
      }
      cp = 0xFFFD;  // a lone surrogate, let through only by the hub's options
    } else {
      q += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    }
  }
  o = AppendUtf8(o, cp);
  return true;
}

// The exact reader's copy of the character at `q` (a byte outside ASCII
// first) into `o`, advancing both; false when it is not UTF-8, recorded.
bool CopyExactCharacter(const char*& q, const char* const end, char*& o, ReadFailure& failure) {
  const unsigned char c = static_cast<unsigned char>(*q);
  // Two-byte sequences (accented Latin, Greek, Cyrillic) are checked here;
  // the rest by the full rules.
  if (c >= 0xC2 && c <= 0xDF && end - q >= 2 && (static_cast<unsigned char>(q[1]) & 0xC0) == 0x80) {
    o[0] = static_cast<char>(c);
    o[1] = q[1];
    o += 2;
    q += 2;
    return true;
  }
  size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end));
  if (n == 0) return failure.At(q, "The string holds invalid UTF-8.");
  std::memcpy(o, q, n);
  o += n;
  q += n;
  return true;
}

// The exact reader of the string content that starts at `content`: it
// validates as it goes, so that a fault is recorded at its first byte, and
// reads `text` in place or, from the first escape on, unescaped into
// `scratch` in the same pass. The closing quote, or null on a fault.
const char* ReadStringExact(const char* const content, const char* const end, std::string& scratch,
                            bool lone_surrogates_as_replacement, ReadFailure& failure, std::string_view& text,
                            bool& escaped) {
  using internal::kScanBlock;
  escaped = false;
  const char* q = content;
  if (!ScanExactPlain(q, end, failure)) return nullptr;
  if (*q == '"') {
    text = std::string_view(content, q - content);
    return q;
  }
  escaped = true;
  // Each step stores a whole block (or an escape's at most four bytes)
  // before it knows how much of it is output, so the scratch keeps that much
  // room past the output.
  constexpr size_t kRoom = 2 * kScanBlock;
  static_assert(kRoom <= Reader::kScratchRoom);
  const size_t prefix = static_cast<size_t>(q - content);
  if (scratch.size() < prefix + kRoom) scratch.resize(std::max(prefix + kRoom, size_t{256}));
  std::memcpy(scratch.data(), content, prefix);
  char* o = scratch.data() + prefix;
  char* limit = scratch.data() + scratch.size() - kRoom;
  while (true) {
    KeepScratchRoom(scratch, o, limit, kRoom);
    if (end - q >= kScanBlock) {
      std::memcpy(o, q, kScanBlock);
      const int plain = internal::FirstReadStop(q);
      q += plain;
      o += plain;
      if (plain == kScanBlock) continue;
    } else if (q < end && kPlain[static_cast<unsigned char>(*q)]) {
      *o++ = *q++;
      continue;
    }
    if (q >= end) {
      failure.At(q, "Expected end of string, but the input ended.");
      return nullptr;
    }
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c < 0x20) {
      failure.At(q, "A control character must be escaped within a JSON string.");
      return nullptr;
    }
    const bool read = c == '\\' ? UnescapeExact(q, end, o, lone_surrogates_as_replacement, failure)
                                : CopyExactCharacter(q, end, o, failure);
    if (!read) return nullptr;
  }
  text = std::string_view(scratch.data(), o - scratch.data());
  return q;
}

}  // namespace

bool Reader::ReadStringToken(bool unescape) {
  token_start_ = p_;
  if (checked_input_) return ReadCheckedString(unescape);
  const char* close =
      ReadStringFast(p_ + 1, end_, scratch_, lone_surrogates_as_replacement_, unescape, text_, escaped_);
  // A string the fast reader turns down is read again by the exact one,
  // which reports the first fault.
  if (close == nullptr) {
    close = ReadStringExact(p_ + 1, end_, scratch_, lone_surrogates_as_replacement_, failure_, text_, escaped_);
    if (close == nullptr) return false;
  }
  p_ = close + 1;
  token_ = Token::kString;
  return true;
}

// The closing quote of checked string content that starts at `content`, or
// null when the input ends first. Well-formed content: its closing quote is
// the first quote after an even run of backslashes (an escape's backslash
// takes the character after it, and the hex digits of \\u are no
// backslashes).
// `escaped` tells whether the content has a backslash.
const char* CheckedStringEnd(const char* const content, const char* const end, bool& escaped) {
  // Names and short values end within a few bytes: looked for in place
  // before a search is worth its call.
  constexpr ptrdiff_t kShort = 24;
  const char* q = content;
  for (const char* const near = end - q > kShort ? q + kShort : end; q < near; ++q) {
    if (*q == '"') {
      escaped = false;
      return q;
    }
    if (*q == '\\') break;
  }
  while (true) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    if (q == nullptr) return nullptr;
    const char* run = q;
    while (run > content && run[-1] == '\\') --run;
    if ((q - run) % 2 == 0) break;
    ++q;
  }
  escaped = std::memchr(content, '\\', static_cast<size_t>(q - content)) != nullptr;
  return q;
}

const char* CheckedContainerEnd(const char* p, const char* end) {
  // Only the brackets outside strings count. Whole windows without a
  // backslash are scanned at once: their quotes give the bytes inside
  // strings, and a window with fewer closing brackets than containers open
  // cannot hold the end. Other windows and the last bytes go token by token,
  // each string passed over whole (a bracket inside one is text).
  constexpr int64_t kWindow = internal::kScanWindow;
  int64_t open = 1;
  bool in_string = false;  // at the start of the window, after a scanned one
  bool escaped = false;
  while (true) {
    if (end - p >= kWindow) {
      const internal::StructureWindow window = internal::StructureOf64(p);
      if (window.backslashes == 0) {
        uint64_t inside = internal::PrefixXor(window.quotes);
        if (in_string) inside = ~inside;
        in_string = (inside >> 63) != 0;
        const uint64_t opens = window.opens & ~inside;
        const uint64_t closes = window.closes & ~inside;
        if (std::popcount(closes) < open) {
          open += std::popcount(opens) - std::popcount(closes);
          p += kWindow;
          continue;
        }
        for (uint64_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
          const int at = std::countr_zero(brackets);
          if ((opens >> at) & 1) {
            ++open;
          } else if (--open == 0) {
            return p + at;
          }
        }
        p += kWindow;
        continue;
      }
    }
    if (in_string) {
      // The window before ended inside a string, and without a backslash.
      p = CheckedStringEnd(p, end, escaped);
      if (p == nullptr) return nullptr;
      ++p;
      in_string = false;
    }
    // Token by token up to the next window (or the end).
    for (const char* const until = end - p > kWindow ? p + kWindow : end; p < until; ++p) {
      switch (*p) {
        case '"':
          p = CheckedStringEnd(p + 1, end, escaped);
          if (p == nullptr) return nullptr;
          break;
        case '{':
        case '[':
          ++open;
          break;
        case '}':
        case ']':
          if (--open == 0) return p;
          break;
        default:
          break;
      }
    }
    if (p >= end) return nullptr;
  }
}

// The bytes that may follow a number or a literal in checked text.
constexpr std::array<bool, 256> kEndsCheckedScalar = [] {
  std::array<bool, 256> table{};
  for (const char c : {',', '}', ']', ' ', '\n', '\r', '\t'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

const char* CheckedValueEnd(const char* p, const char* end) {
  if (p >= end) return nullptr;
  bool escaped = false;
  switch (*p) {
    case '"': {
      const char* const close = CheckedStringEnd(p + 1, end, escaped);
      return close == nullptr ? nullptr : close + 1;
    }
    case '{':
    case '[': {
      const char* const close = CheckedContainerEnd(p + 1, end);
      return close == nullptr ? nullptr : close + 1;
    }
    default:
      // A number or a literal: up to what may follow a value.
      while (p < end && !kEndsCheckedScalar[static_cast<unsigned char>(*p)]) ++p;
      return p;
  }
}

bool Reader::ReadCheckedString(bool unescape) {
  const char* const content = p_ + 1;
  const char* const q = CheckedStringEnd(content, end_, escaped_);
  if (q == nullptr) return failure_.At(end_, "Expected end of string, but the input ended.");
  text_ = std::string_view(content, static_cast<size_t>(q - content));
  unescape_pending_ = escaped_ && unescape;
  p_ = q + 1;
  token_ = Token::kString;
  return true;
}

void Reader::UnescapePending() const {
  unescape_pending_ = false;
  scratch_.clear();
  AppendUnescaped(scratch_, text_, nullptr);
  text_ = scratch_;
}

void Reader::TextTo(std::string& out) const {
  if (unescape_pending_) {
    out.clear();
    AppendUnescaped(out, text_, nullptr);
    return;
  }
  // A string that must grow (a new member's, the common case) or that fits
  // the string's own short buffer is made afresh and moved in: cheaper than
  // assign's general replace.
  constexpr size_t kShortString = 15;
  if (text_.size() > out.capacity() || text_.size() <= kShortString) {
    out = std::string(text_);
  } else {
    out.assign(text_);
  }
}

void Reader::TakeTextTo(std::string& out) {
  if (unescape_pending_) {
    // Undone straight into `out`.
    TextTo(out);
    unescape_pending_ = false;
    text_ = {};
    return;
  }
  if (text_.empty() || text_.data() != scratch_.data()) {
    out.assign(text_);
    return;
  }
  const size_t length = text_.size();
  out = std::move(scratch_);
  out.resize(length);
  scratch_ = std::string();
  text_ = {};
}

bool Reader::Skip() {
  if (token_ == Token::kPropertyName && !Read()) return false;
  if (token_ != Token::kBeginObject && token_ != Token::kBeginArray) return true;
  if (checked_input_) return SkipCheckedContainer();
  int target = nesting_.depth() - 1;
  while (Read()) {
    if (nesting_.depth() == target) return true;
  }
  return false;
}

bool Reader::SkipCheckedContainer() {
  const char* const close = CheckedContainerEnd(p_, end_);
  if (close == nullptr) return failure_.At(end_, "Expected the end of a value, but the input ended.");
  p_ = close;
  return End(*close == '}' ? Token::kEndObject : Token::kEndArray);
}

bool SkipValue(Reader& reader, std::string_view& source) {
  const char* const start = reader.TokenSource().data();
  if (!reader.Skip()) return false;
  const std::string_view last = reader.TokenSource();
  source = std::string_view(start, static_cast<size_t>(last.data() + last.size() - start));
  return true;
}

namespace {

// Whether the raw content of a string token (between its quotes, already
// validated) is written as the canonical form would write it: its only
// escapes are \" and \\ and controls as \u00XX in capitals.
bool IsCanonicalStringContent(const char* q, const char* const close) {
  while (true) {
    q = static_cast<const char*>(std::memchr(q, '\\', static_cast<size_t>(close - q)));
    if (q == nullptr) return true;
    const char e = q[1];
    if (e == '"' || e == '\\') {
      q += 2;
      continue;
    }
    if (e != 'u' || q[2] != '0' || q[3] != '0' || (q[4] != '0' && q[4] != '1') ||
        !((q[5] >= '0' && q[5] <= '9') || (q[5] >= 'A' && q[5] <= 'F'))) {
      return false;
    }
    q += 6;
  }
}

}  // namespace

// Walks a whole value with the reader's own state: the copy takes runs of
// the input that are already canonical as they stand.
class ElementCopy {
 public:
  // The string values inside are copied from the input: unescaping them
  // only to escape them again would read each twice.
  static bool Read(Reader& r, JsonElement& out, std::string_view member, std::optional<std::string>* member_text) {
    const bool deferring = std::exchange(r.defer_value_unescaping_, true);
    const bool read = Copy(r, out, member, member_text);
    r.defer_value_unescaping_ = deferring;
    return read;
  }

 private:
  static bool Copy(Reader& r, JsonElement& out, std::string_view member, std::optional<std::string>* member_text);
  // Whether the current token's text in the input is its canonical form
  // (for a property name: with the colon right after it).
  [[gnu::always_inline]] static bool TokenIsCanonical(const Reader& r);
  // The current token, a string value whose text is taken, into
  // `taken_text`, and into `text` too unless the copy takes it in place.
  [[gnu::always_inline]] static void CopyTakenString(const Reader& r, std::string& text, bool in_place, bool need_comma,
                                                     std::string& taken_text);
  // The current token, a string, number or literal, appended to `text` in
  // its canonical form.
  [[gnu::always_inline]] static void AppendScalar(const Reader& r, std::string& text, bool need_comma);
};

bool ElementCopy::TokenIsCanonical(const Reader& r) {
  const char* close;
  if (r.token_ == Token::kString) {
    close = r.p_ - 1;
  } else if (r.token_ == Token::kPropertyName) {
    // The colon must follow the name directly.
    if (r.p_[-2] != '"') return false;
    close = r.p_ - 2;
  } else {
    return true;
  }
  if (!r.escaped_) return true;
  return IsCanonicalStringContent(r.token_start_ + 1, close);
}

bool ElementCopy::Copy(Reader& r, JsonElement& out, std::string_view member, std::optional<std::string>* member_text) {
  const int target = r.depth();
  // Input that is already canonical (no white space between tokens, strings
  // escaped minimally) is taken as it stands: `text` gets the canonical form
  // of the input up to `run_start`, and the input from there to the end of
  // the last token read is canonical and not yet copied. A value that is
  // canonical throughout is one copy of its input.
  const char* const raw_start = r.token_start_;
  const char* run_start = raw_start;
  const char* prev_end = raw_start;
  std::string text;
  bool built = false;
  bool need_comma = false;
  // Whether the value just read is that of the member whose text is taken.
  bool taken = false;
  while (true) {
    if (taken && r.token_ != Token::kString) {
      taken = false;
      member_text->reset();
    }
    const bool is_end = r.token_ == Token::kEndObject || r.token_ == Token::kEndArray;
    const bool in_place = r.token_start_ == prev_end + (need_comma && !is_end ? 1 : 0) && TokenIsCanonical(r);
    if (!in_place) {
      // A top-level value takes about as much room as its input.
      if (!built && target == 0) text.reserve(static_cast<size_t>(r.end_ - raw_start));
      text.append(run_start, prev_end);
      built = true;
    }
    switch (r.token_) {
      case Token::kBeginObject:
      case Token::kBeginArray:
        if (!in_place) {
          if (need_comma) text.push_back(',');
          text.push_back(r.token_ == Token::kBeginObject ? '{' : '[');
        }
        need_comma = false;
        break;
      case Token::kEndObject:
      case Token::kEndArray:
        if (!in_place) text.push_back(r.token_ == Token::kEndObject ? '}' : ']');
        need_comma = true;
        break;
      case Token::kPropertyName:
        if (!in_place) {
          if (need_comma) text.push_back(',');
          AppendMinimalString(text, r.Text());
          text.push_back(':');
        }
        need_comma = false;
        taken = member_text != nullptr && r.nesting_.depth() == target + 1 && r.Text() == member;
        break;
      default:
        if (taken) {
          // A string (the member's text is taken only from one).
          taken = false;
          CopyTakenString(r, text, in_place, need_comma, member_text->emplace());
        } else if (!in_place) {
          AppendScalar(r, text, need_comma);
        }
        need_comma = true;
        break;
    }
    if (!in_place) run_start = r.p_;
    prev_end = r.p_;
    if (r.nesting_.depth() == target && r.token_ != Token::kPropertyName) break;
    if (!r.ReadInlined()) return false;
  }
  if (!built) {
    out = JsonElement(std::string(raw_start, prev_end));
  } else {
    text.append(run_start, prev_end);
    out = JsonElement(std::move(text));
  }
  return true;
}

void ElementCopy::CopyTakenString(const Reader& r, std::string& text, bool in_place, bool need_comma,
                                  std::string& taken_text) {
  // Its text, from the content as the input has it.
  const std::string_view content(r.token_start_ + 1, static_cast<size_t>(r.p_ - 2 - r.token_start_));
  if (!in_place) {
    if (need_comma) text.push_back(',');
    if (r.escaped_) {
      AppendCanonicalStringTo<true>(text, content, r.lone_surrogates_as_replacement_, &taken_text);
    } else {
      AppendMinimalString(text, content);
      taken_text = content;
    }
  } else if (r.escaped_) {
    AppendUnescaped(taken_text, content, nullptr);
  } else {
    taken_text = content;
  }
}

void ElementCopy::AppendScalar(const Reader& r, std::string& text, bool need_comma) {
  if (need_comma) text.push_back(',');
  if (r.token_ == Token::kString && r.escaped_) {
    // The content between the quotes, as the input has it.
    const char* const content = r.token_start_ + 1;
    AppendCanonicalString(text, std::string_view(content, static_cast<size_t>(r.p_ - 1 - content)),
                          r.lone_surrogates_as_replacement_);
  } else if (r.token_ == Token::kString) {
    AppendMinimalString(text, r.Text());
  } else if (r.token_ == Token::kNumber) {
    text.append(r.number_);
  } else {
    text.append(r.token_ == Token::kTrue ? "true" : r.token_ == Token::kFalse ? "false" : "null");
  }
}

bool ReadElement(Reader& reader, JsonElement& out) { return ElementCopy::Read(reader, out, {}, nullptr); }

bool ReadElement(Reader& reader, JsonElement& out, std::string_view member, std::optional<std::string>& text) {
  text.reset();
  const bool read = ElementCopy::Read(reader, out, member, reader.token() == Token::kBeginObject ? &text : nullptr);
  if (!read) text.reset();
  return read;
}

}  // namespace drav::json
