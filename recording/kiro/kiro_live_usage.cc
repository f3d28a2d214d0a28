/*
 * Brings the usage kept in the metadata file beside a Kiro transcript into the batch being
 * drained. KiroDrainSteps first calls AppendKiroUsageBackfillLines, which adds synthetic usage
 * lines and notes their anchors as pending in the KiroRecorderState, then EnrichKiroContextUsage,
 * which rewrites the batch's lines in place. Pending anchors count as sent only once Delivered
 * copies them into emitted_anchors, so a batch that was not delivered has its usage lines built
 * again.
 */
#include "recording/kiro/kiro_live_usage.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "core/fs/shared_read.h"
#include "core/json/writer.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_log.h"
#include "recording/recording_source.h"
#include "transcripts/kiro/kiro_usage.h"

namespace drav {

namespace {

std::string KiroMetadataPath(const std::string& transcript_path) {
  return std::filesystem::path(transcript_path).replace_extension(".json").string();
}

bool KiroMetadataExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

int32_t KiroLiveUsage::AppendKiroUsageBackfillLines(KiroRecorderState& state, std::vector<std::string>& lines,
                                                    std::vector<int32_t>& line_numbers,
                                                    const std::string& transcript_path, RecorderLog& log) {
  // Cleared before the early returns, since Delivered marks whatever is pending as emitted:
  // leftovers of an undelivered batch would otherwise never be sent.
  state.pending_anchors.clear();
  const std::string metadata = KiroMetadataPath(transcript_path);
  if (!KiroMetadataExists(metadata)) return 0;
  Result<std::string> text = SharedFileText::ReadAllTextShared(metadata);
  if (!text) {
    log.Log(recorder_log::kLogKiroBackfillPollFailed, text.error().message);
    return 0;
  }
  int32_t count = 0;
  int64_t place = -1;
  for (const auto& [anchor, usage] : KiroUsage::AnchorMap(*text)) {
    // Counts skipped turns too, so a turn's number does not depend on which others were sent: with
    // the first of three anchors emitted and the second without usage, the third still gets
    // 2000000002.
    ++place;
    if (state.emitted_anchors.contains(anchor)) continue;
    // Not marked pending, so a later drain looks at the turn again and sends it once the metadata
    // holds usage for it.
    if (usage.credits == 0 && !usage.context_pct) continue;
    // 147483647 is the last place that fits; later places are only larger, so the loop ends.
    if (place > std::numeric_limits<int32_t>::max() - kBackfillLineBase) break;
    lines.push_back(BuildKiroUsageBackfillLine(anchor, usage.context_pct, usage.credits));
    line_numbers.push_back(static_cast<int32_t>(kBackfillLineBase + place));
    state.pending_anchors.push_back(anchor);
    ++count;
  }
  return count;
}

std::string KiroLiveUsage::BuildKiroUsageBackfillLine(std::string_view message_id, std::optional<double> context_pct,
                                                      double credits) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.PlainName("kind");
  writer.String("KiroUsageBackfilled");
  writer.PlainName("data");
  writer.BeginObject();
  writer.PlainName("message_id");
  writer.String(message_id);
  writer.PlainName("credits");
  writer.Double(credits);
  // Left out, not written as null, when the share is unknown.
  if (context_pct) {
    writer.PlainName("context_usage_percentage");
    writer.Double(*context_pct);
  }
  writer.EndObject();
  writer.EndObject();
  return std::string(writer.text());
}

void KiroLiveUsage::EnrichKiroContextUsage(std::vector<std::string>& lines, const std::string& transcript_path,
                                           OnceLog& log) {
  bool mentioned = false;
  for (const std::string& line : lines) mentioned = mentioned || line.find("AssistantMessage") != std::string::npos;
  if (!mentioned) return;
  const std::string metadata = KiroMetadataPath(transcript_path);
  if (!KiroMetadataExists(metadata)) return;
  Result<std::string> text = SharedFileText::ReadAllTextShared(metadata);
  if (!text) {
    log.Log(recorder_log::kLogKiroEnrichmentFailed, text.error().message);
    return;
  }
  const KiroUsage::Anchors anchors = KiroUsage::AnchorMap(*text);
  if (anchors.empty()) return;
  for (std::string& line : lines) line = KiroUsage::EnrichLine(line, anchors);
}

}  // namespace drav
