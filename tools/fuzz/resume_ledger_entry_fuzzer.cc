// Arbitrary bytes read as a resume ledger entry file: never a crash, and an
// entry that reads writes back to bytes that read as the same entry.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/resume/resume_ledger_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<ResumeLedgerEntry> entry = ReadResumeLedgerEntry(text);
  if (!entry) return 0;
  const Result<std::string> bytes = WriteResumeLedgerEntry(*entry);
  if (!bytes) std::abort();
  const Result<ResumeLedgerEntry> again = ReadResumeLedgerEntry(*bytes);
  if (!again || !(*again == *entry)) std::abort();
  return 0;
}
