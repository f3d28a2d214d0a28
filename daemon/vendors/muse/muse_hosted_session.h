#pragma once

// The session a Muse host runs, the hook events the daemon relays for it,
// and how the orchestrator finds a Muse agent's session log.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

class MusePaths;

struct MuseSessionDescriptor {
  // Hyphenated.
  std::string session_id;
  std::string log_path;
  std::optional<std::string> model_id;
  // The host's answer, else the agent's working directory.
  std::string workspace_root;
  bool operator==(const MuseSessionDescriptor&) const = default;
};

struct MuseHookPayloads {
  // {"hook_event_name":"SessionStart","source":"startup","session_id",
  // "cwd","transcript_path","model","permission_mode":"default",
  // "model_provider":"meta"}, compact.
  static std::string SessionStart(const MuseSessionDescriptor& session, std::string_view cwd);
  // {"hook_event_name":"SessionEnd","reason":"other","session_id","cwd",
  // "transcript_path"}, compact.
  static std::string SessionEnd(const MuseSessionDescriptor& session, std::string_view cwd);
};

struct MuseSessionLocation {
  // 32 hexadecimal digits.
  std::string session_id;
  std::string log_path;
  bool operator==(const MuseSessionLocation&) const = default;
};

struct MuseHostedSessionLocator {
  // The runtime's own session when its log exists; else the first listed
  // marker of `agent_id` whose session log is found for `today`; else none.
  static std::optional<MuseSessionLocation> TryLocate(std::string_view home, const MusePaths& paths,
                                                      std::string_view agent_id, std::chrono::year_month_day today,
                                                      const std::optional<MuseSessionDescriptor>& session);
};

}  // namespace drav
