#pragma once

// Edits of another tool's TOML file made on its text, so that everything the
// person wrote (comments where they stand, inline tables, one-line arrays,
// number forms, key order, blank lines) stays byte for byte and only the
// value the daemon sets changes. A parser rewrite cannot promise that: it
// reflows the file into its own style.
//
// The edit is checked before it is handed back: the edited text must parse to
// exactly the original document with the one value set. A file whose layout
// the editor cannot change in place (the table written as dotted keys or as
// an inline table, say) fails that check and is refused, never rewritten.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace drav {

class TomlTextEdit {
 public:
  // `text` with `key` of the table at `table_path` set to the string `value`:
  // the key's value replaced where it stands, or the key added under the
  // table's header, or the table added at the end. A value on the path that
  // is not a table is replaced by the table, as a parser's edit would. Fails
  // with "invalid" when `text` is not valid TOML (with the parser's text) or
  // when the edit cannot be made in place (why, in the message); `name`
  // names the file in the messages.
  static Result<std::string> SetString(std::string_view text, const std::vector<std::string>& table_path,
                                       std::string_view key, std::string_view value,
                                       std::string_view name = "config.toml");

  // `text` as a TOML basic string: quotes and backslashes escaped, the
  // control characters with a short escape where TOML has one, every other
  // byte below 32 and DEL as \u00XX (upper-case hex), all else as it is.
  static std::string QuoteString(std::string_view text);
  // A key as TOML writes it: bare when it may be, else a basic string.
  static std::string QuoteKey(std::string_view key);
  // "[a.\"b c\"]": the standard header of the table at `table_path`.
  static std::string TableHeader(const std::vector<std::string>& table_path);
};

}  // namespace drav
