#pragma once

// The command that starts a judge's session tools server ("drav mcp judge
// ..."): the command-line tool beside the running daemon, else "drav" on the
// search path (the login shell's PATH once captured). Never the daemon
// itself: started with those arguments it would be a second daemon. Looked
// up again at every judge run, so a tool installed while the daemon runs is
// found.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace drav {

class BinaryProbe;

class JudgeToolsCommand {
 public:
  // `executable`: the running program's path, none when unknown;
  // `binaries` searches the PATH and outlives this.
  JudgeToolsCommand(std::optional<std::string> executable, const BinaryProbe& binaries);

  // The tool's path; "not_found" with a message that names where it was
  // looked for when there is none.
  Result<std::string> Resolve() const;

  // The rule itself: "drav" beside (or as) `executable`, else "drav" found by
  // `binaries`; a found file that is `executable` itself does not count.
  static std::optional<std::string> ResolveJudgeCommandPath(std::optional<std::string_view> executable,
                                                            const BinaryProbe& binaries);

 private:
  std::optional<std::string> executable_;
  const BinaryProbe& binaries_;
};

}  // namespace drav
