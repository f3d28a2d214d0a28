#include "recording/cursor/cursor_chat_title.h"

#include <filesystem>

#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {

std::optional<StoreTitle> CursorChatTitle::Read() const {
  std::error_code error;
  std::filesystem::directory_iterator it(chats_dir_, error);
  if (error || chat_id_.empty()) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::nullopt;
    if (!it->is_directory(error)) continue;
    const std::filesystem::path meta = it->path() / chat_id_ / "meta.json";
    if (!std::filesystem::is_regular_file(meta, error)) continue;
    // The first folder holding the chat decides.
    const auto text = SharedFileText::ReadAllTextShared(meta.string(), std::nullopt, false);
    if (!text) return std::nullopt;
    Result<json::JsonElement> root = json::ParseElement(*text, json::VendorInputOptions());
    if (!root) return std::nullopt;
    const std::optional<std::string> title = json::StringMemberOf(*root, "title");
    if (!title || IsBlankText(*title) || *title == "New Agent") return std::nullopt;
    return StoreTitle{.title = std::string(TrimWhiteSpace(*title)), .kind = HarnessTitleKind::kRename};
  }
  return std::nullopt;
}

}  // namespace drav
