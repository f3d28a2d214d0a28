#pragma once

// The fixed texts an ACP runtime writes into the transcript on its own
// behalf (system notes) and into its failures, and the per-vendor hints that
// tell a person what to check.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/relay_records.h"

namespace drav {

class AcpRuntimeNotes {
 public:
  static constexpr size_t kPromptErrorLimit = 500;

  // A "system_note" envelope: contract version 1, the text and the time,
  // nothing else.
  static AcpEventEnvelope SystemNote(std::string text, std::string timestamp_iso);

  static std::string ModelFallback(std::string_view vendor, std::string_view model);
  static std::string PolicyDegraded(std::string_view reason);
  // The error is cut to 500 characters and "…".
  static std::string PromptError(std::string_view vendor, std::string_view error);
  static std::string SilentPermissionRefusal();
  static std::string Restarted(bool turn_was_in_flight);
  static std::string SilentTurn(std::string_view vendor, int64_t minutes);
  static std::string ReopenedAfterRestart();

  // "cursor-agent" for cursor, "kiro-cli" for kiro, "vibe-acp" for
  // mistral-vibe, else the vendor id.
  static std::string DiagnosticBinary(std::string_view vendor);
  static std::string DiagnosticAuthHint(std::string_view vendor);
  // Line ends become spaces, the ends are trimmed, and a longer text is cut to
  // `length` and "…".
  static std::string SanitizeForForward(std::string_view reason, size_t length = 500);

  // Failure texts of the start.
  static std::string StageTimeout(std::string_view stage, std::chrono::seconds deadline);
  static std::string ProtocolMalformed(std::string_view binary);
  static std::string ProtocolMismatch(std::string_view binary, int64_t version);
  static std::string HandshakeFailed(std::string_view label, std::string_view detail, std::string_view auth_hint);
  // A program that ended during the handshake, by the first line of its
  // standard error (most often its refusal of an argument).
  static std::string QuitDuringHandshake(std::string_view binary, std::string_view first_stderr_line);
  static std::string NoLoadSession(std::string_view binary, std::string_view session_id);
  // The reap reason of a reviewer that stayed silent past its bound, its
  // vendor's own code and hint; none for a vendor whose reviewer has no
  // bound.
  static std::optional<std::string> FirstOutputTimeout(std::string_view vendor, std::chrono::nanoseconds bound);
};

}  // namespace drav
