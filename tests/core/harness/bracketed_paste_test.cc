/*
 * Checks that pasted text loses its escape characters while line breaks, other control characters
 * and UTF-8 stay, so an embedded end marker becomes plain text.
 */
#include "core/harness/bracketed_paste.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(BracketedPasteTest, FramedTextCannotEndThePasteEarly) {
  EXPECT_EQ(BracketedPaste::Frame("a\x1b[201~b"), "\x1b[200~a[201~b\x1b[201~");
  EXPECT_EQ(BracketedPaste::Frame(""), "\x1b[200~\x1b[201~");
  EXPECT_EQ(BracketedPaste::Content("\x1b\x1b]0;x\x07line\r\n\xc3\xa9"), "]0;x\x07line\r\n\xc3\xa9");
}

}  // namespace
}  // namespace drav
