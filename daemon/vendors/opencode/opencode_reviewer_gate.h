#pragma once

// The gate of unattended OpenCode reviewers: the words of its refusals. The
// platform is tested before consent.

#include "daemon/vendors/probing/reviewer_gate_frames.h"

namespace drav {

inline constexpr UnflooredReviewerTexts kOpenCodeReviewerTexts{
    "opencode",
    "opencode",
    "opencode_reviewer_unsupported_platform: the OpenCode unattended reviewer is POSIX-only. Its containment is an "
    "EMPTY per-launch config directory, which cannot be created owner-only on this platform \xE2\x80\x94 another "
    "local user could seed MCP servers into it.",
    "opencode_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled OpenCode as an unattended "
    "review-flow reviewer. Unset DRAV_OPENCODE_UNATTENDED_REVIEWER in the daemon's environment (not on the server) "
    "to restore the default, which is enabled \xE2\x80\x94 or set it to 1. For context, this is the most contained "
    "reviewer available: no shell, no write, no network \xE2\x80\x94 only read/grep/glob/list plus its own result "
    "channel.",
    "opencode_reviewer_version_unresolved: the installed opencode version could not be determined, so it cannot be "
    "compared against this daemon's recorded minimum. A build we cannot identify is refused rather than assumed "
    "compatible.",
    "",
    "",
    "opencode_reviewer_version_no_minimum: this daemon has no recorded minimum opencode version, so there is nothing "
    "to check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
    "the version probe failed then \xE2\x80\x94 check that `opencode --version` succeeds for the daemon user, and "
    "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor opencode`.",
    ". The reviewer's containment depends on the build honouring OPENCODE_CONFIG_DIR, "
    "OPENCODE_DISABLE_PROJECT_CONFIG and OPENCODE_PERMISSION \xE2\x80\x94 and applying that permission table to "
    "flattened MCP tool names \xE2\x80\x94 so an OLDER build than the one recorded is refused. Upgrade opencode, or "
    "deliberately lower the minimum to the installed build with `drav daemon reviewer affirm --vendor opencode`.",
    "opencode`."};

using OpenCodeReviewerDecision = PlatformFirstReviewerDecision;
using OpenCodeReviewerCapability = PlatformFirstReviewerGate<kOpenCodeReviewerTexts>;

}  // namespace drav
