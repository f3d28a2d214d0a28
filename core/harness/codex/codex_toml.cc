/*
 * Passes the text straight to TomlTextEdit, which does the quoting.
 */
#include "core/harness/codex/codex_toml.h"

#include "core/fs/toml_text_edit.h"

namespace drav {

std::string CodexToml::Quote(std::string_view text) { return TomlTextEdit::QuoteString(text); }

}  // namespace drav
