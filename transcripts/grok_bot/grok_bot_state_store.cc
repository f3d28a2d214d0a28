#include "transcripts/grok_bot/grok_bot_state_store.h"

#include <filesystem>
#include <limits>

#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/json/writer.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

namespace {

using Ext = JsonElementExtensions;

std::optional<int32_t> Int32Of(const JsonNode& object, std::string_view name) {
  const auto value = Ext::Num(object, name);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

std::optional<GrokBotOpenSession> OpenOf(const JsonNode& state) {
  const auto open = Ext::Obj(state, "open");
  if (!open) return std::nullopt;
  auto session_id = Ext::Str(*open, "sessionId");
  auto first_entry_id = Ext::Str(*open, "firstEntryId");
  const auto started_at = Ext::Num(*open, "startedAtMs");
  const auto first_seq = Int32Of(*open, "firstSeq");
  const auto last_entry = Ext::Num(*open, "lastEntryMs");
  if (!session_id || !first_entry_id || !started_at || !first_seq || !last_entry) return std::nullopt;
  return GrokBotOpenSession{std::move(*session_id), std::move(*first_entry_id), *started_at, *first_seq, *last_entry};
}

}  // namespace

GrokBotStateStore GrokBotStateStore::For(const ConfigRoot& config_root, std::string_view server_url,
                                         std::string_view profile_name) {
  std::string_view url = server_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string seed(url);
  seed += '\n';
  seed += profile_name;
  const std::string key = Sha256Hex(seed).substr(0, 16);
  return GrokBotStateStore(config_root.Path({"grok-bot", key, "state.json"}));
}

std::optional<GrokBotStateStore::States> GrokBotStateStore::Parse(std::string_view text) {
  auto document = JsonDocument::View(text);
  if (!document) return std::nullopt;
  States states;
  const auto bots = Ext::Obj(document->Root(), "bots");
  if (!bots) return states;
  for (const auto& [chat, state] : bots->Members()) {
    const auto last_seq = Int32Of(state, "lastSeq");
    if (!last_seq) continue;
    states[chat] = GrokBotBotState{*last_seq, OpenOf(state)};
  }
  return states;
}

std::string GrokBotStateStore::Text(const States& states) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("bots");
  writer.BeginObject();
  for (const auto& [chat, state] : states) {
    writer.Name(chat);
    writer.BeginObject();
    writer.Name("lastSeq");
    writer.Int64(state.last_seq);
    if (state.open) {
      writer.Name("open");
      writer.BeginObject();
      writer.Name("sessionId");
      writer.String(state.open->session_id);
      writer.Name("firstEntryId");
      writer.String(state.open->first_entry_id);
      writer.Name("startedAtMs");
      writer.Int64(state.open->started_at_ms);
      writer.Name("firstSeq");
      writer.Int64(state.open->first_seq);
      writer.Name("lastEntryMs");
      writer.Int64(state.open->last_entry_ms);
      writer.EndObject();
    }
    writer.EndObject();
  }
  writer.EndObject();
  writer.EndObject();
  return std::string(writer.text());
}

Result<GrokBotStateStore::Loaded> GrokBotStateStore::Load(std::chrono::system_clock::time_point now) const {
  Loaded loaded;
  if (!IsExistingPath(path_)) return loaded;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_);
  if (!text) return text.error();
  if (std::optional<States> states = Parse(*text)) {
    loaded.states = std::move(*states);
    return loaded;
  }
  if (Result<std::string> aside = MoveAside(path_, now)) loaded.set_aside = std::move(*aside);
  return loaded;
}

Result<void> GrokBotStateStore::Save(const States& states) const {
  const std::string directory = std::filesystem::path(path_).parent_path().string();
  if (Result<void> made = OwnerOnlyDirectory::Ensure(directory); !made) return made.error();
  return WriteFileAtomic(path_, Text(states));
}

}  // namespace drav
