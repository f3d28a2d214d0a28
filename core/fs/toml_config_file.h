#pragma once

// Other tools' TOML configuration files (a vendor's hooks file, Codex's
// config.toml, ...). The value type keeps comments and the order of keys, so
// code that edits such a file with toml11 writes back what the user wrote
// plus its change.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>

#include "core/fs/toml_ordered_table.h"

namespace drav {

using TomlValue = toml::basic_value<toml::preserve_comments, TomlOrderedTable, std::vector>;
using TomlTable = TomlValue::table_type;

class TomlConfigFile {
 public:
  // The file's top-level table, or none when the file is missing, is not a
  // regular file, cannot be read or is not valid TOML. Nothing is logged.
  static std::optional<TomlValue> Read(std::string_view path);
  // Parses `text` (named `name` in error positions); none when invalid.
  static std::optional<TomlValue> Parse(std::string_view text, std::string_view name = "config.toml");
  // The TOML text of a value read by Read or Parse, comments and key order kept.
  static std::string Format(const TomlValue& value);
};

}  // namespace drav
