/*
 * Finds the drav command for the judge's tools, first beside the given executable and then through
 * the binary probe. A candidate found to be the executable itself is passed over at both places.
 * Resolve turns an empty result into an error that says where the search went.
 */
#include "eval/judge_tools_command.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/config/binary_probe.h"
#include "core/http/drav_binary_command.h"

namespace drav {
namespace {

bool IsSameFile(const std::string& path, std::optional<std::string_view> executable) {
  if (!executable || executable->empty()) return false;
  std::error_code error;
  // Compares file identity, not spelling, so a link to the executable counts as the same file.
  // With the error argument a failed lookup gives false instead of throwing.
  return std::filesystem::equivalent(path, std::filesystem::path(*executable), error);
}

}  // namespace

JudgeToolsCommand::JudgeToolsCommand(std::optional<std::string> executable, const BinaryProbe& binaries)
    : executable_(std::move(executable)), binaries_(binaries) {}

std::optional<std::string> JudgeToolsCommand::ResolveJudgeCommandPath(std::optional<std::string_view> executable,
                                                                      const BinaryProbe& binaries) {
  // The PATH is searched only when nothing stands beside the daemon.
  if (std::optional<std::string> beside = DravBinaryCommand::ResolveCliSibling(executable);
      beside && !IsSameFile(*beside, executable)) {
    return beside;
  }
  // Also reached when the sibling turned out to be the executable itself.
  std::optional<std::string> found = binaries.Resolve("drav");
  if (found && !IsSameFile(*found, executable)) return found;
  return std::nullopt;
}

Result<std::string> JudgeToolsCommand::Resolve() const {
  if (std::optional<std::string> found = ResolveJudgeCommandPath(executable_, binaries_)) return std::move(*found);
  // Without a known executable the message names the PATH alone.
  const std::string beside = executable_ && !executable_->empty() ? " beside " + *executable_ + " or" : std::string();
  Error error = Error::Make(ErrorReason::kNotFound,
                            "the judge's session tools need the drav command-line tool, "
                            "and there is none" +
                                beside + " on the login shell's PATH");
  error.subject = "drav";
  return error;
}

}  // namespace drav
