#pragma once

// Other tools' TOML configuration files (a vendor's hooks file, Codex's
// config.toml, ...), read with toml11. The value type keeps comments and the
// order of keys, but Format reflows the file into toml11's own style: a
// change to a person's file is made on its text (core/fs/toml_text_edit.h),
// never by writing a parsed value back.

#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>

#include "core/base/error.h"
#include "core/fs/toml_ordered_table.h"

namespace drav {

using TomlValue = toml::basic_value<toml::preserve_comments, TomlOrderedTable, std::vector>;
using TomlTable = TomlValue::table_type;

class TomlConfigFile {
 public:
  // The file's top-level table. Fails with "not_found" when the file is
  // missing, "io" when it cannot be read, and "invalid" when it is not a
  // regular file or not valid TOML (with the parser's text). Nothing is
  // logged.
  static Result<TomlValue> Read(std::string_view path);
  // Parses `text` (named `name` in error positions); "invalid" when it is not
  // valid TOML.
  static Result<TomlValue> Parse(std::string_view text, std::string_view name = "config.toml");
  // The TOML text of a value read by Read or Parse, comments and key order kept.
  static std::string Format(const TomlValue& value);
};

}  // namespace drav
