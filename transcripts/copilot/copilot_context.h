#pragma once

// What the "copilot" projector carries from one line of an events.jsonl to
// the next (one transcript, one caller, lines in file order), the bounded
// store of the binary assets that later user messages attach, and the facts
// of one line that its events share.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/line_arena.h"

namespace drav {

// At most 8 assets and 32 MiB of decoded bytes; the oldest go first. An id
// already stored keeps its first asset.
class CopilotAssetStash {
 public:
  static constexpr size_t kMaxEntries = 8;
  static constexpr int64_t kMaxBytes = 32LL * 1024 * 1024;

  struct Asset {
    std::string content_type;
    std::vector<uint8_t> bytes;
  };

  void Put(const std::string& asset_id, std::string content_type, std::vector<uint8_t> bytes);
  // Getting an asset leaves it stored.
  const Asset* Get(const std::string& asset_id) const;
  size_t size() const { return entries_.size(); }
  int64_t total() const { return total_; }

 private:
  std::map<std::string, Asset> entries_;
  std::deque<std::string> order_;
  int64_t total_ = 0;
};

// A "run" is the stretch from one "session.start" or "session.resume" line
// to the next.
class CopilotContext final : public TranscriptContext {
 public:
  // The recorded session's id as 32 digits when it is a GUID.
  std::optional<std::string> canonical_session_id;
  CopilotAssetStash assets;
  bool saw_usage_records = false;
  // The last "session.start" came from VS Code's migration of a chat.
  bool is_migration = false;
  // The migration's copied history runs until its "session.resume".
  bool awaiting_resume = false;
  bool forked = false;
  std::optional<json::Guid> run_marker;
  bool saw_assistant_message = false;
  bool saw_output_tokens = false;
  // The session's own start; lines stamped before it were copied from the
  // parent, until the first line at or after it.
  std::optional<json::DateTimeOffset> start_time;
  bool resume_seen = false;
  int32_t resume_line = 0;
  // The parent's spend totals seen among the copied lines.
  std::optional<int64_t> parent_nano_aiu;
  std::optional<double> parent_premium_requests;
};

// The facts of one line that every event of it shares.
struct CopilotEnvelope {
  std::optional<std::string> timestamp;
  std::optional<std::string> agent_id;
  json::Guid record_id;
  // The minimum time (0001-01-01T00:00:00Z) when the line has none.
  json::DateTimeOffset time;
  // Where the line's messages are built.
  LineArena messages;

  // The event of `payload`: its type, `id`, `at` and the raw timestamp;
  // nothing else set.
  CanonicalEvent Event(CanonicalPayload payload, const json::Guid& id, const json::DateTimeOffset& at) const;
  // The one event of `payload` at the line's time.
  std::shared_ptr<const ProjectionResult> One(CanonicalPayload payload, const json::Guid& id) const;
};

}  // namespace drav
