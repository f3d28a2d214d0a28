/*
 * Gives the platform-first gate its Kiro wording by passing one constant as the template argument.
 * The order of the tests comes from that template and not from the order of the strings here, and
 * the decision type is the one that belongs to the same gate.
 */
#pragma once

// The gate of unattended Kiro reviewers: the words of its refusals. The
// platform is tested before consent.

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

// Filled by position. The first two strings differ here: the vendor is "kiro", as in `--vendor
// kiro`, while the program is "kiro-cli", as in `kiro-cli --version`; swapping them would compile
// and misname both. The messages spell out the commands and DRAV_KIRO_UNATTENDED_REVIEWER as plain
// text, so renaming one of those elsewhere means editing it here too. The last two texts are
// fragments that continue other text, hence the leading full stop and the lone closing backquote.
inline constexpr UnflooredReviewerTexts kKiroReviewerTexts{
    "kiro",
    "kiro-cli",
    "kiro_reviewer_unsupported_platform: the Kiro unattended reviewer is POSIX-only. Its isolated home holds the "
    "reviewer's own transcript, and so the review context, and cannot be created owner-only on this platform.",
    "kiro_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled Kiro as an unattended review-flow "
    "reviewer. Unset DRAV_KIRO_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
    "default, which is enabled \xE2\x80\x94 or set it to 1. Note what the switch does and does not buy: a reviewer "
    "runs under this daemon user's authority either way, and Claude, Codex, Cursor and Copilot are never gated, so "
    "disabling Kiro alone does not stop a requester who can simply ask for one of those.",
    "kiro_reviewer_version_unresolved: the installed kiro-cli version could not be determined, so it cannot be "
    "compared against this daemon's recorded minimum. A build we cannot identify is refused rather than assumed "
    "compatible.",
    "",
    "",
    "kiro_reviewer_version_no_minimum: this daemon has no recorded minimum kiro-cli version, so there is nothing to "
    "check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
    "the version probe failed then \xE2\x80\x94 check that `kiro-cli --version` succeeds for the daemon user, and "
    "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor kiro`.",
    ". The reviewer's containment depends on the build honouring KIRO_HOME and reading no other global config "
    "source, so an OLDER build than the one recorded is refused. Upgrade kiro-cli, or deliberately lower the minimum "
    "to the installed build with `drav daemon reviewer affirm --vendor kiro`.",
    "kiro`."};

using KiroReviewerDecision = PlatformFirstReviewerDecision;
using KiroReviewerCapability = PlatformFirstReviewerGate<kKiroReviewerTexts>;

}  // namespace drav
