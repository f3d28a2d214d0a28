/*
 * Pins the texts that AcpRuntimeNotes builds for failures, session notices and login hints, so
 * that a changed dash, quote or unit fails a test. Each test calls functions on the class itself
 * with literal arguments and checks what comes back; no object or state is shared, so the tests
 * can run in any order. Most texts are compared whole, while the long first-output reasons and one
 * login hint are checked only by how they begin.
 */
#include "daemon/acp/runtime/acp_runtime_notes.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

TEST(AcpRuntimeNotesTest, PromptErrorsAreCutAtFiveHundredCharacters) {
  // The limit covers the error detail alone, not the sentence before it. 500 characters come back
  // whole; with the 501st, the X is dropped and an ellipsis is added after the 500 that stay.
  const std::string exact(500, 'e');
  EXPECT_EQ(AcpRuntimeNotes::PromptError("cursor", exact), "cursor could not finish the turn: " + exact);
  EXPECT_EQ(AcpRuntimeNotes::PromptError("cursor", exact + "X"), "cursor could not finish the turn: " + exact + "…");
  // A character outside the basic plane counts two and is never split.
  const std::string wide = std::string(499, 'e') + "😀";
  // 499 letters plus an emoji counting two make 501, one over the limit. Cutting at exactly 500
  // would leave half of the emoji, so the cut falls before it and 499 letters remain.
  EXPECT_EQ(AcpRuntimeNotes::PromptError("kiro", wide), "kiro could not finish the turn: " + std::string(499, 'e') + "…");
}

TEST(AcpRuntimeNotesTest, NoteAndFailureTextsAreExact) {
  EXPECT_EQ(AcpRuntimeNotes::ModelFallback("gemini", "pro-9"),
            "gemini could not apply the model 'pro-9'; this session is running gemini's default model instead.");
  EXPECT_EQ(AcpRuntimeNotes::PolicyDegraded("rules file unreadable"), "approval policy degraded: rules file unreadable");
  // The flag only appends: the text for true is this same sentence followed by the warning about
  // the last message.
  EXPECT_EQ(AcpRuntimeNotes::Restarted(false), "Agent process restarted; the session was resumed.");
  EXPECT_EQ(AcpRuntimeNotes::Restarted(true),
            "Agent process restarted; the session was resumed. Your last message may not have been processed — "
            "resend it if the agent doesn't continue.");
  EXPECT_EQ(AcpRuntimeNotes::SilentTurn("copilot", 3),
            "No output from copilot for 3 minutes. The agent is still running — vendors go quiet like this while "
            "retrying a rate-limited or unauthenticated model call. The daemon log carries whatever the child "
            "reported.");
  // The text opens with a fixed code and the stage name, then repeats the stage in the sentence.
  // The duration is written as plain seconds, so 90 seconds reads 90s and not as minutes.
  EXPECT_EQ(AcpRuntimeNotes::StageTimeout("initialized", std::chrono::seconds(90)),
            "acp_launch_stage_timeout:initialized: the ACP handshake did not reach 'initialized' within 90s. "
            "Termination of the child process was requested (best-effort — a failure to terminate is logged, so the "
            "process may still be running).");
  // The number passed in is the version the agent negotiated; the supported version 1 comes from
  // the function itself, so raising it changes this text and the malformed-response one below.
  EXPECT_EQ(AcpRuntimeNotes::ProtocolMismatch("cursor-agent", 2),
            "cursor-agent negotiated ACP protocol version 2; this build supports version 1 — update drav or "
            "cursor-agent.");
  EXPECT_EQ(AcpRuntimeNotes::ProtocolMalformed("kiro-cli"),
            "kiro-cli's initialize response was malformed or omitted protocolVersion; this build supports ACP "
            "protocol version 1 — update drav or kiro-cli.");
  // The hint lands inside the sentence and the function adds the full stop, so a hint that ended
  // in its own would show two.
  EXPECT_EQ(AcpRuntimeNotes::HandshakeFailed("initialize/session-new", "boom", "hint"),
            "ACP handshake (initialize/session-new) failed: boom — if this is an auth/subscription issue, hint.");
  EXPECT_EQ(AcpRuntimeNotes::NoLoadSession("grok", "s-9"),
            "grok does not advertise loadSession, so session s-9 cannot be reopened.");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with these words. If no reason came back, value_or turns it into an empty text,
  // and the check fails instead of reading an empty optional.
  EXPECT_EQ(AcpRuntimeNotes::FirstOutputTimeout("kiro", std::chrono::seconds(300)).value_or("").rfind(
                "kiro_reviewer_first_output_timeout: the reviewer produced no output within 300s of its first prompt. "
                "A kiro-cli whose credential has expired",
                0),
            0u);
  EXPECT_EQ(AcpRuntimeNotes::FirstOutputTimeout("opencode", std::chrono::seconds(300))
                .value_or("")
                .rfind("opencode_reviewer_first_output_timeout: the reviewer produced no output within 300s", 0),
            0u);
}

// A vendor's reviewer is reaped for silence only with its own reason: a
// vendor whose reviewer has no bound has none, and never another's.
TEST(AcpRuntimeNotesTest, OnlyAVendorWithAReviewerBoundHasAFirstOutputReason) {
  struct Case {
    std::string_view vendor;
    bool bounded;
  };
  const Case cases[] = {
      {"cursor", false}, {"copilot", false}, {"kiro", true},         {"gemini", false}, {"opencode", true},
      {"grok", false},   {"mistral-vibe", false}, {"claude", false}, {"no-such-vendor", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor));
    const std::optional<std::string> reason = AcpRuntimeNotes::FirstOutputTimeout(c.vendor, std::chrono::seconds(5));
    // A mismatch here ends the whole test, so vendors later in the table go unchecked until it is
    // resolved; the trace names the vendor that failed.
    ASSERT_EQ(reason.has_value(), c.bounded);
    // The expected prefix is built from the vendor's own id, so a reason borrowed from another
    // vendor fails even though one is present.
    if (reason) EXPECT_EQ(reason->rfind(std::string(c.vendor) + "_reviewer_first_output_timeout: ", 0), 0u);
  }
}

TEST(AcpRuntimeNotesTest, SystemNotesCarryOnlyKindTextAndTime) {
  AcpEventEnvelope note = AcpRuntimeNotes::SystemNote("hello", "T");
  AcpEventEnvelope expected;
  expected.contract_version = 1;
  expected.kind = "system_note";
  expected.text = "hello";
  expected.timestamp_iso = "T";
  // The whole envelope is compared, so a field beyond these four that SystemNote set to something
  // other than its default would fail here.
  EXPECT_EQ(note, expected);
}

TEST(AcpRuntimeNotesTest, DiagnosticsNameTheProgramAndTheHintPerVendor) {
  // Each row holds the vendor id, the program name and the hint. The first two can differ, as with
  // kiro and kiro-cli, so code that used the id as the program name would fail.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"cursor", "cursor-agent", "run `cursor-agent login` and verify a Team-tier subscription"},
      {"copilot", "copilot", "run `copilot login` and verify GitHub Copilot access for your enterprise"},
      {"kiro", "kiro-cli", "verify Kiro CLI is signed in and your subscription/entitlement is active"},
      {"mistral-vibe", "vibe-acp", "run `vibe-acp --setup` to store a Mistral API key"},
      {"grok", "grok", "authenticate `grok` and verify your subscription/entitlement"},
      // A vendor not driven over ACP is named by its id, whatever its program.
      {"antigravity", "antigravity", "authenticate `antigravity` and verify your subscription/entitlement"},
  };
  for (const auto& [vendor, binary, hint] : cases) {
    EXPECT_EQ(AcpRuntimeNotes::DiagnosticBinary(vendor), binary);
    EXPECT_EQ(AcpRuntimeNotes::DiagnosticAuthHint(vendor), hint);
  }
  EXPECT_EQ(AcpRuntimeNotes::DiagnosticAuthHint("gemini").rfind("this may be an authentication", 0), 0u);
}

}  // namespace
}  // namespace drav
