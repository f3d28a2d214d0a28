/*
 * Both functions drop ESC bytes the same way; Frame then adds the paste markers, so the two
 * filters must stay in step.
 */
#include "core/harness/bracketed_paste.h"

#include <algorithm>

namespace drav {

namespace {
constexpr char kPasteEscape = '\x1b';
}  // namespace

std::string BracketedPaste::Frame(std::string_view text) {
  std::string framed;
  // 12 is the two markers at six bytes each.
  framed.reserve(text.size() + 12);
  framed.append("\x1b[200~");
  std::remove_copy(text.begin(), text.end(), std::back_inserter(framed), kPasteEscape);
  framed.append("\x1b[201~");
  return framed;
}

std::string BracketedPaste::Content(std::string_view text) {
  std::string content;
  content.reserve(text.size());
  std::remove_copy(text.begin(), text.end(), std::back_inserter(content), kPasteEscape);
  return content;
}

}  // namespace drav
