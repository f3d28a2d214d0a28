#pragma once

// The identities of an attached terminal session: its agent id, derived
// from the session alone so that a session always attaches under the same
// id, and the process id inside the plug-in's process key.

#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

struct ModAgentIds {
  // The vendor of every attached session: Claude Code's, whose plug-in
  // attaches it.
  static std::string_view VendorId() { return HarnessNames::VendorId(HarnessId::kClaude); }
  // "mod-" and the first 16 lower-case hex digits of the SHA-256 of the
  // canonical session id's UTF-8 bytes.
  static std::string AgentIdFor(std::string_view canonical_session_id);
  // Exactly "mod-" and 16 characters of "0123456789abcdef".
  static bool IsAgentId(std::string_view text);
  // The agent id of a session id as the plug-in sent it; none when it does
  // not read as a session id.
  static std::optional<std::string> AgentIdOfSession(std::string_view session_id);
  // The decimal process id before the first ":" of a process key (at index
  // 1 or later, fitting 32 bits); 0 otherwise.
  static int PidOf(std::string_view process_key);
};

}  // namespace drav
