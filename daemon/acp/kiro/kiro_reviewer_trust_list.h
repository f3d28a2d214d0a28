#pragma once

// What an unattended Kiro reviewer may call without asking: Kiro's built-in
// read tools ("fs_read", "thinking") and the unattended-safe tools of the
// review-flow servers the daemon injects, each as "@<server>/<tool>". The
// same entries are the reviewer's --trust-tools argument and the tools its
// permission requests are admitted for, so the two cannot drift apart. A
// server the unattended-safe table does not know fails the launch before
// kiro-cli starts.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "daemon/acp/acp_permission_presets.h"
#include "daemon/acp/launch_identity.h"

namespace drav {

class KiroReviewerTrustList {
 public:
  // Kiro's own tools a reviewer may call, in this order.
  static constexpr std::array<std::string_view, 2> kBuiltInTools = {"fs_read", "thinking"};

  // "--trust-tools" and Build(servers, identity).
  static Result<std::vector<std::string>> BuildArgv(const std::vector<AcpMcpServerSpec>& servers,
                                                    const LaunchIdentity& identity);
  // The built-in tools, then the namespaced entries, joined with ",".
  static Result<std::string> Build(const std::vector<AcpMcpServerSpec>& servers, const LaunchIdentity& identity);
  // "@<server>/<tool>" for each tool of each server, in order.
  static Result<std::vector<std::string>> NamespacedEntries(const std::vector<AcpMcpServerSpec>& servers,
                                                            const LaunchIdentity& identity);
  // The tools of one injected server, sorted ordinally: the result channel's
  // unattended-safe tools, or those of the first review-flow server whose
  // wire name in this launch is the server's name.
  static Result<std::vector<std::string>> ToolsFor(const AcpMcpServerSpec& server, const LaunchIdentity& identity);
  // The tools an unattended reviewer's permission requests are admitted
  // for: the built-in ones and those of the injected servers
  // (UnattendedToolAdmission).
  static Result<ToolKindSet> AdmittedFor(const std::vector<AcpMcpServerSpec>& injected, const LaunchIdentity& identity);
};

}  // namespace drav
