#pragma once

// The first prompt of a hand-off successor: it continues an ended session,
// gets what the server recorded of that session as inert data, learns how
// to push its work and, when the session's commits are not all at the
// start, to rebuild what is missing. Pure text: every value from the server
// or the source session passes through NextWorkUntrustedText::Render, and
// only a plain branch name is ever put inside a command.

#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/handoff_records.h"
#include "core/control/handoff_messages.h"

namespace drav {

struct HandoffPrompt {
  static std::string Build(const HandoffSourceContext& source, const HandoffLaunchStart& launch_start,
                           const HandoffStart& start, const HandoffWork& work,
                           const std::optional<std::string>& prompt);
  // The lines inside the data markers.
  static std::string Block(const HandoffSourceContext& source, const HandoffLaunchStart& launch_start,
                           const HandoffStart& start, const HandoffWork& work);
  static std::string Shape(const HandoffStart& start);
  static std::string Push(const HandoffStart& start, const HandoffLaunchStart& launch_start);
  static std::string Completeness(HandoffCompleteness completeness);
  // 1 to 200 of [A-Za-z0-9._/-], no leading "-", no "..".
  static bool IsPlainBranch(const std::optional<std::string>& branch);
  // Appends "\n- label: value" when the rendered value is not empty.
  static void Line(std::string& builder, std::string_view label, std::optional<std::string_view> value,
                   int maximum);
};

}  // namespace drav
