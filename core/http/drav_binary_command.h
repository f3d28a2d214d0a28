#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// Finds the tool's command-line program beside the running executable.
struct DravBinaryCommand {
  // `executable` itself when its file name without extension is "drav"
  // (any ASCII case), else an existing "drav" in its directory, each in its
  // stable install form; none when neither applies or the path is unknown.
  static std::optional<std::string> ResolveCliSibling(std::optional<std::string_view> executable);
  // The same for the running executable.
  static std::optional<std::string> ResolveCliSibling();
  // The running executable's path (/proc/self/exe); none when unreadable.
  static std::optional<std::string> RunningExecutablePath();
  // Whether `command` names the tool's executable: the bare name "drav"
  // exactly, or a rooted path ("/", "\\" or a drive letter with ":/" or
  // ":\\") whose last part is "drav" or "drav.exe" in any ASCII case.
  static bool IsDrav(std::string_view command);
};

}  // namespace drav
