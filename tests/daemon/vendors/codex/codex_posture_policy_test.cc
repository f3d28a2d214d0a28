/*
 * Tests which launches may choose their own Codex posture, what sandbox, approval and reviewer
 * apply with and without one, and which runtime transport names the daemon accepts.
 * RejectionReason looks at the launch command and returns a refusal text or nothing, while Resolve
 * and Reviewer derive values from the place of work, the review flags and the optional posture.
 * Refusals are compared as whole strings, so a change of wording or of a code prefix in the policy
 * must be repeated here.
 */
#include "daemon/vendors/codex/codex_posture_policy.h"

#include <gtest/gtest.h>

#include "daemon/config/codex_transport_decision.h"

namespace drav {
namespace {

// Missing parts stay nullopt and nothing is checked here, so the tables can build postures that
// the policy must refuse.
CodexLaunchPosture Posture(std::optional<std::string> sandbox, std::optional<std::string> approval,
                           std::optional<std::string> reviewer = std::nullopt) {
  return CodexLaunchPosture{std::move(sandbox), std::move(approval), std::move(reviewer)};
}

LaunchAgentCommand Command(std::optional<std::string> vendor, LaunchKind kind, bool borrowed,
                           std::optional<CodexLaunchPosture> posture) {
  LaunchAgentCommand command;
  command.vendor = std::move(vendor);
  command.kind = kind;
  command.borrowed = borrowed;
  command.codex_posture = std::move(posture);
  return command;
}

TEST(CodexPosturePolicyTest, RejectionReasonChecksKindAndShapeBeforeContent) {
  const CodexLaunchPosture valid = Posture("workspace-write", "on-request");
  // Bad in both fields, so a case that uses it and still gets codex_posture_not_overridable proves
  // that the launch was judged before the values.
  const CodexLaunchPosture invalid = Posture("nope", "nope");
  struct Case {
    std::string name;
    LaunchAgentCommand command;
    std::optional<std::string> refusal;
  };
  // A command without a posture is not refused, even as a borrowed review for another vendor. The
  // vendor is matched without regard to case, but sandbox names are not: Codex passes, Read-Only
  // fails. A blank approval counts as missing. The value on-failure gets a message of its own
  // instead of the one for unknown values. A kind of 7 is refused by number rather than treated as
  // interactive. The reviewer auto_review is refused with never, since no request would be raised
  // for it to review.
  const Case cases[] = {
      {"no posture", Command("claude", LaunchKind::kReview, true, std::nullopt), std::nullopt},
      {"vendor in other case", Command("Codex", LaunchKind::kDefault, false, valid), std::nullopt},
      {"wrong vendor", Command("claude", LaunchKind::kDefault, false, valid),
       "codex_posture_wrong_vendor: a Codex launch posture was supplied for vendor 'claude' — the posture block "
       "applies only to Codex launches."},
      {"absent vendor", Command(std::nullopt, LaunchKind::kDefault, false, valid),
       "codex_posture_wrong_vendor: a Codex launch posture was supplied for vendor '' — the posture block applies "
       "only to Codex launches."},
      {"review before content", Command("codex", LaunchKind::kReview, false, invalid),
       "codex_posture_not_overridable: PR-review launches use a fixed posture; selection applies only to interactive "
       "launches."},
      {"review flow", Command("codex", LaunchKind::kReviewFlow, false, valid),
       "codex_posture_not_overridable: review-flow reviewers run unattended, so their approval policy is "
       "daemon-derived and cannot be overridden."},
      {"unknown kind", Command("codex", static_cast<LaunchKind>(7), false, valid),
       "codex_posture_not_overridable: launch kind '7' is not an interactive launch; posture selection applies only "
       "to interactive launches."},
      {"borrowed", Command("codex", LaunchKind::kDefault, true, invalid),
       "codex_posture_not_overridable: a borrowed launch runs in the requester's real checkout and is always "
       "read-only, so its posture is daemon-derived and cannot be overridden."},
      {"blank approval", Command("codex", LaunchKind::kDefault, false, Posture("read-only", " ")),
       "codex_posture_invalid: a posture block must carry both a sandbox and an approval policy."},
      {"missing sandbox", Command("codex", LaunchKind::kDefault, false, Posture(std::nullopt, "never")),
       "codex_posture_invalid: a posture block must carry both a sandbox and an approval policy."},
      {"sandbox in other case", Command("codex", LaunchKind::kDefault, false, Posture("Read-Only", "never")),
       "codex_posture_invalid: unknown sandbox 'Read-Only'. Valid values: read-only, workspace-write, "
       "danger-full-access."},
      {"on-failure", Command("codex", LaunchKind::kDefault, false, Posture("read-only", "on-failure")),
       "codex_posture_invalid: approval policy 'on-failure' is deprecated upstream and not supported."},
      {"unknown approval", Command("codex", LaunchKind::kDefault, false, Posture("read-only", "sometimes")),
       "codex_posture_invalid: unknown approval policy 'sometimes'. Valid values: untrusted, on-request, never."},
      {"unknown reviewer", Command("codex", LaunchKind::kDefault, false, Posture("read-only", "never", "robot")),
       "codex_posture_invalid: unknown approvals reviewer 'robot'. Valid values: user, auto_review."},
      {"auto review with untrusted",
       Command("codex", LaunchKind::kDefault, false, Posture("read-only", "untrusted", "auto_review")), std::nullopt},
      {"auto review with never",
       Command("codex", LaunchKind::kDefault, false, Posture("danger-full-access", "never", "auto_review")),
       "codex_posture_invalid: approvals reviewer 'auto_review' needs an approval policy that raises requests; "
       "'never' raises none."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexPosturePolicy::RejectionReason(c.command), c.refusal) << c.name;
  }
}

TEST(CodexPosturePolicyTest, ResolveAndReviewerFollowWorkAndPosture) {
  struct Case {
    std::string name;
    WorkLocation work;
    bool review;
    bool review_flow;
    std::optional<CodexLaunchPosture> posture;
    CodexPosture resolved;
    std::optional<std::string> reviewer;
  };
  // A given posture wins over the place of work: the first case keeps danger-full-access in a
  // borrowed directory. Without one, borrowed work is read-only and other work is workspace-write;
  // approval is on-request except for a borrowed review flow, which gets never. The reviewer is
  // auto_review for reviews in an owned worktree, while the borrowed review flow has none, as its
  // policy raises no requests.
  const Case cases[] = {
      {"posture kept", WorkLocation::kBorrowedCwd, false, false, Posture("danger-full-access", "never", "user"),
       {"danger-full-access", "never"}, "user"},
      {"own checkout", WorkLocation::kOwnedWorktree, false, false, std::nullopt, {"workspace-write", "on-request"},
       std::nullopt},
      {"in place", WorkLocation::kInPlace, false, false, std::nullopt, {"workspace-write", "on-request"}, std::nullopt},
      {"borrowed", WorkLocation::kBorrowedCwd, false, false, std::nullopt, {"read-only", "on-request"}, std::nullopt},
      {"borrowed review flow", WorkLocation::kBorrowedCwd, false, true, std::nullopt, {"read-only", "never"},
       std::nullopt},
      {"owned review flow", WorkLocation::kOwnedWorktree, false, true, std::nullopt, {"workspace-write", "on-request"},
       "auto_review"},
      {"owned PR review", WorkLocation::kOwnedWorktree, true, false, std::nullopt, {"workspace-write", "on-request"},
       "auto_review"},
      {"posture with unknown reviewer", WorkLocation::kOwnedWorktree, true, false,
       Posture("read-only", "never", "robot"), {"read-only", "never"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Resolve takes review_flow but not review, so a PR review shows only in the reviewer. An
    // unknown reviewer in a posture gives nullopt, not the auto_review that the same launch has
    // without a posture.
    EXPECT_EQ(CodexPosturePolicy::Resolve(c.work, c.review_flow, c.posture), c.resolved) << c.name;
    EXPECT_EQ(CodexPosturePolicy::Reviewer(c.work, c.review, c.review_flow, c.posture), c.reviewer) << c.name;
  }
}

TEST(CodexTransportDecisionTest, ExpectedTransportRejectionRefusesUnknownCodexTransports) {
  struct Case {
    std::string vendor;
    std::optional<std::string> expected;
    bool refused;
  };
  // Vendor and transport are both compared exactly: App-Server is refused for codex, while Codex
  // with a capital is not taken as codex here, so its ssh passes. Having no expected transport is
  // no ground for refusal.
  const Case cases[] = {
      {"codex", std::nullopt, false},   {"codex", "app-server", false}, {"codex", "pty", false},
      {"codex", "App-Server", true},    {"codex", "ssh", true},         {"claude", "ssh", false},
      {"Codex", "ssh", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal =
        CodexTransportDecision::ExpectedTransportRejection(c.vendor, c.expected);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.vendor << " " << c.expected.value_or("(none)");
    if (refusal) {
      // The refusal quotes the expected value in the spelling it came with.
      EXPECT_EQ(*refusal, "codex_transport_unrecognised: the server expects runtime transport '" + *c.expected +
                              "', which this daemon does not know");
    }
  }
}

}  // namespace
}  // namespace drav
