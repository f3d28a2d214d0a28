#pragma once

// The twelve agent vendors the daemon can host, the names each is known by
// (its vendor id on the wire, its program, the variables that override that
// program and its model or point it at an account, its worktrees' folder),
// and what the daemon does differently for each beyond its own launcher,
// runtime and recorder. One row per harness, keyed by its id, so that shared
// code asks the row, never compares the name; an unknown id has no traits.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/ascii_text.h"

namespace drav {

// Numbered 0 to 11 in this order everywhere (the registry, the offer ledger,
// the override tables).
enum class HarnessId {
  kClaude = 0,
  kCodex,
  kCursor,
  kCopilot,
  kGemini,
  kKiro,
  kPi,
  kOpenCode,
  kAntigravity,
  kMistralVibe,
  kGrok,
  kMuse,
};

inline constexpr int kHarnessCount = 12;

struct HarnessNameRow {
  HarnessId id;
  std::string_view enum_name;  // the enumeration member's own name
  std::string_view vendor_id;
  // The program the daemon's configuration starts unless overridden.
  std::string_view default_program;
  // The vendor's own program name, as the harness looks for it.
  std::string_view cli_binary;
  std::string_view path_env_var;
  std::string_view model_env_var;  // empty: the vendor takes no model override
  // The variable that points the vendor's program at an account's
  // directory; empty: the daemon chooses no accounts for it.
  std::string_view home_env_var;
  // The directory pattern under which the vendor places its agents'
  // worktrees; empty: it places none of its own.
  std::string_view worktree_marker;
};

inline constexpr std::array<HarnessNameRow, kHarnessCount> kHarnessNameRows{{
    {HarnessId::kClaude, "Claude", "claude", "claude", "claude", "DRAV_CLAUDE_PATH", "", "CLAUDE_CONFIG_DIR",
     "/.claude/worktrees/"},
    {HarnessId::kCodex, "Codex", "codex", "codex", "codex", "DRAV_CODEX_PATH", "", "CODEX_HOME", ""},
    {HarnessId::kCursor, "Cursor", "cursor", "cursor-agent", "cursor-agent", "DRAV_CURSOR_PATH", "DRAV_CURSOR_MODEL",
     "", ""},
    {HarnessId::kCopilot, "Copilot", "copilot", "copilot", "copilot", "DRAV_COPILOT_PATH", "", "", ""},
    {HarnessId::kGemini, "Gemini", "gemini", "gemini", "gemini", "DRAV_GEMINI_PATH", "", "", ""},
    {HarnessId::kKiro, "Kiro", "kiro", "kiro-cli", "kiro-cli", "DRAV_KIRO_PATH", "DRAV_KIRO_MODEL", "", ""},
    {HarnessId::kPi, "Pi", "pi", "pi", "pi", "DRAV_PI_PATH", "DRAV_PI_MODEL", "", ""},
    {HarnessId::kOpenCode, "OpenCode", "opencode", "opencode", "opencode", "DRAV_OPENCODE_PATH", "DRAV_OPENCODE_MODEL",
     "", ""},
    {HarnessId::kAntigravity, "Antigravity", "antigravity", "agy", "agy", "DRAV_ANTIGRAVITY_PATH",
     "DRAV_ANTIGRAVITY_MODEL", "", ""},
    {HarnessId::kMistralVibe, "MistralVibe", "mistral-vibe", "vibe-acp", "vibe", "DRAV_MISTRAL_VIBE_PATH", "", "", ""},
    {HarnessId::kGrok, "Grok", "grok", "grok", "grok", "DRAV_GROK_PATH", "", "", ""},
    {HarnessId::kMuse, "Muse", "muse", "muse", "muse", "DRAV_MUSE_PATH", "DRAV_MUSE_MODEL", "", ""},
}};

// Whether each row of a table indexed by harness number is that harness's
// (`key` names the row's harness): a table built without a vendor's row,
// or with two rows out of order, fails to compile where it is asserted.
template <class Row, size_t kCount>
constexpr bool RowsInHarnessOrder(const std::array<Row, kCount>& rows, HarnessId Row::*key) {
  if (kCount != static_cast<size_t>(kHarnessCount)) return false;
  for (size_t i = 0; i < kCount; ++i) {
    if (static_cast<size_t>(rows[i].*key) != i) return false;
  }
  return true;
}
static_assert(RowsInHarnessOrder(kHarnessNameRows, &HarnessNameRow::id), "one name row a harness, in harness order");

// The row of a harness; std::out_of_range for a number outside the twelve.
inline const HarnessNameRow& HarnessRow(HarnessId id) {
  const int index = static_cast<int>(id);
  if (index < 0 || index >= kHarnessCount) {
    throw std::out_of_range("harness number out of range: " + std::to_string(index));
  }
  return kHarnessNameRows[static_cast<size_t>(index)];
}

struct HarnessNames {
  static std::string_view VendorId(HarnessId id) { return HarnessRow(id).vendor_id; }
  // The program the configuration starts unless overridden; usable where a
  // default member is initialised, so a setting takes its default from the
  // row instead of naming the program again.
  static constexpr std::string_view DefaultProgram(HarnessId id) {
    return kHarnessNameRows.at(static_cast<size_t>(id)).default_program;
  }
  // Exact match; none for an unknown vendor id.
  static std::optional<HarnessId> From(std::string_view vendor_id) {
    for (const HarnessNameRow& row : kHarnessNameRows) {
      if (row.vendor_id == vendor_id) return row.id;
    }
    return std::nullopt;
  }
  // The vendor id compared ignoring ASCII case, as launches and hooks name
  // their vendor; none for an unknown one.
  static std::optional<HarnessId> FromIgnoringCase(std::string_view vendor_id) {
    for (const HarnessNameRow& row : kHarnessNameRows) {
      if (EqualsIgnoreAsciiCase(row.vendor_id, vendor_id)) return row.id;
    }
    return std::nullopt;
  }
};

struct HarnessOverrides {
  static std::string_view PathEnvVar(HarnessId id) { return HarnessRow(id).path_env_var; }
  // None for the six vendors without a model override.
  static std::optional<std::string_view> ModelEnvVar(HarnessId id) {
    const std::string_view name = HarnessRow(id).model_env_var;
    if (name.empty()) return std::nullopt;
    return name;
  }
  // None for the vendors whose accounts the daemon does not choose.
  static std::optional<std::string_view> HomeEnvVar(HarnessId id) {
    const std::string_view name = HarnessRow(id).home_env_var;
    if (name.empty()) return std::nullopt;
    return name;
  }
};

// Which program's headless run titles a vendor's sessions; each program has
// its plan (TitleRunPlan), one a program in this order.
enum class TitleRunVendor { kClaude, kCodex, kPi };
inline constexpr size_t kTitleProgramCount = 3;

// The session ids a vendor resumes by its own id: none, only a GUID (given
// back in its lower-case hyphenated form), or any id but an encrypted
// "senc1" one (a GUID among them given back hyphenated).
enum class NativeResumeIdForm { kNone, kGuid, kAnyId };

// How a starting agent's own session transcript is found: in the projects
// folder of its working directory, as a rollout under its sessions folder
// (recorded once found; its app-server transport has a stream of its own
// instead), or by the vendor's own locator.
enum class SessionTranscriptFinding { kNone, kProjectTranscript, kSessionRollout, kOwnLocator };

struct HostedVendorTraits {
  HarnessId harness = HarnessId::kClaude;
  // Its session id is chosen before the program starts, so the transcript
  // is known before it is written.
  bool pins_session_id = false;
  // Its terminal draws start-up dialogs that the daemon reads off the
  // screen (and an unattended reviewer can be wedged on).
  bool reads_start_dialogs = false;
  // It compacts its conversation when "/compact" is typed at its terminal.
  bool compacts_on_command = false;
  // Its transcript carries the session's own title.
  bool titles_in_transcript = false;
  // What is typed into it through the daemon is logged, and its rows are
  // stamped from that log.
  bool logs_typed_input = false;
  // A recording of its main session warms the policy judge up.
  bool warms_judge = false;
  // Its spooled transcript batches wait behind the session's upload
  // barrier and quarantine.
  bool spool_barrier = false;
  // A permission prompt of its hooks may be answered "allow once", and
  // "allow always".
  bool answers_allow_once = false;
  bool answers_allow_always = false;
  TitleRunVendor title_runner = TitleRunVendor::kClaude;
  // Its reviewer reads the review MCP server from a configuration file the
  // daemon writes.
  bool review_mcp_config_file = false;
  // Its transcript lines name the files its tools read and change, the
  // evidence of which repositories the session works in.
  bool lines_name_touched_paths = false;
  // Its session-end hook hands the session's end over to the daemon.
  bool hands_session_end_over = false;
  NativeResumeIdForm native_resume_id = NativeResumeIdForm::kNone;
  // Its transcript is uploaded on the canonical route.
  bool canonical_route = false;
  // Its default model is the one its configuration file names, and the
  // daemon reports that model for its agents.
  bool configured_default_model = false;
  SessionTranscriptFinding session_finding = SessionTranscriptFinding::kNone;
  // The transcript found for a starting agent's session is handed to the
  // recorder.
  bool follows_found_transcript = false;
  // The recorder claims its agent's transcript at launch.
  bool claims_recording_at_launch = false;
  // Its agents' slash commands are probed in their checkout and forwarded.
  bool probes_commands = false;
  // Its review-flow reviewer is granted the MCP servers of its allowlist on
  // the permission bridge.
  bool review_flow_mcp_allowlist = false;
  // Its accounts' probes read usage limits besides the identity.
  bool reports_usage_limits = false;
  // An account's identity is its vendor account id where both sides have
  // one, else its e-mail (the organisation does not count).
  bool identity_by_vendor_account = false;
  // Its borrowed reviews run contained in a process sandbox of their own,
  // where the platform has one.
  bool sandboxes_borrowed_reviews = false;
  // The server acknowledges its raw transcript batches with the next line.
  bool server_acknowledges_batches = false;
  // Its transport (and with it its launcher policy and version) is chosen
  // at start-up.
  bool resolves_transport_at_start = false;
  // A launch of it runs under a sandbox, approval policy and approvals
  // reviewer of its own.
  bool takes_launch_posture = false;
  // Start-up warns when its program is not found.
  bool warns_when_missing = false;
  // The launch policy the server certifies its unattended launches against
  // (empty: none), and, where its transport is chosen at start-up, the one
  // of its app-server transport.
  std::string_view launcher_policy;
  std::string_view app_server_launcher_policy;

  // The row of `vendor`; for an unknown id, a row of no traits (whose
  // `harness` means nothing).
  static HostedVendorTraits Of(std::string_view vendor) { return OfHarness(HarnessNames::From(vendor)); }
  // The same, with `vendor` compared ignoring ASCII case.
  static HostedVendorTraits OfIgnoringCase(std::string_view vendor) {
    return OfHarness(HarnessNames::FromIgnoringCase(vendor));
  }
  // The row of a harness.
  static const HostedVendorTraits& Of(HarnessId id);

 private:
  static HostedVendorTraits OfHarness(std::optional<HarnessId> id);
};

// In harness order.
inline constexpr std::array<HostedVendorTraits, kHarnessCount> kHostedVendorTraits{{
    {.harness = HarnessId::kClaude,
     .pins_session_id = true,
     .reads_start_dialogs = true,
     .compacts_on_command = true,
     .titles_in_transcript = true,
     .logs_typed_input = true,
     .warms_judge = true,
     .answers_allow_once = true,
     .answers_allow_always = true,
     .review_mcp_config_file = true,
     .lines_name_touched_paths = true,
     .native_resume_id = NativeResumeIdForm::kGuid,
     .canonical_route = true,
     .session_finding = SessionTranscriptFinding::kProjectTranscript,
     .follows_found_transcript = true,
     .claims_recording_at_launch = true,
     .probes_commands = true,
     .launcher_policy = "claude-unattended-v1"},
    {.harness = HarnessId::kCodex,
     .compacts_on_command = true,
     .answers_allow_once = true,
     .title_runner = TitleRunVendor::kCodex,
     .hands_session_end_over = true,
     .native_resume_id = NativeResumeIdForm::kGuid,
     .configured_default_model = true,
     .session_finding = SessionTranscriptFinding::kSessionRollout,
     .review_flow_mcp_allowlist = true,
     .reports_usage_limits = true,
     .identity_by_vendor_account = true,
     .resolves_transport_at_start = true,
     .takes_launch_posture = true,
     .launcher_policy = "codex-unattended-v1",
     .app_server_launcher_policy = "codex-appserver-unattended-v2"},
    {.harness = HarnessId::kCursor,
     .spool_barrier = true,
     .native_resume_id = NativeResumeIdForm::kAnyId,
     .server_acknowledges_batches = true,
     .warns_when_missing = true,
     .launcher_policy = "cursor-unattended-v4"},
    {.harness = HarnessId::kCopilot,
     .native_resume_id = NativeResumeIdForm::kAnyId,
     .sandboxes_borrowed_reviews = true,
     .launcher_policy = "copilot-unattended-v1"},
    {.harness = HarnessId::kGemini, .launcher_policy = "gemini-unattended-v1"},
    {.harness = HarnessId::kKiro, .launcher_policy = "kiro-unattended-v1"},
    {.harness = HarnessId::kPi, .title_runner = TitleRunVendor::kPi, .launcher_policy = "pi-unattended-v1"},
    {.harness = HarnessId::kOpenCode,
     .native_resume_id = NativeResumeIdForm::kAnyId,
     .canonical_route = true,
     .launcher_policy = "opencode-unattended-v1"},
    {.harness = HarnessId::kAntigravity, .launcher_policy = "antigravity-unattended-v1"},
    {.harness = HarnessId::kMistralVibe},
    {.harness = HarnessId::kGrok, .launcher_policy = "grok-unattended-v1"},
    {.harness = HarnessId::kMuse,
     .hands_session_end_over = true,
     .session_finding = SessionTranscriptFinding::kOwnLocator,
     .launcher_policy = "muse-unattended-v1"},
}};

inline const HostedVendorTraits& HostedVendorTraits::Of(HarnessId id) {
  static_assert(RowsInHarnessOrder(kHostedVendorTraits, &HostedVendorTraits::harness),
                "one row of traits a harness, in harness order");
  return kHostedVendorTraits.at(static_cast<size_t>(id));
}

inline HostedVendorTraits HostedVendorTraits::OfHarness(std::optional<HarnessId> id) {
  if (!id) return HostedVendorTraits{};
  return Of(*id);
}

}  // namespace drav
