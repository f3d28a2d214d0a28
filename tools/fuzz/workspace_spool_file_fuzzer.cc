// Arbitrary bytes as a workspace spool file: reading never crashes, and a
// request that reads is written back to text that reads as the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/workspace/workspace_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  drav::Result<drav::WorkspaceChangesRequest> read =
      drav::json::Read<drav::WorkspaceChangesRequest>(text, drav::json::ContextOptions());
  if (!read) return 0;
  drav::Result<std::string> written = drav::json::Write(*read, drav::json::ContextOptions());
  if (!written) std::abort();
  drav::Result<drav::WorkspaceChangesRequest> again =
      drav::json::Read<drav::WorkspaceChangesRequest>(*written, drav::json::ContextOptions());
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
