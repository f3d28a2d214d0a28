/*
 * Supplies the refusal wording for Gemini as one constant and passes it as the template argument
 * of the shared gate. The decision itself is taken in that template, so a change here alters what
 * a person reads, not when a reviewer is refused.
 */
#pragma once

// The gate of unattended Gemini reviewers: the words of its refusals,
// decided through the plain consent-and-minimum table.

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

// The strings fill the fields by position, so their order must follow UnflooredReviewerTexts.
// Neighbouring literals without a comma merge into one, so a lost comma joins two texts and shifts
// those after it. The text starting with a full stop continues a sentence begun elsewhere. The
// bytes \xE2\x80\x94 are a UTF-8 em dash; the space behind them ends the escape, while a hex digit
// there would be read into it.
inline constexpr UnflooredReviewerTexts kGeminiReviewerTexts{
    "gemini",
    "gemini",
    "",
    "gemini_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled Gemini as an unattended review-flow "
    "reviewer. Unset DRAV_GEMINI_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
    "default, which is enabled \xE2\x80\x94 or set it to 1. Worth knowing before you re-enable: a Gemini review "
    "grants prompt-injected repository content code execution with this daemon user's authority. That is a real "
    "risk, but it is the same posture as the never-gated Claude, Codex, Cursor and Copilot reviewers, so this switch "
    "narrows nothing a requester cannot route around.",
    "gemini_reviewer_version_unresolved: the installed gemini version could not be determined, so it cannot be "
    "compared against this daemon's recorded minimum. The reviewer's only containment is that build's MCP "
    "allowlist, so an unverifiable build is refused.",
    "",
    "",
    "gemini_reviewer_version_no_minimum: this daemon has no recorded minimum gemini version, so there is nothing to "
    "check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
    "the version probe failed then \xE2\x80\x94 check that `gemini --version` succeeds for the daemon user, and "
    "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor gemini`.",
    ". The reviewer's containment rests on the build's MCP-allowlist semantics \xE2\x80\x94 an exclusive exact-match "
    "gate the reviewed repository cannot widen \xE2\x80\x94 so an OLDER build than the one recorded is refused. "
    "Upgrade gemini, or deliberately lower the minimum to the installed build with `drav daemon reviewer affirm "
    "--vendor gemini`.",
    "gemini`."};

using GeminiReviewerDecision = PlainReviewerDecision;
using GeminiReviewerCapability = PlainConsentReviewerGate<kGeminiReviewerTexts>;

}  // namespace drav
