#include "core/fs/toml_config_file.h"

#include <filesystem>
#include <sstream>

#include "core/fs/file_util.h"

namespace drav {

std::optional<TomlValue> TomlConfigFile::Read(std::string_view path) {
  std::error_code ec;
  std::filesystem::path file{std::string(path)};
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto text = SharedFileText::ReadAllTextShared(file.string());
  if (!text) return std::nullopt;
  return Parse(*text, file.string());
}

std::optional<TomlValue> TomlConfigFile::Parse(std::string_view text, std::string_view name) {
  try {
    std::istringstream stream{std::string(text)};
    return toml::parse<toml::preserve_comments, TomlOrderedTable, std::vector>(stream, std::string(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string TomlConfigFile::Format(const TomlValue& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace drav
