// Arbitrary bytes as Kiro session records through the "kiro" projector:
// nothing crashes, a rejection carries a known reason and no events, every
// event's type is its payload's, and projecting the same lines again in a
// fresh context gives the same ids. Each line also goes through the usage
// enrichment: a line it changes is an assistant line that reads back with
// the usage in its data, and one it leaves keeps its bytes.
// The input is split at line feeds; all lines go through one context.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/kiro/kiro_transcript_events.h"
#include "transcripts/kiro/kiro_usage.h"

namespace {

const drav::KiroUsage::Anchors& KiroFuzzAnchors() {
  static const drav::KiroUsage::Anchors anchors = drav::KiroUsage::AnchorMap(
      R"({"session_state":{"rts_model_state":{"model_info":{"model_id":"k"}},"conversation_metadata":)"
      R"({"user_turn_metadatas":[{"message_ids":["p1","m1"],"metering_usage":[{"unit":"credit","value":0.5}],)"
      R"("context_usage_percentage":12.5,"input_token_count":3}]}}})");
  return anchors;
}

bool KiroEnrichmentHolds(std::string_view line) {
  const std::string enriched = drav::KiroUsage::EnrichLine(line, KiroFuzzAnchors());
  if (enriched == line) return true;
  drav::Result<drav::JsonDocument> parsed = drav::JsonDocument::View(enriched);
  if (!parsed) return false;
  const auto data = drav::JsonElementExtensions::Obj(parsed->Root(), "data");
  return data && drav::JsonElementExtensions::Obj(*data, "_drav_usage") &&
         drav::JsonElementExtensions::Str(parsed->Root(), "kind") == "AssistantMessage";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = drav::fuzz::SplitFuzzLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto project = [&] {
    return drav::fuzz::ProjectFuzzLines(drav::KiroTranscriptEvents::Instance(), {.session_id = "s1", .agent_id = "a1"},
                                        lines, [](std::string_view line, const drav::ProjectionResult& result) {
                                          if (!KiroEnrichmentHolds(line)) return false;
                                          return !result.rejected() ||
                                                 drav::fuzz::IsLineShapeRejection(*result.rejected()) ||
                                                 *result.rejected() == "prompt timestamp out of range";
                                        });
  };
  if (project() != project()) std::abort();
  return 0;
}
