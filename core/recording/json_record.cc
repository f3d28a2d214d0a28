/*
 * Walks the text with a reader and keeps no value.
 */
#include "core/recording/json_record.h"

#include "core/base/ascii_text.h"
#include "core/json/reader.h"

namespace drav {

bool JsonRecord::IsComplete(std::string_view text) {
  text = TrimAscii(text);
  if (text.empty()) return false;
  json::Reader reader(text, json::ContextOptions());
  // Finish comes last, so `{} {}` is not complete.
  return reader.Read() && reader.Skip() && reader.Finish();
}

}  // namespace drav
