// Arbitrary bytes as a transcript line through the tolerant accessors and
// the compaction bound: nothing crashes, an accessor never answers for the
// wrong kind, and the bound's event always writes as ASCII JSON that reads
// back (with the kept history no larger than the budget once cut).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "transcripts/compaction_history_bound.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/transcript_text.h"

namespace {

using drav::JsonElementExtensions;
using drav::JsonNode;

void CheckBound(const std::optional<JsonNode>& history) {
  const drav::ContextCompactedEvent event = drav::CompactionHistoryBound::Build(history, "enc");
  auto text = drav::TranscriptEventJsonContext::Write(event);
  if (!text) std::abort();
  for (unsigned char c : *text) {
    if (c >= 0x80) std::abort();
  }
  if (!drav::json::ParseElement(*text)) std::abort();
  if (event.replacement_history_truncated && event.replacement_history &&
      static_cast<int64_t>(event.replacement_history->text().size()) > drav::CompactionHistoryBound::kBudget) {
    std::abort();
  }
}

void Probe(const JsonNode& node, int depth) {
  for (std::string_view name : {"type", "a", "history", "replacement_history", "cmd", "command", ""}) {
    auto str = JsonElementExtensions::Str(node, name);
    auto num = JsonElementExtensions::Num(node, name);
    auto prop = JsonElementExtensions::Prop(node, name);
    if ((str || num) && !prop) std::abort();
    if (str && prop->kind() != JsonNode::Kind::kString) std::abort();
    if (num && prop->kind() != JsonNode::Kind::kNumber) std::abort();
    if (prop && depth < 3) Probe(*prop, depth + 1);
    if (prop && depth == 0) CheckBound(prop);
    JsonElementExtensions::Bool(node, name);
    JsonElementExtensions::Obj(node, name);
    JsonElementExtensions::Arr(node, name);
  }
  for (const JsonNode& item : node.Items()) {
    if (depth < 3) Probe(item, depth + 1);
  }
  drav::ToolCommandText::From(node);
  drav::TranscriptText::JoinTextBlocks(node, "text", "text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto document = drav::JsonDocument::Parse(line);
  if (!document) return 0;
  const JsonNode root = document->Root();
  Probe(root, 0);
  CheckBound(root);
  return 0;
}
