#pragma once

// The title the Copilot CLI keeps for a session: the "name" of its
// workspace.yaml, unless that name is only the start of the session's first
// prompt (an automatic name that repeats the prompt is no title). Nothing
// is kept between reads.

#include <optional>
#include <string>
#include <string_view>

#include "core/harness/harness_title_store.h"

namespace drav {

class CopilotWorkspaceTitle final : public IHarnessTitleStore {
 public:
  // `path` is the session's workspace.yaml.
  explicit CopilotWorkspaceTitle(std::string path) : path_(std::move(path)) {}

  bool RecordsChangeTime() const override { return false; }
  // A "Rename" title when the person named the session, else "Auto".
  std::optional<StoreTitle> Read() const override;

  // The content of the first top-level "user.message" at or after the
  // latest "session.start"; none on a line that is not JSON.
  static std::optional<std::string> FirstPrompt(const std::string& events_path);
  // The text trimmed, each run of white space one blank.
  static std::string Collapsed(std::string_view text);

 private:
  bool RepeatsFirstPrompt(const std::string& name) const;

  std::string path_;
};

}  // namespace drav
