#include "core/http/drav_binary_command.h"

#include <unistd.h>

#include <array>
#include <filesystem>

#include "core/config/install_layouts.h"
#include "core/base/ascii_text.h"

namespace drav {

std::optional<std::string> DravBinaryCommand::ResolveCliSibling(std::optional<std::string_view> executable) {
  if (!executable || executable->empty()) return std::nullopt;
  const std::filesystem::path path(*executable);
  if (EqualsIgnoreAsciiCase(path.stem().string(), "drav")) return InstallPaths::Stabilize(*executable);
  const std::filesystem::path sibling = path.parent_path() / "drav";
  std::error_code error;
  if (!std::filesystem::is_regular_file(sibling, error)) return std::nullopt;
  return InstallPaths::Stabilize(sibling.string());
}

std::optional<std::string> DravBinaryCommand::ResolveCliSibling() {
  std::array<char, 4096> buffer{};
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return std::nullopt;
  return ResolveCliSibling(std::string_view(buffer.data(), static_cast<size_t>(length)));
}

}  // namespace drav
