/*
 * Binds Grok's refusal wording to the shared consent-and-minimum gate by passing one constant as
 * its template argument, so this header carries text and no decision logic.
 */
#pragma once

// The gate of unattended Grok reviewers: the words of its refusals,
// decided through the plain consent-and-minimum table.

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

// Fields are filled by position: keep the order, and keep the empty strings, since removing one
// would move the later texts into the wrong fields. The version text opens with a full stop
// because it is appended to a sentence, so it must not start like a message of its own.
inline constexpr UnflooredReviewerTexts kGrokReviewerTexts{
    "grok",
    "grok",
    "",
    "grok_unattended_reviewer_disabled: this daemon has explicitly disabled Grok as an unattended review-flow "
    "reviewer. Unset DRAV_GROK_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
    "default, which is enabled, or set it to 1.",
    "grok_reviewer_version_unresolved: the installed grok version could not be determined, so it cannot be compared "
    "against this daemon's recorded minimum.",
    "",
    "",
    "grok_reviewer_version_no_minimum: this daemon has no recorded minimum grok version. A daemon records one at "
    "startup, so check that `grok --version` succeeds for the daemon user and restart, or run `drav daemon reviewer "
    "affirm --vendor grok`.",
    ". The reviewer depends on the build asking before an edit or command, so an older build is refused. Upgrade "
    "grok, or lower the minimum with `drav daemon reviewer affirm --vendor grok`.",
    ""};

using GrokReviewerDecision = PlainReviewerDecision;
using GrokReviewerCapability = PlainConsentReviewerGate<kGrokReviewerTexts>;

}  // namespace drav
