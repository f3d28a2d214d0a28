// Arbitrary terminal output and attached-terminal input through the byte
// parsers: never a crash or a read past the input, and the output scanner
// gives the same answer whether the bytes arrive whole or split at any point
// (the first input byte picks the split).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/pty/terminal_bytes.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t at = cut < bytes.size() ? cut : bytes.size();

  drav::TerminalOutputScanner whole;
  const bool visible = whole.Feed(bytes);
  drav::TerminalOutputScanner split;
  const bool first = split.Feed(bytes.substr(0, at));
  const bool second = split.Feed(bytes.substr(at));
  Check(whole.Modes() == split.Modes());
  Check(visible == (first || second));

  // Only replies means the first one has a length, and the rest is replies
  // again or nothing.
  if (drav::TerminalReply::IsOnlyReplies(bytes)) {
    const size_t first_reply = drav::TerminalReply::ReplyLength(bytes);
    Check(first_reply > 0 && first_reply <= bytes.size());
    Check(first_reply == bytes.size() || drav::TerminalReply::IsOnlyReplies(bytes.substr(first_reply)));
  }
  return 0;
}
