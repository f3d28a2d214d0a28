// Arbitrary bytes as a span file: reading never crashes, and a span that
// reads is written back to text that reads as the same span.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/workspace/workspace_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  drav::Result<drav::WorkspaceSpan> read = drav::json::Read<drav::WorkspaceSpan>(text, drav::json::ContextOptions());
  if (!read) return 0;
  drav::Result<std::string> written = drav::json::Write(*read, drav::json::ContextOptions());
  if (!written) std::abort();
  drav::Result<drav::WorkspaceSpan> again =
      drav::json::Read<drav::WorkspaceSpan>(*written, drav::json::ContextOptions());
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
