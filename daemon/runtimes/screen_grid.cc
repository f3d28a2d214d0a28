/*
 * Keeps the cells of a screen behind two indirections: a list that maps screen rows to rows of
 * cells, and a mark per row of cells from which everything reads blank. Scrolling reorders the
 * list, and erasing to a row's end lowers the mark, so neither has to rewrite cells. A writer
 * takes the row's start, writes, and then reports the range, which fills any stale gap before it
 * and raises the mark. Touches are kept by screen row, but cells and marks by row of cells, so the
 * two kinds of index must not be mixed.
 */
#include "daemon/runtimes/screen_grid.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <numeric>

namespace drav {

namespace {

// `cols` is the limit to search back from, which may be less than the screen's width. With 20
// cells and the last character at index 9, the block 12 to 19 is skipped, the block 4 to 11 stops
// the fast loop, and the single steps go from 12 to 10.
int ScreenRowEnd(const char16_t* line, int cols) {
  int end = cols;
#if defined(__SSE2__)
  // Eight cells at a time from the end, while all eight are blank.
  const __m128i blank = _mm_set1_epi16(static_cast<short>(ScreenGrid::kBlankCell));
  while (end >= 8) {
    const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + end - 8));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(cells, blank)) != 0xFFFF) break;
    end -= 8;
  }
#endif
  while (end > 0 && line[end - 1] == ScreenGrid::kBlankCell) --end;
  return end;
}

}  // namespace

// Eight at a time, the last eight ending at the last cell (the cells
// written twice are blank either way).
void ScreenGrid::FillBlank(char16_t* to, size_t n) {
#if defined(__SSE2__)
  // Below eight cells the final store would start before `to`. For n = 20 the stores start at 0, 8
  // and 12.
  if (n >= 8) {
    const __m128i blank = _mm_set1_epi16(static_cast<short>(kBlankCell));
    for (size_t i = 0; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), blank);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 8), blank);
    return;
  }
#endif
  std::fill(to, to + n, kBlankCell);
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
  // All cells now hold real blanks, so the mark moves to the end and a later write has no gap to
  // fill.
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
  // Swapping with an empty vector releases the memory, which clear() need not do. Until Restore
  // the lists are empty, so nothing that looks up a row may be called.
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
  // `rows` may have no more entries than the screen has rows, and no entry may be longer than its
  // width, as neither is checked. Empty entries stay without cells.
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
    // Cells past the mark may be stale, so only those before it are copied. Going from 80 to 100
    // columns with the mark at 30 copies 30 cells and fills 70. A row without cells has mark 0 and
    // gets none.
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
  // The loop stored the rows in screen order, so the numbering starts afresh; it must come after
  // the loop, which still reads through the old one.
  NumberRows();
}

void ScreenGrid::Settle(int row) {
  // An empty range at the row's end makes Wrote fill everything from the mark on. Rows without
  // cells are skipped, since filling would allocate them.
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
    // An untouched row has not changed since the last clearing, so it need not be scanned. This
    // has to run before the touches are reset.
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
    // With 24 rows the list has 48 entries: 24 scrolls by one fit, and the next first copies the
    // numbers back to the front.
    if (first_row_ + static_cast<size_t>(rows_ + n) > row_cells_.size()) {
      std::copy(screen, screen + rows_, row_cells_.begin());
      first_row_ = 0;
    }
    int* const rows = row_cells_.data() + first_row_;
    for (int r = 0; r < n; ++r) rows[rows_ + r] = rows[r];
    first_row_ += static_cast<size_t>(n);
  } else {
    // For top 2, bottom 5 and n 1, row numbers 2 3 4 5 become 3 4 5 2.
    std::rotate(screen + top, screen + top + n, screen + bottom + 1);
  }
  // The rows that left at the top are reused here with their old cells, so they are blanked once
  // the numbers have moved.
  for (int r = bottom - n + 1; r <= bottom; ++r) BlankCells(r, 0, cols_);
}

void ScreenGrid::ScrollDown(int top, int bottom, int n) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  TouchRows(top, bottom);
  const auto screen = row_cells_.begin() + static_cast<std::ptrdiff_t>(first_row_);
  // For top 2, bottom 5 and n 1, row numbers 2 3 4 5 become 5 2 3 4, and the reused row is blanked
  // at the top.
  std::rotate(screen + top, screen + bottom + 1 - n, screen + bottom + 1);
  for (int r = top; r < top + n; ++r) BlankCells(r, 0, cols_);
}

int ScreenGrid::RowEnd(int row) const {
  // The search starts at the mark because cells beyond it may be stale. For a row without cells
  // the mark is 0, so the null pointer is not read.
  return ScreenRowEnd(RowCells(row), blank_from_[static_cast<size_t>(CellRow(row))]);
}

}  // namespace drav
