#include "daemon/runtimes/ansi_screen.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "core/base/utf8.h"

namespace drav {

namespace {

constexpr char16_t kScreenReplacement = 0xFFFD;
constexpr char16_t kBlankCell = u' ';
// Parameters beyond this are meaningless on any screen that fits; capping
// keeps the accumulation from overflowing.
constexpr int kMaxParameterValue = 10'000'000;

// Where the run of printable ASCII (0x20 to 0x7F) that starts at `p` ends.
const unsigned char* PrintableAsciiEnd(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: compared as signed bytes, everything below a
  // space and everything from 0x80 up is less than a space.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int stops = _mm_movemask_epi8(_mm_cmplt_epi8(bytes, space));
    if (stops != 0) return p + __builtin_ctz(static_cast<unsigned>(stops));
    p += 16;
  }
#endif
  while (p < end && *p >= 0x20 && *p < 0x80) ++p;
  return p;
}

// Copies `n` ASCII bytes into as many cells.
void WidenAscii(const unsigned char* from, size_t n, char16_t* to) {
#if defined(__SSE2__)
  // Whole blocks, then the rest as one more block (or two halves) that ends
  // at the last cell: the cells it writes twice get the same value, and a
  // run of a few words takes no loop a cell at a time.
  const __m128i zero = _mm_setzero_si128();
  if (n >= 16) {
    const auto block = [&](size_t i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 8), _mm_unpackhi_epi8(bytes, zero));
    };
    for (size_t i = 0; i + 16 <= n; i += 16) block(i);
    if (n % 16 != 0) block(n - 16);
    return;
  }
  if (n >= 8) {
    const auto half = [&](size_t i) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi8(bytes, zero));
    };
    half(0);
    half(n - 8);
    return;
  }
  if (n >= 4) {
    const auto quarter = [&](size_t i) {
      uint32_t word;
      std::memcpy(&word, from + i, sizeof word);
      const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(word));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi8(bytes, zero));
    };
    quarter(0);
    quarter(n - 4);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// After a character of three bytes written at `col - 1`, with `p` just
// past it: the characters that repeat it (a rule, a bar), sixteen at a time
// while all sixteen do and the row has room for them, written to `row`;
// answers the column after them, `p` moved past.
[[gnu::always_inline]] inline int FillRepeats(const unsigned char*& p, const unsigned char* end, char16_t unit,
                                              char16_t* row, int col, int cols) {
#if defined(__SSE2__)
  // Each byte equal to the one three before it, over 48 bytes: the sixteen
  // characters from `p` are the one before them.
  const auto repeats = [](const unsigned char* q) {
    const auto at = [q](int offset) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + offset)); };
    const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(0), at(-3)), _mm_cmpeq_epi8(at(16), at(13))),
                                       _mm_cmpeq_epi8(at(32), at(29)));
    return _mm_movemask_epi8(same) == 0xFFFF;
  };
  if (end - p < 48 || p[0] != p[-3] || cols - col < 16) return col;
  const __m128i cells = _mm_set1_epi16(static_cast<short>(unit));
  while (end - p >= 48 && cols - col >= 16 && repeats(p)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + col), cells);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + col + 8), cells);
    col += 16;
    p += 48;
  }
#endif
  return col;
}

// Blanks `n` cells: eight at a time, the last eight ending at the last
// cell (the cells written twice are blank either way).
void FillBlank(char16_t* to, size_t n) {
#if defined(__SSE2__)
  if (n >= 8) {
    const __m128i blank = _mm_set1_epi16(static_cast<short>(kBlankCell));
    for (size_t i = 0; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), blank);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 8), blank);
    return;
  }
#endif
  std::fill(to, to + n, kBlankCell);
}

// Where the run of a control sequence's parameter bytes (digits and
// separators) and intermediates (0x20 to 0x2F) that starts at `p` ends:
// at its final, or at `end`. Runs are a few bytes: one test a byte.
const unsigned char* ParameterBytesEnd(const unsigned char* p, const unsigned char* end) {
  while (p < end && (static_cast<unsigned char>(*p - 0x20) < 0x1A || *p == ';')) ++p;
  return p;
}

// The finals of the control sequences Execute acts on; a sequence that ends
// in any other changes nothing on the screen.
constexpr std::string_view kExecutedFinals = "ABCDEFG`dHfJKLM@PSTXrsu";

// kExecutedFinals as bits, bit (c - 0x40) for final c: every one lies in
// 0x40 to 0x7F.
constexpr uint64_t kExecutedFinalBits = [] {
  uint64_t bits = 0;
  for (const char c : kExecutedFinals) bits |= uint64_t{1} << (static_cast<unsigned char>(c) - 0x40);
  return bits;
}();

bool ExecutesFinal(unsigned char final_byte) {
  return final_byte >= 0x40 && final_byte < 0x80 && ((kExecutedFinalBits >> (final_byte - 0x40)) & 1) != 0;
}

// How many bytes a sequence led by `lead` has, or 0 for a byte that cannot
// start one.
size_t Utf8LeadLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// How many of the `n` bytes at `p` (led by a valid lead byte) form a valid
// start of the sequence.
size_t Utf8ValidPrefix(const unsigned char* p, size_t n, size_t length) {
  size_t k = 1;
  for (; k < n && k < length; ++k) {
    unsigned char c = p[k];
    unsigned char low = 0x80, high = 0xBF;
    if (k == 1) {
      if (p[0] == 0xE0) low = 0xA0;
      if (p[0] == 0xED) high = 0x9F;
      if (p[0] == 0xF0) low = 0x90;
      if (p[0] == 0xF4) high = 0x8F;
    }
    if (c < low || c > high) break;
  }
  return k;
}

}  // namespace

void ScreenGrid::Wrote(int row, int from, int to) {
  int& blank = BlankFrom(row);
  if (from > blank) FillBlank(RowStart(row) + blank, static_cast<size_t>(from - blank));
  blank = std::max(blank, to);
}

void ScreenGrid::BlankCells(int row, int from, int to) {
  if (from >= to) return;
  touched_[static_cast<size_t>(row)] = 1;
  char16_t* line = cells_[static_cast<size_t>(CellRow(row))].get();
  // A row without cells reads blank already.
  if (line == nullptr) return;
  int& blank = BlankFrom(row);
  if (to >= cols_) {
    blank = std::min(blank, from);
  } else if (from < blank) {
    FillBlank(line + from, static_cast<size_t>(std::min(to, blank) - from));
  }
}

AnsiScreen::AnsiScreen(int cols, int rows)
    : grid_(Fits(cols, rows) ? cols : kDefaultCols, Fits(cols, rows) ? rows : kDefaultRows),
      bottom_(grid_.Rows() - 1) {}

bool AnsiScreen::Fits(int64_t cols, int64_t rows) {
  return cols > 0 && rows > 0 && cols <= kMaxCells && rows <= kMaxCells && cols * rows <= kMaxCells;
}

void AnsiScreen::Resize(int cols, int rows) {
  if ((cols == grid_.Cols() && rows == grid_.Rows()) || !Fits(cols, rows)) return;
  TakeCellsFromReading();
  grid_.Resize(cols, rows);
  reread_ = true;
  row_ = std::min(row_, rows - 1);
  saved_row_ = std::min(saved_row_, rows - 1);
  col_ = std::min(col_, cols - 1);
  saved_col_ = std::min(saved_col_, cols - 1);
  top_ = 0;
  bottom_ = rows - 1;
}

void AnsiScreen::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  TakeCellsFromReading();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (pending_size_ > 0) {
    // Complete the cut-off sequence from the front of this write.
    std::array<unsigned char, 8> joined{};
    std::memcpy(joined.data(), pending_.data(), pending_size_);
    size_t length = Utf8LeadLength(pending_[0]);
    size_t borrowed = std::min(n, length - pending_size_);
    std::memcpy(joined.data() + pending_size_, p, borrowed);
    size_t have = pending_size_ + borrowed;
    size_t valid = Utf8ValidPrefix(joined.data(), have, length);
    if (valid == length) {
      FeedCodePoint(json::DecodeUtf8(joined.data(), length));
      p += length - pending_size_;
      n -= length - pending_size_;
      pending_size_ = 0;
    } else if (valid == have) {
      // Still incomplete: the whole write was part of the sequence.
      std::memcpy(pending_.data(), joined.data(), have);
      pending_size_ = have;
      return;
    } else {
      Feed(kScreenReplacement);
      // The pending bytes were a valid start; what broke it is in this write.
      size_t consumed = valid - pending_size_;
      p += consumed;
      n -= consumed;
      pending_size_ = 0;
    }
  }
  DecodeAndFeed(p, n);
}

void AnsiScreen::DecodeAndFeed(const unsigned char* p, size_t n) {
  const unsigned char* end = p + n;
  while (p < end) {
    unsigned char c = *p;
    if (state_ == State::kGround) {
      if (c >= 0x20 && c < 0x80) {
        p = WriteText(p, end);
        continue;
      }
      if (c == 0x1B) {
        // A control sequence wholly inside this write is read and acted on
        // in one pass; colours, modes and the other sequences the screen
        // keeps no trace of are passed over whole.
        if (const unsigned char* after = TakeWholeControlSequence(p, end)) {
          p = after;
          continue;
        }
      } else if (c < 0x20) {
        // The line ends of plain output, taken here rather than through a
        // call for each.
        if (c == '\r') {
          col_ = 0;
        } else if (c == '\n') {
          LineFeed();
        } else {
          FeedGround(c);
        }
        ++p;
        continue;
      }
    }
    if (c < 0x80) {
      // A control sequence's parameters and a title's text are ASCII runs
      // taken without a state switch per byte.
      if (state_ == State::kControlSequence) {
        p = FeedControlRun(p, end);
        continue;
      }
      if (state_ == State::kOperatingSystemString) {
        p = SkipOperatingSystemRun(p, end);
        continue;
      }
      Feed(c);
      ++p;
      continue;
    }
    // Characters of three bytes drawn on the screen (box drawing, most
    // symbols), the common case outside ASCII, decoded in place.
    if (c >= 0xE0 && c <= 0xEF && state_ == State::kGround && end - p >= 3) {
      const unsigned char* after = WriteText(p, end);
      if (after != p) {
        p = after;
        continue;
      }
    }
    size_t length = Utf8LeadLength(c);
    if (length == 0) {
      Feed(kScreenReplacement);
      ++p;
      continue;
    }
    size_t available = static_cast<size_t>(end - p);
    size_t valid = Utf8ValidPrefix(p, available, length);
    if (valid == length) {
      const uint32_t code_point = json::DecodeUtf8(p, length);
      // A character drawn on the screen, the common case, skips the
      // state switch.
      if (state_ == State::kGround && code_point < 0x10000) {
        FeedGround(static_cast<char16_t>(code_point));
      } else {
        FeedCodePoint(code_point);
      }
      p += length;
    } else if (valid == available) {
      std::memcpy(pending_.data(), p, available);
      pending_size_ = available;
      return;
    } else {
      Feed(kScreenReplacement);
      p += valid;
    }
  }
}

const unsigned char* AnsiScreen::WriteText(const unsigned char* p, const unsigned char* end) {
  // Whether a well-formed character of three bytes starts at `q`.
  const auto three_bytes_at = [end](const unsigned char* q) {
    if (end - q >= 4) {
      // The shape in one test of four bytes read at once (the fourth is
      // not looked at), then what the shape allows that is not a
      // character: an overlong form (below U+0800) or a surrogate.
      uint32_t word;
      std::memcpy(&word, q, sizeof word);
      if ((word & 0xC0C0F0) != 0x8080E0) return false;
      const uint32_t code_point = ((q[0] & 0x0FU) << 12) | ((q[1] & 0x3FU) << 6);
      return code_point >= 0x800 && code_point - 0xD800 >= 0x800;
    }
    if (end - q < 3 || q[0] < 0xE0 || q[0] > 0xEF) return false;
    const unsigned char low = q[0] == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = q[0] == 0xED ? 0x9F : 0xBF;
    return q[1] >= low && q[1] <= high && (q[2] & 0xC0) == 0x80;
  };
  const auto printable_at = [end](const unsigned char* q) { return q < end && *q >= 0x20 && *q < 0x80; };
  // A row's share of the text at a time, wrapping as each character would;
  // the row and the column are kept in locals while the row is written.
  while (printable_at(p) || three_bytes_at(p)) {
    if (col_ >= grid_.Cols()) LineFeed();
    char16_t* const row = grid_.RowStart(row_);
    const int cols = grid_.Cols();
    const int from = col_;
    int col = from;
    do {
      if (*p < 0x80) {
        // Looked for only as far as the row has room.
        const unsigned char* run_end = PrintableAsciiEnd(p, p + std::min<std::ptrdiff_t>(end - p, cols - col));
        const auto n = static_cast<size_t>(run_end - p);
        WidenAscii(p, n, row + col);
        col += static_cast<int>(n);
        p += n;
      } else {
        const auto unit = static_cast<char16_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        row[col++] = unit;
        p += 3;
        col = FillRepeats(p, end, unit, row, col, cols);
      }
    } while (col < cols && (printable_at(p) || three_bytes_at(p)));
    grid_.Wrote(row_, from, col);
    col_ = col;
  }
  return p;
}

const unsigned char* AnsiScreen::TakeWholeControlSequence(const unsigned char* p, const unsigned char* end) {
  if (end - p < 3 || p[1] != '[') return nullptr;
  // As the parser takes them: a marker counts only before the first digit
  // or separator, and any byte that is not a parameter, separator or
  // intermediate ends the sequence as its final. A sequence left to the
  // parser starts its parameters anew.
  const unsigned char* q = p + 2;
  // The shortest, the most common: a final alone or after one digit (an
  // erase, a colour reset), read without a loop.
  if (*q >= 0x40 && *q < 0x80) {
    if (ExecutesFinal(*q)) Execute(*q, Parameters{.first = 0, .second = 0, .count = 1});
    return q + 1;
  }
  if (end - q >= 2 && static_cast<unsigned char>(*q - '0') < 10 && q[1] >= 0x40 && q[1] < 0x80) {
    if (ExecutesFinal(q[1])) Execute(q[1], Parameters{.first = *q - '0', .second = 0, .count = 1});
    return q + 2;
  }
  if (q < end && (*q <= 0x2F || *q >= '<') && *q >= 0x20 && *q <= '?') {
    // Led by a marker or an intermediate: a private sequence (a mode), or
    // one no final here acts on with the marker it may still take.
    bool marker = false;
    for (; q < end && *q >= 0x20 && *q <= '?' && (*q <= 0x2F || *q >= '<'); ++q) marker |= *q >= '<';
    q = ParameterBytesEnd(q, end);
    if (q == end || *q >= 0x80) return nullptr;
    if (marker || !ExecutesFinal(*q)) return q + 1;
    // Intermediates only: read again below, where they are passed over.
    q = p + 2;
  }
  // The final first: the parameters of a sequence passed over (colours)
  // are not read.
  const unsigned char* final_at = ParameterBytesEnd(q, end);
  if (final_at == end || *final_at >= 0x80) return nullptr;
  if (!ExecutesFinal(*final_at)) return final_at + 1;
  // The parameters in locals handed over in registers: a final acts on
  // them as soon as they are read.
  Parameters parameters;
  int value = 0;
  for (; q < final_at; ++q) {
    const unsigned char c = *q;
    if (c >= '0' && c <= '9') {
      value = std::min(value * 10 + (c - '0'), kMaxParameterValue);
    } else if (c == ';') {
      parameters.Push(value);
      value = 0;
    }
  }
  parameters.Push(value);
  Execute(*final_at, parameters);
  return final_at + 1;
}

const unsigned char* AnsiScreen::FeedControlRun(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p < 0x80) {
    const unsigned char c = *p++;
    if (c >= '0' && c <= '9') {
      value_ = std::min(value_ * 10 + (c - '0'), kMaxParameterValue);
      has_digits_ = true;
      continue;
    }
    FeedControlSequence(c);
    if (state_ != State::kControlSequence) break;
  }
  return p;
}

const unsigned char* AnsiScreen::SkipOperatingSystemRun(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p < 0x80 && *p != 7 && *p != 27) ++p;
  if (p < end && *p < 0x80) Feed(*p++);
  return p;
}

void AnsiScreen::FeedCodePoint(uint32_t code_point) {
  if (code_point < 0x10000) {
    Feed(static_cast<char16_t>(code_point));
    return;
  }
  code_point -= 0x10000;
  Feed(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  Feed(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

void AnsiScreen::Feed(char16_t unit) {
  switch (state_) {
    case State::kGround:
      FeedGround(unit);
      break;
    case State::kEscape:
      FeedEscape(unit);
      break;
    case State::kControlSequence:
      FeedControlSequence(unit);
      break;
    case State::kOperatingSystemString:
      if (unit == 7) {
        state_ = State::kGround;
      } else if (unit == 27) {
        state_ = State::kSkipOne;
      }
      break;
    case State::kSkipOne:
      state_ = State::kGround;
      break;
  }
}

void AnsiScreen::FeedGround(char16_t unit) {
  if (unit >= 32) {
    if (col_ >= grid_.Cols()) LineFeed();
    grid_.RowStart(row_)[col_] = unit;
    grid_.Wrote(row_, col_, col_ + 1);
    ++col_;
    return;
  }
  switch (unit) {
    case 8:
      if (col_ > 0) --col_;
      break;
    case 10:
      LineFeed();
      break;
    case 13:
      col_ = 0;
      break;
    case 27:
      state_ = State::kEscape;
      break;
    default:
      break;
  }
}

void AnsiScreen::FeedEscape(char16_t unit) {
  state_ = State::kGround;
  switch (unit) {
    case u'(':
    case u')':
      state_ = State::kSkipOne;
      break;
    case u'7':
      saved_row_ = row_;
      saved_col_ = col_;
      break;
    case u'8':
      row_ = saved_row_;
      col_ = saved_col_;
      break;
    case u'M':
      ReverseIndex();
      break;
    case u'[':
      state_ = State::kControlSequence;
      parameters_ = Parameters();
      value_ = 0;
      has_digits_ = false;
      private_marker_ = false;
      break;
    case u']':
      state_ = State::kOperatingSystemString;
      break;
    default:
      break;
  }
}

void AnsiScreen::FeedControlSequence(char16_t unit) {
  if (unit >= u'<' && unit <= u'?' && !has_digits_ && parameters_.count == 0) {
    private_marker_ = true;
  } else if (unit >= u'0' && unit <= u'9') {
    value_ = std::min(value_ * 10 + (unit - u'0'), kMaxParameterValue);
    has_digits_ = true;
  } else if (unit == u';') {
    PushParameter();
  } else if (unit >= 32 && unit <= 47) {
    // An intermediate byte: no final of ours uses one.
  } else {
    PushParameter();
    if (!private_marker_) Execute(unit, parameters_);
    state_ = State::kGround;
  }
}

void AnsiScreen::PushParameter() {
  // Without digits the value is 0, as an empty parameter is.
  parameters_.Push(value_);
  value_ = 0;
  has_digits_ = false;
}

// Acts on the finals ExecutesFinal lists (a final added here or in
// ExecuteEdit goes there too;
// AnsiScreenTest.EveryFinalGivesTheSameScreenWholeAndByteByByte fails
// otherwise): the cursor moves here, kept small to sit inline in the
// parser's loop, and the rest in ExecuteEdit.
void AnsiScreen::Execute(char16_t final_unit, Parameters parameters) {
  const int n = parameters.First(1);
  switch (final_unit) {
    case u'A':
      MoveVertically(-n);
      break;
    case u'B':
      MoveVertically(n);
      break;
    case u'C':
      col_ = std::clamp(col_ + std::min(n, grid_.Cols()), 0, grid_.Cols() - 1);
      break;
    case u'D':
      col_ = std::clamp(col_ - std::min(n, grid_.Cols() + 1), 0, grid_.Cols() - 1);
      break;
    case u'E':
      MoveVertically(n);
      col_ = 0;
      break;
    case u'F':
      MoveVertically(-n);
      col_ = 0;
      break;
    case u'G':
    case u'`':
      col_ = std::min(n - 1, grid_.Cols() - 1);
      break;
    case u'd':
      row_ = std::min(n - 1, grid_.Rows() - 1);
      break;
    case u'H':
    case u'f':
      row_ = std::min(n - 1, grid_.Rows() - 1);
      col_ = std::min(parameters.Second(1) - 1, grid_.Cols() - 1);
      break;
    case u's':
      saved_row_ = row_;
      saved_col_ = col_;
      break;
    case u'u':
      row_ = saved_row_;
      col_ = saved_col_;
      break;
    case u'K':
      // Erasing the line or to its end, about every line an agent draws,
      // only moves where the row is blank from.
      if (parameters.first == 0 || parameters.first == 2) {
        grid_.BlankCells(row_, parameters.first == 0 ? col_ : 0, grid_.Cols());
        break;
      }
      ExecuteEdit(final_unit, parameters);
      break;
    default:
      ExecuteEdit(final_unit, parameters);
      break;
  }
}

// The finals that write, blank or scroll cells, and the scroll region.
void AnsiScreen::ExecuteEdit(char16_t final_unit, Parameters parameters) {
  const int n = parameters.First(1);
  auto clamp_col = [this] { col_ = std::min(col_, grid_.Cols() - 1); };
  switch (final_unit) {
    case u'J': {
      int mode = parameters.First(0);
      if (mode == 0) {
        grid_.BlankCells(row_, std::min(col_, grid_.Cols()), grid_.Cols());
        for (int r = row_ + 1; r < grid_.Rows(); ++r) grid_.BlankCells(r, 0, grid_.Cols());
      } else if (mode == 2 || mode == 3) {
        grid_.BlankAll();
        row_ = 0;
        col_ = 0;
      } else {
        for (int r = 0; r < row_; ++r) grid_.BlankCells(r, 0, grid_.Cols());
        grid_.BlankCells(row_, 0, std::min(col_, grid_.Cols() - 1) + 1);
      }
      break;
    }
    case u'K': {
      int mode = parameters.First(0);
      if (mode == 0) {
        grid_.BlankCells(row_, std::min(col_, grid_.Cols()), grid_.Cols());
      } else if (mode == 2) {
        grid_.BlankCells(row_, 0, grid_.Cols());
      } else {
        grid_.BlankCells(row_, 0, std::min(col_, grid_.Cols() - 1) + 1);
      }
      break;
    }
    case u'L':
      if (row_ >= top_ && row_ <= bottom_) {
        grid_.ScrollDown(row_, bottom_, n);
        col_ = 0;
      }
      break;
    case u'M':
      if (row_ >= top_ && row_ <= bottom_) {
        grid_.ScrollUp(row_, bottom_, n);
        col_ = 0;
      }
      break;
    case u'@': {
      clamp_col();
      int k = std::min(n, grid_.Cols() - col_);
      grid_.Settle(row_);
      char16_t* line = grid_.RowStart(row_);
      std::copy_backward(line + col_, line + grid_.Cols() - k, line + grid_.Cols());
      std::fill(line + col_, line + col_ + k, kBlankCell);
      break;
    }
    case u'P': {
      clamp_col();
      int k = std::min(n, grid_.Cols() - col_);
      grid_.Settle(row_);
      char16_t* line = grid_.RowStart(row_);
      std::copy(line + col_ + k, line + grid_.Cols(), line + col_);
      std::fill(line + grid_.Cols() - k, line + grid_.Cols(), kBlankCell);
      break;
    }
    case u'S':
      grid_.ScrollUp(top_, bottom_, n);
      break;
    case u'T':
      if (parameters.count <= 1) grid_.ScrollDown(top_, bottom_, n);
      break;
    case u'X':
      clamp_col();
      grid_.BlankCells(row_, col_, static_cast<int>(std::min<int64_t>(int64_t{col_} + n, grid_.Cols())));
      break;
    case u'r': {
      int top = parameters.First(1) - 1;
      int bottom = std::min(parameters.Second(grid_.Rows()) - 1, grid_.Rows() - 1);
      if (top >= 0 && top < bottom) {
        top_ = top;
        bottom_ = bottom;
        row_ = 0;
        col_ = 0;
      }
      break;
    }
    default:
      break;
  }
}

void AnsiScreen::MoveVertically(int delta) {
  col_ = std::clamp(col_, 0, grid_.Cols() - 1);
  if (delta < 0) {
    int limit = row_ < top_ ? 0 : top_;
    row_ = std::max(row_ + std::max(delta, -grid_.Rows()), limit);
  } else {
    int limit = row_ > bottom_ ? grid_.Rows() - 1 : bottom_;
    row_ = std::min(row_ + std::min(delta, grid_.Rows()), limit);
  }
}

void AnsiScreen::LineFeed() {
  col_ = 0;
  if (row_ == bottom_) {
    grid_.ScrollUp(top_, bottom_, 1);
  } else if (row_ < grid_.Rows() - 1) {
    ++row_;
  }
}

void AnsiScreen::ReverseIndex() {
  if (row_ == top_) {
    grid_.ScrollDown(top_, bottom_, 1);
  } else if (row_ > 0) {
    --row_;
  }
}

ScreenGrid::ScreenGrid(int cols, int rows)
    : cols_(cols),
      rows_(rows),
      cells_(static_cast<size_t>(rows)),
      blank_from_(static_cast<size_t>(rows), 0),
      touched_(static_cast<size_t>(rows), 1) {
  NumberRows();
}

void ScreenGrid::TakeCells(int cell_row) {
  auto& cells = cells_[static_cast<size_t>(cell_row)];
  cells = std::make_unique_for_overwrite<char16_t[]>(static_cast<size_t>(cols_));
  FillBlank(cells.get(), static_cast<size_t>(cols_));
  blank_from_[static_cast<size_t>(cell_row)] = cols_;
}

int ScreenGrid::RowsHoldingCells() const {
  return static_cast<int>(
      std::count_if(cells_.begin(), cells_.end(), [](const auto& cells) { return cells != nullptr; }));
}

void ScreenGrid::NumberRows() {
  row_cells_.assign(2 * static_cast<size_t>(rows_), 0);
  std::iota(row_cells_.begin(), row_cells_.begin() + rows_, 0);
  first_row_ = 0;
}

void ScreenGrid::GiveBack() {
  std::vector<std::unique_ptr<char16_t[]>>().swap(cells_);
  std::vector<int>().swap(row_cells_);
  std::vector<int>().swap(blank_from_);
  std::vector<uint32_t>().swap(touched_);
  first_row_ = 0;
  all_touched_ = false;
}

void ScreenGrid::Restore(const std::vector<std::u32string>& rows) {
  cells_.resize(static_cast<size_t>(rows_));
  blank_from_.assign(static_cast<size_t>(rows_), 0);
  touched_.assign(static_cast<size_t>(rows_), 0);
  NumberRows();
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;
    TakeCells(static_cast<int>(r));
    std::transform(rows[r].begin(), rows[r].end(), cells_[r].get(),
                   [](char32_t code_point) { return static_cast<char16_t>(code_point); });
  }
}

void ScreenGrid::Resize(int cols, int rows) {
  std::vector<std::unique_ptr<char16_t[]>> cells(static_cast<size_t>(rows));
  std::vector<int> blank_from(static_cast<size_t>(rows), 0);
  int keep_rows = std::min(rows, rows_);
  int keep_cols = std::min(cols, cols_);
  for (int r = 0; r < keep_rows; ++r) {
    const int keep = std::min(keep_cols, BlankFrom(r));
    if (keep <= 0) continue;
    auto& row = cells[static_cast<size_t>(r)];
    row = std::make_unique_for_overwrite<char16_t[]>(static_cast<size_t>(cols));
    std::copy_n(RowCells(r), keep, row.get());
    FillBlank(row.get() + keep, static_cast<size_t>(cols - keep));
    blank_from[static_cast<size_t>(r)] = cols;
  }
  cells_ = std::move(cells);
  blank_from_ = std::move(blank_from);
  touched_.assign(static_cast<size_t>(rows), 1);
  all_touched_ = true;
  cols_ = cols;
  rows_ = rows;
  NumberRows();
}

void ScreenGrid::Settle(int row) {
  if (cells_[static_cast<size_t>(CellRow(row))] != nullptr) Wrote(row, cols_, cols_);
}

void ScreenGrid::BlankAll() {
  std::fill(blank_from_.begin(), blank_from_.end(), 0);
  TouchRows(0, rows_ - 1);
}

void ScreenGrid::TouchRows(int from, int to_inclusive) {
  if (from == 0 && to_inclusive == rows_ - 1) {
    all_touched_ = true;
    return;
  }
  std::fill(touched_.begin() + from, touched_.begin() + to_inclusive + 1, uint32_t{1});
}

bool ScreenGrid::AnyTouched() const {
  return all_touched_ || std::find(touched_.begin(), touched_.end(), uint32_t{1}) != touched_.end();
}

void ScreenGrid::ClearTouched() {
  for (int r = 0; r < rows_; ++r) {
    if (!Touched(r) || RowEnd(r) != 0) continue;
    const auto cell_row = static_cast<size_t>(CellRow(r));
    cells_[cell_row].reset();
    blank_from_[cell_row] = 0;
  }
  std::fill(touched_.begin(), touched_.end(), uint32_t{0});
  all_touched_ = false;
}

void ScreenGrid::ScrollUp(int top, int bottom, int n) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  TouchRows(top, bottom);
  const auto screen = row_cells_.begin() + static_cast<std::ptrdiff_t>(first_row_);
  if (top == 0 && bottom == rows_ - 1) {
    if (first_row_ + static_cast<size_t>(rows_ + n) > row_cells_.size()) {
      std::copy(screen, screen + rows_, row_cells_.begin());
      first_row_ = 0;
    }
    int* const rows = row_cells_.data() + first_row_;
    for (int r = 0; r < n; ++r) rows[rows_ + r] = rows[r];
    first_row_ += static_cast<size_t>(n);
  } else {
    std::rotate(screen + top, screen + top + n, screen + bottom + 1);
  }
  for (int r = bottom - n + 1; r <= bottom; ++r) BlankCells(r, 0, cols_);
}

void ScreenGrid::ScrollDown(int top, int bottom, int n) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  TouchRows(top, bottom);
  const auto screen = row_cells_.begin() + static_cast<std::ptrdiff_t>(first_row_);
  std::rotate(screen + top, screen + bottom + 1 - n, screen + bottom + 1);
  for (int r = top; r < top + n; ++r) BlankCells(r, 0, cols_);
}

namespace {

// The code points of one row's cells up to `end`: surrogate pairs joined,
// half a pair (cut by a wrap or an overwrite) shown as U+FFFD.
template <typename Emit>
void ForEachScreenCodePoint(const char16_t* line, int end, Emit&& emit) {
  for (int c = 0; c < end; ++c) {
    uint32_t code_point = line[c];
    if (code_point >= 0xD800 && code_point <= 0xDBFF && c + 1 < end && line[c + 1] >= 0xDC00 && line[c + 1] <= 0xDFFF) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (line[c + 1] - 0xDC00);
      ++c;
    } else if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      code_point = kScreenReplacement;
    }
    emit(code_point);
  }
}

int ScreenRowEnd(const char16_t* line, int cols) {
  int end = cols;
#if defined(__SSE2__)
  // Eight cells at a time from the end, while all eight are blank.
  const __m128i blank = _mm_set1_epi16(static_cast<short>(kBlankCell));
  while (end >= 8) {
    const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + end - 8));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(cells, blank)) != 0xFFFF) break;
    end -= 8;
  }
#endif
  while (end > 0 && line[end - 1] == kBlankCell) --end;
  return end;
}

}  // namespace

int ScreenGrid::RowEnd(int row) const {
  return ScreenRowEnd(RowCells(row), blank_from_[static_cast<size_t>(CellRow(row))]);
}

std::string AnsiScreen::Text() const {
  if (cells_in_reading_) {
    std::string text;
    for (const std::u32string& row : reading_) {
      for (const char32_t code_point : row) json::AppendUtf8(text, code_point);
      text += '\n';
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Written through a pointer into a buffer sized for the worst case (three
  // UTF-8 bytes per cell plus a line feed per row), then cut to length.
  std::string text(static_cast<size_t>(grid_.Cols()) * grid_.Rows() * 3 + static_cast<size_t>(grid_.Rows()), '\0');
  char* out = text.data();
  for (int r = 0; r < grid_.Rows(); ++r) {
    const char16_t* line = grid_.RowCells(r);
    ForEachScreenCodePoint(line, grid_.RowEnd(r),
                           [&out](uint32_t code_point) { out = json::AppendUtf8(out, code_point); });
    *out++ = '\n';
  }
  while (out != text.data() && out[-1] == '\n') --out;
  text.resize(static_cast<size_t>(out - text.data()));
  return text;
}

std::vector<std::u32string> AnsiScreen::CodePointRows() const {
  std::vector<std::u32string> rows;
  CodePointRows(rows);
  return rows;
}

namespace {

// Row `line` (`end` cells before its trailing blanks) as code points into
// `row`, reusing its storage; a blank row keeps none.
void DecodeScreenRow(const char16_t* line, int end, std::u32string& row) {
  if (end == 0) {
    std::u32string().swap(row);
    return;
  }
  // Written through a pointer into the row's own storage (kept from the
  // last reading), then cut to the code points written.
  row.resize(static_cast<size_t>(end));
  char32_t* out = row.data();
  // Most rows hold no surrogate: then every unit is its code point, a
  // widening copy.
  bool surrogates = false;
  for (int c = 0; c < end; ++c) surrogates |= (line[c] & 0xF800) == 0xD800;
  if (!surrogates) {
    std::copy(line, line + end, out);
    return;
  }
  ForEachScreenCodePoint(line, end, [&out](uint32_t code_point) { *out++ = static_cast<char32_t>(code_point); });
  row.resize(static_cast<size_t>(out - row.data()));
}

// Whether row `line` (`end` cells before its trailing blanks) decodes to
// `row`: what DecodeScreenRow would write there already is.
bool ScreenRowReadsAs(const char16_t* line, int end, const std::u32string& row) {
  if (row.size() > static_cast<size_t>(end)) return false;
  bool surrogates = false;
  for (int c = 0; c < end; ++c) surrogates |= (line[c] & 0xF800) == 0xD800;
  if (!surrogates) return row.size() == static_cast<size_t>(end) && std::equal(line, line + end, row.begin());
  size_t at = 0;
  bool same = true;
  ForEachScreenCodePoint(line, end, [&](uint32_t code_point) {
    same = same && at < row.size() && row[at] == static_cast<char32_t>(code_point);
    ++at;
  });
  return same && at == row.size();
}

}  // namespace

void AnsiScreen::CodePointRows(std::vector<std::u32string>& rows) const {
  if (cells_in_reading_) {
    rows = reading_;
    return;
  }
  int last = grid_.Rows();
  while (last > 0 && grid_.RowEnd(last - 1) == 0) --last;
  rows.resize(static_cast<size_t>(std::max(last, 1)));
  std::u32string().swap(rows.front());
  for (int r = 0; r < last; ++r) {
    DecodeScreenRow(grid_.RowCells(r), grid_.RowEnd(r), rows[static_cast<size_t>(r)]);
  }
}

bool AnsiScreen::UpdateTouchedRows() {
  decoded_.assign(static_cast<size_t>(grid_.Rows()), 0);
  if (cells_in_reading_ || (!reread_ && !grid_.AnyTouched())) return false;
  std::vector<std::u32string>& rows = reading_;
  // The touched rows' cells as they read.
  for (int r = 0; r < grid_.Rows(); ++r) {
    if (grid_.Touched(r)) grid_.Settle(r);
  }
  int last = grid_.Rows();
  while (last > 0 && grid_.RowEnd(last - 1) == 0) --last;
  // A row past the previous reading's end was blank then; untouched, it
  // still is, and resizing gives it as empty.
  const auto count = static_cast<size_t>(std::max(last, 1));
  bool changed = reread_ || rows.size() != count;
  rows.resize(count);
  if (last == 0 && !rows.front().empty()) {
    std::u32string().swap(rows.front());
    decoded_.front() = 1;
    changed = true;
  }
  for (int r = 0; r < last; ++r) {
    if (!grid_.Touched(r)) continue;
    const char16_t* line = grid_.RowCells(r);
    const int end = grid_.RowEnd(r);
    std::u32string& row = rows[static_cast<size_t>(r)];
    // Drawn again as it was (an agent redraws whole rows, blanking and
    // writing them anew): the decoded row, the previous reading's own,
    // still holds. Compared with that reading itself, no copy of the cells
    // is kept for it.
    if (!reread_ && ScreenRowReadsAs(line, end, row)) continue;
    DecodeScreenRow(line, end, row);
    decoded_[static_cast<size_t>(r)] = 1;
    changed = true;
  }
  grid_.ClearTouched();
  reread_ = false;
  return changed;
}

void AnsiScreen::Rest() {
  if (cells_in_reading_ || reread_ || grid_.AnyTouched()) return;
  // A row of code points below U+FFFD is its cells one for one; U+FFFD may
  // stand for half a surrogate pair, which a later write could complete.
  const bool one_for_one = std::all_of(reading_.begin(), reading_.end(), [](const std::u32string& row) {
    return std::all_of(row.begin(), row.end(), [](char32_t code_point) { return code_point < 0xFFFD; });
  });
  if (!one_for_one) return;
  grid_.GiveBack();
  cells_in_reading_ = true;
}

}  // namespace drav
