#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
  // What a blank cell holds.
  static constexpr char16_t kBlankCell = u' ';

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
  // Blanks `n` cells.
  static void FillBlank(char16_t* to, size_t n);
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

inline void ScreenGrid::Wrote(int row, int from, int to) {
  int& blank = BlankFrom(row);
  if (from > blank) FillBlank(RowStart(row) + blank, static_cast<size_t>(from - blank));
  blank = std::max(blank, to);
}

inline void ScreenGrid::BlankCells(int row, int from, int to) {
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

}  // namespace drav
