// Arbitrary bytes as a held-line file: reading never crashes, and a record
// that reads writes back to text that reads to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recording/redaction/capture_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<HeldLine> held = ReadHeldLine(input);
  if (!held) return 0;
  Result<HeldLine> again = ReadHeldLine(WriteHeldLine(*held));
  if (!again || !(*again == *held)) std::abort();
  return 0;
}
