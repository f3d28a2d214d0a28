#pragma once

// A small terminal emulator: turns an agent's terminal byte stream into the
// characters visible on a fixed-size screen, for the watchers that read
// dialogs, prompts and notices off it. No attributes, colours or alternate
// screen; cells hold UTF-16 code units. Not thread-safe: one owner writes and
// reads it. This is the byte stream's parser and the cursor that edits the
// cells; the cells are a ScreenGrid, what they read as a ScreenReading.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/runtimes/screen_grid.h"
#include "daemon/runtimes/screen_reading.h"

namespace drav {

class AnsiScreen {
 public:
  static constexpr int kMaxCells = 1024 * 1024;
  static constexpr int kDefaultCols = 120;
  static constexpr int kDefaultRows = 40;

  // A size that does not fit gives 120 x 40.
  AnsiScreen(int cols, int rows);

  // Both positive and at most kMaxCells cells.
  static bool Fits(int64_t cols, int64_t rows);

  int Cols() const { return grid_.Cols(); }
  int Rows() const { return grid_.Rows(); }
  int CursorRow() const { return row_; }
  // May equal Cols(): the wrap waits for the next printable character.
  int CursorColumn() const { return col_; }

  // Keeps the top-left part, no reflow; ignored when unchanged or not fitting.
  void Resize(int cols, int rows);
  // Decodes UTF-8 (an incomplete sequence at the end waits for the next
  // write; malformed bytes show as U+FFFD) and runs every unit through the
  // parser.
  void Write(std::string_view bytes);
  void Write(const char* bytes, size_t count) { Write(std::string_view(bytes, count)); }
  // Each row without its trailing spaces and with a line feed; trailing line
  // feeds of the whole text removed. Valid UTF-8.
  std::string Text() const { return reading_.Text(grid_); }
  // The rows of Text(), each as code points: what splitting Text() at its
  // line feeds and decoding each line gives (one empty row for an empty
  // screen), without the UTF-8 round trip.
  std::vector<std::u32string> CodePointRows() const;
  // The same into `rows`, reusing the storage a previous reading left there.
  void CodePointRows(std::vector<std::u32string>& rows) const { reading_.CodePointRows(grid_, rows); }
  // Brings Reading() (empty before the first call) up to CodePointRows(),
  // decoding only the rows written, blanked or scrolled since that no
  // longer read as it holds them; answers whether it changed, or the
  // screen was resized since. A row blanked and drawn again with the same
  // characters, or changed and changed back, reads as it did.
  bool UpdateTouchedRows() { return reading_.UpdateTouchedRows(grid_); }
  // Unless something was written since the last reading (or it is the
  // first), the reading holds the screen's cells until the next write,
  // where it can (every row of code points below U+FFFD): a screen left as
  // it was read keeps its text once.
  void Rest() { reading_.Rest(grid_); }
  const std::vector<std::u32string>& Reading() const { return reading_.Rows(); }
  // Whether the last UpdateTouchedRows wrote row `row` of the reading anew;
  // a row it did not write holds what it held before (a row it added past
  // the previous end is empty).
  bool RowDecoded(size_t row) const { return reading_.RowDecoded(row); }
  // How many rows hold cells: those written since the last reading, with
  // those that showed text then (none while the reading holds them).
  int RowsHoldingCells() const { return grid_.RowsHoldingCells(); }

 private:
  enum class State : uint8_t { kGround, kEscape, kControlSequence, kOperatingSystemString, kSkipOne };
  static constexpr int kMaxParameters = 8;
  // What a final acts on: the first two parameters (0 when absent or
  // empty) and how many there were, up to kMaxParameters.
  struct Parameters {
    int first = 0;
    int second = 0;
    int count = 0;
    void Push(int value) {
      if (count == 0) {
        first = value;
      } else if (count == 1) {
        second = value;
      }
      if (count < kMaxParameters) ++count;
    }
    int First(int fallback) const { return first > 0 ? first : fallback; }
    int Second(int fallback) const { return second > 0 ? second : fallback; }
  };

  void Feed(char16_t unit);
  // As UTF-16: a surrogate pair above U+FFFF.
  void FeedCodePoint(uint32_t code_point);
  void FeedGround(char16_t unit);
  void FeedEscape(char16_t unit);
  void FeedControlSequence(char16_t unit);
  void PushParameter();
  // The cursor moves inline; the finals that change cells in ExecuteEdit.
  [[gnu::always_inline]] inline void Execute(char16_t final_unit, Parameters parameters);
  void ExecuteEdit(char16_t final_unit, Parameters parameters);
  void LineFeed();
  void ReverseIndex();
  void MoveVertically(int delta);
  void DecodeAndFeed(const unsigned char* p, size_t n);
  // The two below sit inline in DecodeAndFeed's loop: an agent's output
  // is short runs and sequences, and a call for each cost about as much as
  // the run's own work.
  // In the ground state, from `p` (printable ASCII or a character of three
  // bytes): the run of such characters written as FeedGround writes each;
  // answers where the run ends (`p` when the first is malformed).
  [[gnu::always_inline]] inline const unsigned char* WriteText(const unsigned char* p, const unsigned char* end);
  // In the ground state, at an escape: a control sequence wholly inside
  // [p, end) read at once and executed as the parser would (or passed
  // over when it changes nothing on the screen: a private one, or one whose
  // final Execute does not act on); answers where it ends, or nullptr to
  // leave it to the parser.
  [[gnu::always_inline]] inline const unsigned char* TakeWholeControlSequence(const unsigned char* p,
                                                                              const unsigned char* end);
  // Inside a control sequence, from `p` (ASCII): the bytes fed as Feed
  // feeds each, up to the sequence's end or the first byte that is not
  // ASCII; answers where it stopped.
  const unsigned char* FeedControlRun(const unsigned char* p, const unsigned char* end);
  // Inside an operating-system command, from `p` (ASCII): skips to its
  // bell or escape (fed) or the first byte that is not ASCII.
  const unsigned char* SkipOperatingSystemRun(const unsigned char* p, const unsigned char* end);

  ScreenGrid grid_;
  ScreenReading reading_;
  int row_ = 0;
  int col_ = 0;
  int saved_row_ = 0;
  int saved_col_ = 0;
  int top_ = 0;
  int bottom_ = 0;

  State state_ = State::kGround;
  Parameters parameters_;
  int value_ = 0;
  bool has_digits_ = false;
  bool private_marker_ = false;

  // The start of a multi-byte sequence that the last write cut off.
  std::array<unsigned char, 4> pending_{};
  size_t pending_size_ = 0;
};

}  // namespace drav
