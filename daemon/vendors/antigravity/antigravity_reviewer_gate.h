#pragma once

// The gate of unattended Antigravity reviewers: the words of its refusals,
// decided through the plain consent-and-minimum table.

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

inline constexpr UnflooredReviewerTexts kAntigravityReviewerTexts{
    "antigravity",
    "agy",
    "",
    "antigravity_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled unattended Antigravity reviews. "
    "Unset DRAV_ANTIGRAVITY_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
    "default, which is enabled \xE2\x80\x94 or set it to 1. A review runs under this daemon user's authority either "
    "way, as it does for the never-gated Claude, Codex, Cursor and Copilot reviewers.",
    "antigravity_reviewer_version_unresolved: the version of ",
    " could not be determined, so it cannot be compared against this daemon's recorded minimum. Check that the "
    "Antigravity CLI is installed (the `agy` binary \xE2\x80\x94 the IDE alone is not enough), that `agy --version` "
    "succeeds, and set ",
    " if it lives elsewhere. A build we cannot identify is refused rather than assumed compatible.",
    "antigravity_reviewer_version_no_minimum: this daemon has no recorded minimum agy version, so there is nothing "
    "to check the installed build against. A daemon records one at startup whenever the Antigravity CLI resolves, so "
    "the usual cause is a daemon that started before `agy` was installed \xE2\x80\x94 restart it, or record the "
    "installed build now with `drav daemon reviewer affirm --vendor antigravity`.",
    ". Containment here depends on the build honouring HOME and reading no other global config source \xE2\x80\x94 "
    "for a hosted agent as much as for a reviewer \xE2\x80\x94 so an OLDER build than the one recorded is refused. "
    "Upgrade the Antigravity CLI, or deliberately lower the minimum to the installed build with `drav daemon "
    "reviewer affirm --vendor antigravity`.",
    "antigravity`."};

using AntigravityReviewerDecision = PlainReviewerDecision;
using AntigravityReviewerCapability = PlainConsentReviewerGate<kAntigravityReviewerTexts>;

}  // namespace drav
