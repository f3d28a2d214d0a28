#pragma once

// The "pi" projector. A Pi session file is a header line and then a tree of
// entries: each names its parent, so a branched session is one file holding
// several paths. Every event of an entry carries vendor metadata naming the
// entry ("$pi_entry_id"), its parent ("$pi_parent_id") and the nearest
// ancestor that produced events itself ("$pi_render_parent"), so entries
// that produce none (model changes, labels, titles) do not break the chain.
// Ids are deterministic: by the session and entry id, or by the line's text
// for an entry without one.
//
// Rejections: "empty line", "not JSON: <parser message>", "not a JSON
// object", and the converter's message for a value that a Struct cannot
// hold; a rejected line leaves the context as it was.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"

namespace drav {

// The entry tree seen so far in one transcript; one caller at a time, in
// line order. It only grows.
class PiTranscriptContext final : public TranscriptContext {
 public:
  // Steps an ancestor walk takes at most: a cyclic or very deep chain
  // cannot hang a recorder.
  static constexpr int kMaxAncestorSteps = 100'000;

  explicit PiTranscriptContext(std::string session_id) : session_id_(std::move(session_id)) {}

  const std::string& session_id() const { return session_id_; }
  // Entry id -> parent id (none for a root); a later line overwrites.
  void RecordParent(const std::string& id, const std::optional<std::string>& parent) { parents_[id] = parent; }
  void MarkEmitted(const std::string& id) { emitted_.insert(id); }
  // `id` itself or its nearest ancestor whose line produced events.
  std::optional<std::string> NearestEmittedAncestor(const std::optional<std::string>& id) const;

 private:
  std::string session_id_;
  // Look-ups by id only: open-addressed, with no node per entry.
  boost::unordered_flat_map<std::string, std::optional<std::string>> parents_;
  boost::unordered_flat_set<std::string> emitted_;
};

class PiTranscriptEvents final : public ITranscriptProjection {
 public:
  static const PiTranscriptEvents& Instance();

  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `context` must come from CreateContext of this projector; the line
  // number is not used.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;
};

struct PiTranscripts {
  // Installs the "pi" projector in the registry; called once at start-up.
  static void Register();
};

}  // namespace drav
