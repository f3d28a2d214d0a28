/*
 * Builds the runtime's transcript notes and failure texts as plain strings, with no state kept
 * between calls. Most functions fill a fixed sentence with their arguments; the diagnostic ones
 * first look the vendor up in the vendor notes table and fall back to a general answer when it has
 * no entry. SystemNote wraps a finished text in an envelope, and the results of the diagnostic
 * helpers fit the binary and auth_hint parameters of the handshake texts.
 */
#include "daemon/acp/runtime/acp_runtime_notes.h"

#include <optional>

#include <fmt/format.h>

#include "core/base/utf16_length.h"
#include "core/contracts/vendor_facts.h"
#include "core/process/reap_verdict_gate.h"
#include "daemon/acp/vendor_tables/acp_vendor_notes.h"

namespace drav {

// Both strings are taken by value and moved into the envelope, so a caller that passes a
// temporary, such as the result of another function here, causes no extra copy.
AcpEventEnvelope AcpRuntimeNotes::SystemNote(std::string text, std::string timestamp_iso) {
  AcpEventEnvelope envelope;
  envelope.contract_version = 1;
  envelope.kind = "system_note";
  envelope.text = std::move(text);
  envelope.timestamp_iso = std::move(timestamp_iso);
  return envelope;
}

std::string AcpRuntimeNotes::ModelFallback(std::string_view vendor, std::string_view model) {
  return fmt::format("{} could not apply the model '{}'; this session is running {}'s default model instead.", vendor,
                     model, vendor);
}

std::string AcpRuntimeNotes::PolicyDegraded(std::string_view reason) {
  return fmt::format("approval policy degraded: {}", reason);
}

// The limit is measured in UTF-16 units, not bytes, so non-ASCII text is not cut early for its
// longer UTF-8 form. An error of exactly 500 units passes unchanged; 600 ASCII letters become the
// first 500 and the ellipsis. Only the error is limited, not the sentence around it.
std::string AcpRuntimeNotes::PromptError(std::string_view vendor, std::string_view error) {
  std::string cut(error);
  if (Utf16Length(error) > kPromptErrorLimit) cut = std::string(Utf16Prefix(error, kPromptErrorLimit)) + "…";
  return fmt::format("{} could not finish the turn: {}", vendor, cut);
}

std::string AcpRuntimeNotes::SilentPermissionRefusal() { return "The tool call was not permitted; the turn ended."; }

// The resend advice appears only when a turn was running at the restart, because only then can a
// message have been lost halfway.
std::string AcpRuntimeNotes::Restarted(bool turn_was_in_flight) {
  if (!turn_was_in_flight) return "Agent process restarted; the session was resumed.";
  return "Agent process restarted; the session was resumed. Your last message may not have been processed — resend "
         "it if the agent doesn't continue.";
}

std::string AcpRuntimeNotes::SilentTurn(std::string_view vendor, int64_t minutes) {
  return fmt::format(
      "No output from {} for {} minutes. The agent is still running — vendors go quiet like this while retrying a "
      "rate-limited or unauthenticated model call. The daemon log carries whatever the child reported.",
      vendor, minutes);
}

std::string AcpRuntimeNotes::ReopenedAfterRestart() { return "Session reopened after a drav daemon restart."; }

// A vendor without notes is named by its own id, so the result is usable in a message for an
// unknown vendor too.
std::string AcpRuntimeNotes::DiagnosticBinary(std::string_view vendor) {
  const std::optional<AcpVendorNotes> notes = AcpVendorNotes::Of(vendor);
  if (!notes) return std::string(vendor);
  return std::string(HarnessRow(notes->harness).default_program);
}

std::string AcpRuntimeNotes::DiagnosticAuthHint(std::string_view vendor) {
  const std::optional<AcpVendorNotes> notes = AcpVendorNotes::Of(vendor);
  // An entry with an empty hint is treated like a missing entry, so the caller gets a usable
  // phrase either way. The optional is tested first because reading the hint of an absent entry
  // would be undefined.
  if (!notes || notes->auth_hint.empty()) {
    return fmt::format("authenticate `{}` and verify your subscription/entitlement", vendor);
  }
  return std::string(notes->auth_hint);
}

// Shares the reap verdict gate's sanitizer, so a change to that function also changes the texts
// forwarded from here.
std::string AcpRuntimeNotes::SanitizeForForward(std::string_view reason, size_t length) {
  return ReapVerdictGate::SanitizeReason(reason, length);
}

// The stage appears twice, first as part of a code-like prefix and then in the sentence. Stage "x"
// with 30 seconds starts "acp_launch_stage_timeout:x:" and ends its first sentence with "within
// 30s".
std::string AcpRuntimeNotes::StageTimeout(std::string_view stage, std::chrono::seconds deadline) {
  return fmt::format(
      "acp_launch_stage_timeout:{}: the ACP handshake did not reach '{}' within {}s. Termination of the child process "
      "was requested (best-effort — a failure to terminate is logged, so the process may still be running).",
      stage, stage, deadline.count());
}

std::string AcpRuntimeNotes::ProtocolMalformed(std::string_view binary) {
  return fmt::format(
      "{}'s initialize response was malformed or omitted protocolVersion; this build supports ACP protocol version 1 "
      "— update drav or {}.",
      binary, binary);
}

// For a version that was read but is not supported; a response without a readable version has the
// malformed text above, which has no number to show.
std::string AcpRuntimeNotes::ProtocolMismatch(std::string_view binary, int64_t version) {
  return fmt::format("{} negotiated ACP protocol version {}; this build supports version 1 — update drav or {}.",
                     binary, version, binary);
}

// The hint is placed after a comma and before the closing period, so it must be a lower-case
// instruction without its own period, as the fallback in DiagnosticAuthHint is.
std::string AcpRuntimeNotes::HandshakeFailed(std::string_view label, std::string_view detail,
                                             std::string_view auth_hint) {
  return fmt::format("ACP handshake ({}) failed: {} — if this is an auth/subscription issue, {}.", label, detail,
                     auth_hint);
}

std::string AcpRuntimeNotes::QuitDuringHandshake(std::string_view binary, std::string_view first_stderr_line) {
  return fmt::format("{} exited during the ACP handshake: {}", binary, first_stderr_line);
}

std::string AcpRuntimeNotes::NoLoadSession(std::string_view binary, std::string_view session_id) {
  return fmt::format("{} does not advertise loadSession, so session {} cannot be reopened.", binary, session_id);
}

std::optional<std::string> AcpRuntimeNotes::FirstOutputTimeout(std::string_view vendor,
                                                               std::chrono::nanoseconds bound) {
  const std::optional<AcpReviewerBound> reviewer = AcpVendorNotes::ReviewerBoundOf(vendor);
  if (!reviewer) return std::nullopt;
  // The cast truncates toward zero, so a bound of 90.9 seconds is reported as 90.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
  // The template comes from the vendor table at run time, so fmt cannot check it while compiling.
  // It may refer to one integer argument only; a template that asks for more makes fmt throw a
  // format_error here.
  return fmt::format(fmt::runtime(reviewer->first_output_timeout), seconds);
}

}  // namespace drav
