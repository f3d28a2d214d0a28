// Arbitrary terminal bytes through the failure-report text extraction: it
// never crashes or runs away (the pattern's match budget bounds it), and its
// answer is valid UTF-8 of at most 500 UTF-16 units.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/utf16_length.h"
#include "core/base/utf8.h"
#include "daemon/orchestrator/screen_notes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = drav::ExtractTerminalText(bytes);
  if (!drav::json::IsValidUtf8(text)) std::abort();
  if (drav::Utf16Length(text) > drav::kTerminalTextLimit) std::abort();
  return 0;
}
