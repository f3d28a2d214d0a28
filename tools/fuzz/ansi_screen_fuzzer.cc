// Arbitrary bytes on a small screen, cut into writes at arbitrary points:
// the cursor never leaves the screen (the column may rest on Cols, a pending
// wrap), every cell write stays in bounds (the sanitizers watch), the text is
// valid UTF-8, and cutting the stream differently never changes the result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/utf8.h"
#include "daemon/runtimes/ansi_screen.h"

namespace {

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    size_t length = drav::json::Utf8SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

void CheckCursor(const drav::AnsiScreen& screen) {
  if (screen.CursorRow() < 0 || screen.CursorRow() >= screen.Rows()) std::abort();
  if (screen.CursorColumn() < 0 || screen.CursorColumn() > screen.Cols()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int cols = 1 + data[0] % 40;
  int rows = 1 + data[1] % 12;
  size_t cut_every = 1 + data[2] % 7;
  std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  drav::AnsiScreen whole(cols, rows);
  whole.Write(stream);
  CheckCursor(whole);

  drav::AnsiScreen pieces(cols, rows);
  for (size_t at = 0; at < stream.size(); at += cut_every) {
    pieces.Write(stream.substr(at, cut_every));
    CheckCursor(pieces);
  }
  std::string text = pieces.Text();
  if (!IsValidUtf8(text)) std::abort();
  if (text != whole.Text() || pieces.CursorColumn() != whole.CursorColumn() || pieces.CursorRow() != whole.CursorRow()) {
    std::abort();
  }
  pieces.Resize(1 + data[1] % 30, 1 + data[0] % 9);
  CheckCursor(pieces);
  if (!IsValidUtf8(pieces.Text())) std::abort();
  return 0;
}
