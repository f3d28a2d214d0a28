#pragma once

// A Claude Code account is a configuration directory: the tool records it
// through its plug-in, enabled in the directory's settings.json. Its
// transcripts carry no usage readings, and its model catalog is the same
// for every account.

#include "core/harness/account_layout.h"

namespace drav {

class ClaudeAccountLayout final : public IAccountLayout {
 public:
  // Broken for malformed settings or a plug-in enabled without its MCP
  // configuration after an install was recorded; recording once the
  // enabled plug-in's MCP configuration is found.
  RecordingState State(const VendorAccount& account, const std::string& home) const override;
  // None: its state is read from its settings at every snapshot, and no
  // probe observes anything of it.
  std::vector<std::string> WiringFiles(const VendorAccount& account, const std::string& home) const override;
  std::optional<std::string> SessionsDirectory(const VendorAccount& account, const std::string& home) const override;
};
inline constexpr ClaudeAccountLayout kClaudeAccountLayout{};

}  // namespace drav
