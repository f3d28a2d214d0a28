#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/runtimes/screen_grid.h"

namespace drav {

// What a screen's cells read as, for the watchers: each row as code points
// (surrogate pairs joined, half a pair as U+FFFD, trailing blanks dropped),
// kept from one reading to the next and brought up to date from the rows
// written, blanked or scrolled since. While the screen rests unwritten, the
// reading can hold its cells in place of the grid. The grid is passed to
// each call: the screen owns both, and copies of it stay whole.
class ScreenReading {
 public:
  // Before an edit of `grid`: the cells back from the reading, where it
  // holds them.
  void ReturnCells(ScreenGrid& grid) {
    if (holds_cells_) [[unlikely]] {
      grid.Restore(rows_);
      holds_cells_ = false;
    }
  }
  // After `grid` was resized: the next UpdateTouchedRows decodes every row
  // and answers true.
  void Reread() { reread_ = true; }

  // Each row without its trailing spaces and with a line feed; trailing line
  // feeds of the whole text removed. Valid UTF-8.
  std::string Text(const ScreenGrid& grid) const;
  // The rows of Text() as code points into `rows`, reusing the storage a
  // previous reading left there (one empty row for an empty screen).
  void CodePointRows(const ScreenGrid& grid, std::vector<std::u32string>& rows) const;
  // Brings Rows() (empty before the first call) up to CodePointRows(),
  // decoding only the touched rows that no longer read as it holds them,
  // and clears the grid's touches; answers whether it changed, or the grid
  // was resized since.
  bool UpdateTouchedRows(ScreenGrid& grid);
  // Unless `grid` was touched since the last UpdateTouchedRows (or there
  // was none), takes its cells, where every row of the reading is code
  // points below U+FFFD and so its cells one for one.
  void Rest(ScreenGrid& grid);

  const std::vector<std::u32string>& Rows() const { return rows_; }
  // Whether the last UpdateTouchedRows wrote row `row` anew.
  bool RowDecoded(size_t row) const { return row < decoded_.size() && decoded_[row] != 0; }

 private:
  // The last UpdateTouchedRows' rows.
  std::vector<std::u32string> rows_;
  // Per row of rows_: written anew by the last UpdateTouchedRows.
  std::vector<uint8_t> decoded_;
  // The grid gave its cells back and rows_ holds them.
  bool holds_cells_ = false;
  // Set until the first UpdateTouchedRows after construction or a resize.
  bool reread_ = true;
};

}  // namespace drav
