// Arbitrary bytes as a review context's manifest.json: the reader and the
// validator never crash; a manifest the validator accepts writes back to
// bytes that read as the same manifest and pass again. The same bytes as an
// index listing: the record reader hands out only NUL-free records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/git/git_runner.h"
#include "daemon/worktrees/review_context_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using drav::ReviewContextManifest;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = ReviewContextManifest::Parse(bytes);
  if (parsed) {
    std::set<std::string> expected;
    if (parsed->entries) {
      for (const auto& entry : *parsed->entries) expected.insert(entry.path);
    }
    if (parsed->omitted_for_capacity) {
      for (const auto& omission : *parsed->omitted_for_capacity) expected.insert(omission.path);
    }
    if (ReviewContextManifest::Validate(*parsed, parsed->generation_id, parsed->source_head, expected)) {
      auto written = ReviewContextManifest::Serialize(*parsed);
      if (!written) std::abort();
      auto again = ReviewContextManifest::Parse(*written);
      if (!again || !(*again == *parsed)) std::abort();
      if (!ReviewContextManifest::Validate(*again, again->generation_id, again->source_head, expected)) std::abort();
    }
  }
  drav::NulRecordReader reader(bytes);
  const drav::ReservedPathTable table{{".mcp.json", ".mcp.json"}, {".codex/config.toml", ".codex/config.toml"}};
  for (int guard = 0; guard <= static_cast<int>(size); ++guard) {
    auto next = reader.Next();
    if (!next || !*next) break;
    if ((*next)->empty() || (*next)->find('\0') != std::string_view::npos) std::abort();
    (void)ReviewContextManifest::ClassifyReservedPath(**next, table, guard % 2 == 0);
  }
  return 0;
}
