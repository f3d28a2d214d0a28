// Arbitrary text as what a headless vendor run leaves behind: a Claude Code
// envelope, Codex, Pi and OpenCode event streams (cut into lines), OpenCode's
// log lines and configuration text, a structured reply and a
// parked session-end request. Nothing crashes; an envelope's answer is never
// empty; the Codex usage is never negative; an accepted reply is accepted
// again as itself; a parked request's payload is never lost (the
// whole text, or an object once its hand-over member is read) and what
// Render writes Parse reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/harness/claude/claude_cli_runner.h"
#include "core/harness/codex/codex_exec_events.h"
#include "core/harness/opencode/opencode_json_events.h"
#include "core/harness/pi/pi_json_events.h"
#include "core/json/jsonc.h"
#include "core/harness/structured_reply.h"
#include "core/resume/handed_session_end.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<ClaudeCliResult> result = ClaudeCliRunner::ParseResponse(text)) {
    if (result->result.empty()) std::abort();
  }
  (void)ClaudeCliRunner::ClassifyFailure(text, size % 2 == 0);
  (void)ClaudeCliRunner::ReportedUsage(text);

  CodexExecEvents events;
  PiJsonEvents pi_events;
  OpenCodeJsonEvents opencode_events;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    events.Accept(rest.substr(0, end));
    pi_events.Accept(rest.substr(0, end));
    opencode_events.Accept(rest.substr(0, end));
    if (std::optional<std::string> limit = OpenCodeLimitLog::Match(rest.substr(0, end))) {
      if (limit->size() > end) std::abort();
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (json::WithoutCommentsAndTrailingCommas(text).size() != text.size()) std::abort();
  if (std::optional<ClaudeCliUsage> usage = events.Usage()) {
    if (usage->input_tokens < 0 || events.CompletedTurns() <= 0) std::abort();
  }
  (void)CodexExecEvents::ClassifyFailure(events.ErrorText());

  // A structured reply: the text's first line as the schema, the rest as
  // the reply. What is accepted is compact JSON that is accepted again as
  // itself.
  const size_t schema_end = text.find('\n');
  if (schema_end != std::string_view::npos) {
    const std::string_view schema = text.substr(0, schema_end);
    (void)StructuredReply::Refusal(schema);
    if (std::optional<std::string> accepted = StructuredReply::Accept(text.substr(schema_end + 1), schema)) {
      if (StructuredReply::Accept(*accepted, schema) != accepted) std::abort();
    }
  }

  const HandedEndState state = HandedSessionEndRequest::Parse(text);
  if (state.vendor.empty() || state.not_before_ticks < 0) std::abort();
  if (state.payload != text && (state.payload.empty() || state.payload.front() != '{')) std::abort();
  if (state.payload != text && state.attempts < INT32_MAX) {
    const std::string rendered = HandedSessionEndRequest::Render(
        state.payload, state.server, state.attempts + 1, state.not_before_ticks, state.vendor, state.agent_pid);
    const HandedEndState again = HandedSessionEndRequest::Parse(rendered);
    if (again.payload != state.payload || again.attempts != state.attempts + 1 || again.vendor != state.vendor ||
        again.server != state.server || again.agent_pid != state.agent_pid) {
      std::abort();
    }
  }
  (void)HandedSessionEndSweep::Spoolable(text, "s");
  return 0;
}
