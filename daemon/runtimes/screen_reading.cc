#include "daemon/runtimes/screen_reading.h"

#include <algorithm>

#include "core/base/utf8.h"

namespace drav {

namespace {

constexpr char16_t kScreenReplacement = 0xFFFD;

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

std::string ScreenReading::Text(const ScreenGrid& grid) const {
  if (holds_cells_) {
    std::string text;
    for (const std::u32string& row : rows_) {
      for (const char32_t code_point : row) json::AppendUtf8(text, code_point);
      text += '\n';
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Written through a pointer into a buffer sized for the worst case (three
  // UTF-8 bytes per cell plus a line feed per row), then cut to length.
  std::string text(static_cast<size_t>(grid.Cols()) * grid.Rows() * 3 + static_cast<size_t>(grid.Rows()), '\0');
  char* out = text.data();
  for (int r = 0; r < grid.Rows(); ++r) {
    const char16_t* line = grid.RowCells(r);
    ForEachScreenCodePoint(line, grid.RowEnd(r),
                           [&out](uint32_t code_point) { out = json::AppendUtf8(out, code_point); });
    *out++ = '\n';
  }
  while (out != text.data() && out[-1] == '\n') --out;
  text.resize(static_cast<size_t>(out - text.data()));
  return text;
}

void ScreenReading::CodePointRows(const ScreenGrid& grid, std::vector<std::u32string>& rows) const {
  if (holds_cells_) {
    rows = rows_;
    return;
  }
  int last = grid.Rows();
  while (last > 0 && grid.RowEnd(last - 1) == 0) --last;
  rows.resize(static_cast<size_t>(std::max(last, 1)));
  std::u32string().swap(rows.front());
  for (int r = 0; r < last; ++r) {
    DecodeScreenRow(grid.RowCells(r), grid.RowEnd(r), rows[static_cast<size_t>(r)]);
  }
}

bool ScreenReading::UpdateTouchedRows(ScreenGrid& grid) {
  decoded_.assign(static_cast<size_t>(grid.Rows()), 0);
  if (holds_cells_ || (!reread_ && !grid.AnyTouched())) return false;
  // The touched rows' cells as they read.
  for (int r = 0; r < grid.Rows(); ++r) {
    if (grid.Touched(r)) grid.Settle(r);
  }
  int last = grid.Rows();
  while (last > 0 && grid.RowEnd(last - 1) == 0) --last;
  // A row past the previous reading's end was blank then; untouched, it
  // still is, and resizing gives it as empty.
  const auto count = static_cast<size_t>(std::max(last, 1));
  bool changed = reread_ || rows_.size() != count;
  rows_.resize(count);
  if (last == 0 && !rows_.front().empty()) {
    std::u32string().swap(rows_.front());
    decoded_.front() = 1;
    changed = true;
  }
  for (int r = 0; r < last; ++r) {
    if (!grid.Touched(r)) continue;
    const char16_t* line = grid.RowCells(r);
    const int end = grid.RowEnd(r);
    std::u32string& row = rows_[static_cast<size_t>(r)];
    // Drawn again as it was (an agent redraws whole rows, blanking and
    // writing them anew): the decoded row, the previous reading's own,
    // still holds. Compared with that reading itself, no copy of the cells
    // is kept for it.
    if (!reread_ && ScreenRowReadsAs(line, end, row)) continue;
    DecodeScreenRow(line, end, row);
    decoded_[static_cast<size_t>(r)] = 1;
    changed = true;
  }
  grid.ClearTouched();
  reread_ = false;
  return changed;
}

void ScreenReading::Rest(ScreenGrid& grid) {
  if (holds_cells_ || reread_ || grid.AnyTouched()) return;
  // A row of code points below U+FFFD is its cells one for one; U+FFFD may
  // stand for half a surrogate pair, which a later write could complete.
  const bool one_for_one = std::all_of(rows_.begin(), rows_.end(), [](const std::u32string& row) {
    return std::all_of(row.begin(), row.end(), [](char32_t code_point) { return code_point < 0xFFFD; });
  });
  if (!one_for_one) return;
  grid.GiveBack();
  holds_cells_ = true;
}

}  // namespace drav
