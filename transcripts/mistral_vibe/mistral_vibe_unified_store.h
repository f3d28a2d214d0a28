#pragma once

// Mistral Vibe's unified session store folded into one ordered history:
// the current generation (manifest, snapshot, chunks) and its recovery
// journal segment, or, when CURRENT names no generation that holds
// together (the vendor may be mid-write), a replay of every journal segment
// from an empty history. Only reads; every defect of the store gives less
// history, never an error, and every name read from a file must be a plain
// file name before it names a file.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "transcripts/mistral_vibe/mistral_vibe_usage_stamp.h"

namespace drav {

// A child session an effect of the history spawned.
struct MistralVibeSubagent {
  // Also the name of the child's store directory beside the parent's.
  std::string child_session_id;
  std::optional<std::string> agent_type;
  bool operator==(const MistralVibeSubagent&) const = default;

  std::optional<std::string> AgentId() const;
  std::string ToString() const;
};

struct MistralVibeSession {
  // The completed message, reasoning and effect entries, one line each, in
  // history order.
  std::vector<std::string> lines;
  std::optional<MistralVibeTokenUsage> usage;
  // The first of each child session id, in history order.
  std::vector<MistralVibeSubagent> subagents;
  // CURRENT named a generation that did not hold together (the vendor was
  // writing it), so the history is the journal's replay alone.
  bool generation_failed = false;
  bool operator==(const MistralVibeSession&) const = default;
};

struct MistralVibeUnifiedStore {
  // Fails only when the journal directory cannot be listed for the replay.
  static Result<MistralVibeSession> Read(const std::string& store_dir);
  // The journal segments' replay order: by the number a name (without
  // ".jsonl") spells, names that spell none last, ties in the given order.
  static std::vector<std::string> OrderSegments(std::vector<std::string> names);
};

}  // namespace drav
