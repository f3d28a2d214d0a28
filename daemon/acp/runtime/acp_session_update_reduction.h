#pragma once

// Folds an ACP agent's reduced session updates into transcript envelopes:
// chunks of text or thinking coalesce into one envelope per run (a run ends
// when the kind or the subagent changes, or at anything else that is
// emitted), a tool call announced before its input is held back until an
// update brings the input (or something else must go out first), and the
// subagents a vendor reports are tagged on their envelopes. Envelopes leave
// in aggregation order through the sink; the forwarder numbers them later.
//
// Loop-only, one per runtime.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/acp_records.h"
#include "core/contracts/relay_records.h"
#include "core/logging/log.h"
#include "daemon/acp/acp_event_translator.h"

namespace drav {

// The session of a notification's `params.sessionId`; none when it is
// missing or not a string.
std::optional<std::string> AcpNotificationSessionId(const AcpNotification& notification);
// The runtime has a session and the notification names it.
bool IsThisAcpSession(const AcpNotification& notification, const std::optional<std::string>& session_id);
// The runtime has a session and the notification names another, non-empty one.
bool IsForeignAcpSession(const AcpNotification& notification, const std::optional<std::string>& session_id);

// Where the aggregator's envelopes go, and what it stamps on them.
class IAcpUpdateSink {
 public:
  virtual ~IAcpUpdateSink() = default;
  // Every envelope made here; each counts as activity.
  virtual void Emit(AcpEventEnvelope envelope) = 0;
  // A tool call was held back: activity that emits nothing yet.
  virtual void Held() = 0;
  virtual std::string NowIso() const = 0;
  virtual std::optional<std::string> Model() const = 0;
};

class AcpUpdateAggregator {
 public:
  // The most UTF-8 bytes of message or thought text one envelope carries; a
  // longer run of chunks goes as several envelopes of the same kind, in
  // order. Written out, a byte takes at most 6 (a \u escape), so an envelope
  // stays near 6 MiB at worst: well within the 16 MiB one hub message may
  // take, with room for the rest of the envelope and its batch. Ordinary
  // messages, a few KB to a few hundred KB, are never cut, and a turn that
  // writes hundreds of MB never holds more than this much of it here.
  static constexpr size_t kMaxRunTextBytes = 1024 * 1024;

  // `sink` outlives the aggregator.
  AcpUpdateAggregator(IAcpUpdateSink& sink, Logger logger, bool log_full)
      : sink_(sink), logger_(std::move(logger)), log_full_(log_full) {}

  // A tool call still waits for its input when it has none, or when its input
  // is an object whose members are all "cwd" or "workdir" (an empty object
  // too). Input that is not JSON, or not an object, is real input.
  static bool AwaitsInput(const std::optional<std::string>& input_json);

  // `subagent`: the subagent the update belongs to, none for the agent's own
  // session.
  void Aggregate(const AcpSessionUpdate& update, const std::optional<std::string>& subagent);
  // Releases every held call, then emits the open run (turn end, disposal).
  void FlushOpenRun();
  void HandleSubagentSignal(const AcpSubagentSignal& signal);
  // A vendor's usage envelopes: each emitted with seq 0 and the current time.
  void EmitTurnUsage(std::vector<AcpEventEnvelope> envelopes);

  // The subagent registered for a child session.
  std::optional<std::string> SubagentOf(const std::optional<std::string>& session_id) const;
  size_t HeldCount() const { return held_.size(); }
  bool RunOpen() const { return run_.has_value(); }

 private:
  struct Run {
    AcpUpdateKind kind;
    std::string text;
    std::optional<std::string> subagent;
  };
  struct Held {
    AcpSessionUpdate update;
    std::optional<std::string> subagent;
    bool ready = false;
  };

  std::optional<AcpEventEnvelope> Translate(const AcpSessionUpdate& update,
                                            const std::optional<std::string>& text_override) const;
  void Emit(AcpEventEnvelope envelope, const std::optional<std::string>& subagent);
  void FlushRunText();
  // Adds `text` to the open run, emitting the run's text each time it
  // reaches kMaxRunTextBytes (cut between characters).
  void AppendRunText(std::string_view text);
  void EmitRunText(AcpUpdateKind kind, std::string text, const std::optional<std::string>& subagent);
  void ReleaseHeld(size_t count);
  std::optional<size_t> HeldIndex(const std::optional<std::string>& tool_call_id,
                                  const std::optional<std::string>& subagent) const;
  void EmitOrFlush(const AcpSessionUpdate& update, const std::optional<std::string>& subagent);

  IAcpUpdateSink& sink_;
  Logger logger_;
  bool log_full_;
  std::optional<Run> run_;
  std::vector<Held> held_;
  std::map<std::string, std::string> subagents_;
  std::set<std::string> completed_subagents_;
};

}  // namespace drav
