#include "core/fs/toml_config_file.h"

#include <sstream>

#include "core/fs/shared_read.h"

namespace drav {

Result<TomlValue> TomlConfigFile::Read(std::string_view path) {
  auto text = SharedFileText::ReadAllTextShared(std::string(path));
  if (!text) return text.error();
  return Parse(*text, path);
}

Result<TomlValue> TomlConfigFile::Parse(std::string_view text, std::string_view name) {
  try {
    std::istringstream stream{std::string(text)};
    return toml::parse<toml::preserve_comments, TomlOrderedTable, std::vector>(stream, std::string(name));
  } catch (const std::exception& failure) {
    Error error = Error::Make(ErrorReason::kInvalid, failure.what());
    error.subject = std::string(name);
    return error;
  }
}

std::string TomlConfigFile::Format(const TomlValue& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace drav
