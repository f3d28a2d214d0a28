#pragma once

// A small terminal emulator: turns an agent's terminal byte stream into the
// characters visible on a fixed-size screen, for the watchers that read
// dialogs, prompts and notices off it. No attributes, colours or alternate
// screen; cells hold UTF-16 code units. Not thread-safe: one owner writes and
// reads it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

// The cells of a screen, row by row: what the screen's edits write, blank
// and scroll, and what its readings read. A scroll moves which row of cells
// holds a screen row, not the cells (a scroll of the whole screen, each
// line of plain output once the screen is full, moves where the screen's
// rows start in a list twice their number, not every row's number), and a
// row blanked to its end is only marked blank from there, its cells filled
// when written past, moved or read. Each row written, blanked or scrolled
// counts as touched until ClearTouched. A row holds cells only once it is
// written: the rows of a screen that stays mostly blank, as an idle agent's
// does, hold none, and a row found blank when its touches are cleared gives
// its cells back.
class ScreenGrid {
 public:
  // A size that AnsiScreen::Fits.
  ScreenGrid(int cols, int rows);

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }

  // Keeps the top-left part, no reflow; every row touched.
  void Resize(int cols, int rows);
  // For writing: the row counts as touched. Its cells from where it reads
  // blank on hold anything; Wrote and Settle keep that true.
  char16_t* RowStart(int row) {
    touched_[static_cast<size_t>(row)] = 1;
    std::unique_ptr<char16_t[]>& cells = cells_[static_cast<size_t>(CellRow(row))];
    if (cells == nullptr) [[unlikely]] {
      TakeCells(CellRow(row));
    }
    return cells.get();
  }
  // For reading: the cells of screen row `row`, blank from where the row
  // was last blanked to its end on whatever they hold (Settle fills them);
  // null for a row that holds no cells, whose RowEnd is 0.
  const char16_t* RowCells(int row) const { return cells_[static_cast<size_t>(CellRow(row))].get(); }
  // After cells [from, to) of `row` were written: the blank cells before
  // them are filled, and the row is blank from `to` on at most.
  [[gnu::always_inline]] inline void Wrote(int row, int from, int to);
  // Every cell of `row` as it reads, for an edit that moves cells or a
  // reading.
  void Settle(int row);
  // Cells [from, to) of `row` blanked; to the row's end, they are filled
  // only when written past, moved or read.
  [[gnu::always_inline]] inline void BlankCells(int row, int from, int to);
  // Every cell blanked.
  void BlankAll();
  // Rows [top, bottom] moved up (ScrollUp) or down by `n`, the rows that
  // come in blank.
  void ScrollUp(int top, int bottom, int n);
  void ScrollDown(int top, int bottom, int n);
  // Where the cells of `row` before its trailing blanks end.
  int RowEnd(int row) const;

  bool Touched(int row) const { return all_touched_ || touched_[static_cast<size_t>(row)] != 0; }
  bool AnyTouched() const;
  // Every row untouched; a touched row that reads blank gives its cells
  // back.
  void ClearTouched();
  // How many rows hold cells.
  int RowsHoldingCells() const;

  // Every row's cells and the lists kept per row given back, untouched; the
  // size stays. Restore brings them back.
  void GiveBack();
  // After GiveBack: the cells of each row of `rows` one for one, as a
  // reading whose rows hold only code points below U+FFFD gives them, and
  // no row touched.
  void Restore(const std::vector<std::u32string>& rows);

 private:
  // The row of cells_ that holds screen row `row`.
  int CellRow(int row) const { return row_cells_[first_row_ + static_cast<size_t>(row)]; }
  // Where the cells of `row` that read blank whatever they hold start.
  int& BlankFrom(int row) { return blank_from_[static_cast<size_t>(CellRow(row))]; }
  void TouchRows(int from, int to_inclusive);
  // Cells for row `cell_row` of cells_, blank.
  void TakeCells(int cell_row);
  // The screen's rows from row_cells_[0] on, as the list is made.
  void NumberRows();

  int cols_;
  int rows_;
  // Per row of cells, Cols() cells, or null while the row reads blank.
  std::vector<std::unique_ptr<char16_t[]>> cells_;
  // Per screen row, from first_row_ on, the row of cells_ that holds it: a
  // scroll moves these numbers, not the cells. Twice as many entries as
  // rows: a scroll of the whole screen by n puts the n rows that leave at
  // the top behind the last and moves first_row_ on by n, and the rows go
  // back to the list's start only once they no longer fit.
  std::vector<int> row_cells_;
  size_t first_row_ = 0;
  // Per row of cells_: where the cells blanked and not written since start
  // (a line erased or scrolled in is blanked here, its cells filled only
  // when written past, moved or read); 0 for a row without cells.
  std::vector<int> blank_from_;
  // Per row: written, blanked or scrolled since the last ClearTouched.
  // Words, not bytes: a store through a byte may alias any member, which
  // would have every write reload them all.
  std::vector<uint32_t> touched_;
  // Every row touched (a scroll of the whole screen or BlankAll), without a
  // word set for each.
  bool all_touched_ = true;
};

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
  std::string Text() const;
  // The rows of Text(), each as code points: what splitting Text() at its
  // line feeds and decoding each line gives (one empty row for an empty
  // screen), without the UTF-8 round trip.
  std::vector<std::u32string> CodePointRows() const;
  // The same into `rows`, reusing the storage a previous reading left there.
  void CodePointRows(std::vector<std::u32string>& rows) const;
  // Brings Reading() (empty before the first call) up to CodePointRows(),
  // decoding only the rows written, blanked or scrolled since that no
  // longer read as it holds them; answers whether it changed, or the
  // screen was resized since. A row blanked and drawn again with the same
  // characters, or changed and changed back, reads as it did.
  bool UpdateTouchedRows();
  // Unless something was written since the last reading (or it is the
  // first), the reading holds the screen's cells until the next write,
  // where it can (every row of code points below U+FFFD): a screen left as
  // it was read keeps its text once.
  void Rest();
  const std::vector<std::u32string>& Reading() const { return reading_; }
  // Whether the last UpdateTouchedRows wrote row `row` of the reading anew;
  // a row it did not write holds what it held before (a row it added past
  // the previous end is empty).
  bool RowDecoded(size_t row) const { return row < decoded_.size() && decoded_[row] != 0; }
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

  // Before an edit: the cells back from the reading.
  void TakeCellsFromReading() {
    if (cells_in_reading_) [[unlikely]] {
      grid_.Restore(reading_);
      cells_in_reading_ = false;
    }
  }

  ScreenGrid grid_;
  // The last UpdateTouchedRows' reading.
  std::vector<std::u32string> reading_;
  // Per row of the last UpdateTouchedRows' reading: written anew by it.
  std::vector<uint8_t> decoded_;
  // The grid gave its cells back and the reading holds them.
  bool cells_in_reading_ = false;
  // Set until the first UpdateTouchedRows after construction or a resize:
  // then every row is decoded and the call answers true.
  bool reread_ = true;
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
