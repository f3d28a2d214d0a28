#include "core/http/drav_binary_command.h"

#include <unistd.h>

#include <array>
#include <filesystem>

#include "core/config/install_layouts.h"
#include "core/base/ascii_text.h"

namespace drav {

std::optional<std::string> DravBinaryCommand::ResolveCliSibling(std::optional<std::string_view> executable) {
  if (!executable || TrimAscii(*executable).empty()) return std::nullopt;
  const std::filesystem::path path(*executable);
  if (EqualsIgnoreAsciiCase(path.stem().string(), "drav")) return InstallPaths::Stabilize(*executable);
  // A bare file name has no directory to look in (not the working one).
  if (path.parent_path().empty()) return std::nullopt;
  const std::filesystem::path sibling = path.parent_path() / "drav";
  std::error_code error;
  if (!std::filesystem::is_regular_file(sibling, error)) return std::nullopt;
  return InstallPaths::Stabilize(sibling.string());
}

std::optional<std::string> DravBinaryCommand::RunningExecutablePath() {
  std::array<char, 4096> buffer{};
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::optional<std::string> DravBinaryCommand::ResolveCliSibling() {
  const std::optional<std::string> executable = RunningExecutablePath();
  if (!executable) return std::nullopt;
  return ResolveCliSibling(*executable);
}

bool DravBinaryCommand::IsDrav(std::string_view command) {
  if (command == "drav") return true;
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const bool rooted = (!command.empty() && is_separator(command[0])) ||
                      (command.size() >= 3 && is_letter(command[0]) && command[1] == ':' && is_separator(command[2]));
  if (!rooted) return false;
  const size_t last_separator = command.find_last_of("/\\");
  const std::string_view name = command.substr(last_separator + 1);
  return EqualsIgnoreAsciiCase(name, "drav") || EqualsIgnoreAsciiCase(name, "drav.exe");
}

}  // namespace drav
