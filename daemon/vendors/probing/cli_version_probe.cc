#include "daemon/vendors/probing/cli_version_probe.h"

#include <thread>

#include "core/base/ascii_text.h"
#include "daemon/vendors/probing/version_command.h"

namespace drav {

std::optional<std::string> ProbeCliVersion(const std::string& program, int attempts, std::chrono::milliseconds limit) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (auto version = ProbeCliVersionOnce(program, limit)) return version;
    if (attempt < attempts) std::this_thread::sleep_for(kProbeBackoffStep * attempt);
  }
  return std::nullopt;
}

std::optional<std::string> ProbeCliVersionForLaunch(const std::string& program) {
  return ProbeCliVersion(program, 1, kLaunchProbeLimit);
}

std::optional<std::string> ProbeCliVersionOnce(const std::string& program, std::chrono::milliseconds limit) {
  try {
    std::optional<VersionCommand> command = VersionCommand::Start(program, kProbeOutputChars);
    if (!command) return std::nullopt;
    const bool exited = command->WaitForExit(limit);
    const bool drained = command->WaitForDrains(kProbeDrainWait);
    if (!exited || !drained) command->KillTree();
    if (!drained) {
      command->StopDrains();
      command->WaitForDrains(kProbeDrainWait);
    }
    std::string text(TrimAscii(command->StdoutOrEmpty()));
    if (text.empty()) text = std::string(TrimAscii(command->StderrOrEmpty()));
    if (!exited && text.empty()) return std::nullopt;
    return ParseProbedVersion(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ParseProbedVersion(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.find_first_of("0123456789") == std::string_view::npos) continue;
    while (!piece.empty() && (piece.front() == 'v' || piece.front() == 'V')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '.' || piece.back() == ',')) piece.remove_suffix(1);
    return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace drav
