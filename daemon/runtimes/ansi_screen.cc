#include "daemon/runtimes/ansi_screen.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base/utf8.h"

namespace drav {

namespace {

constexpr char16_t kScreenReplacement = 0xFFFD;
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

AnsiScreen::AnsiScreen(int cols, int rows)
    : grid_(Fits(cols, rows) ? cols : kDefaultCols, Fits(cols, rows) ? rows : kDefaultRows),
      bottom_(grid_.Rows() - 1) {}

bool AnsiScreen::Fits(int64_t cols, int64_t rows) {
  return cols > 0 && rows > 0 && cols <= kMaxCells && rows <= kMaxCells && cols * rows <= kMaxCells;
}

void AnsiScreen::Resize(int cols, int rows) {
  if ((cols == grid_.Cols() && rows == grid_.Rows()) || !Fits(cols, rows)) return;
  reading_.ReturnCells(grid_);
  grid_.Resize(cols, rows);
  reading_.Reread();
  row_ = std::min(row_, rows - 1);
  saved_row_ = std::min(saved_row_, rows - 1);
  col_ = std::min(col_, cols - 1);
  saved_col_ = std::min(saved_col_, cols - 1);
  top_ = 0;
  bottom_ = rows - 1;
}

void AnsiScreen::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  reading_.ReturnCells(grid_);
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
      std::fill(line + col_, line + col_ + k, ScreenGrid::kBlankCell);
      break;
    }
    case u'P': {
      clamp_col();
      int k = std::min(n, grid_.Cols() - col_);
      grid_.Settle(row_);
      char16_t* line = grid_.RowStart(row_);
      std::copy(line + col_ + k, line + grid_.Cols(), line + col_);
      std::fill(line + grid_.Cols() - k, line + grid_.Cols(), ScreenGrid::kBlankCell);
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

std::vector<std::u32string> AnsiScreen::CodePointRows() const {
  std::vector<std::u32string> rows;
  CodePointRows(rows);
  return rows;
}

}  // namespace drav
