#include "transcripts/grok_bot/grok_bot_desktop_chats.h"

#include <algorithm>
#include <filesystem>

#include "core/base/utf8.h"
#include "core/fs/shared_read.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;
namespace fs = std::filesystem;

constexpr std::string_view kDesktopBlobSuffix = ".blob";
constexpr std::string_view kDesktopReplicaMarker = ".transcript.replicas.";
// Ticks of 100 ns from 0001-01-01 to 1970-01-01.
constexpr int64_t kDesktopUnixEpochTicks = 621'355'968'000'000'000;

}  // namespace

std::string GrokBotDesktopPaths::ChatStore(std::string_view home) {
  return (fs::path(home) / "Library" / "Application Support" / "Grok Bot" / "sand-client-persistence").string();
}

std::optional<std::string> GrokBotDesktopPaths::Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string bytes;
  bytes.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const size_t index = kAlphabet.find(c);
    if (index == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(index);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (!json::IsValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> GrokBotDesktopPaths::ChatIdOf(std::string_view file_name) {
  if (file_name.size() < kDesktopBlobSuffix.size() || !file_name.ends_with(kDesktopBlobSuffix)) return std::nullopt;
  const std::optional<std::string> decoded = Decode(file_name.substr(0, file_name.size() - kDesktopBlobSuffix.size()));
  if (!decoded) return std::nullopt;
  const size_t at = decoded->rfind(kDesktopReplicaMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string id = decoded->substr(at + kDesktopReplicaMarker.size());
  if (id.empty()) return std::nullopt;
  return id;
}

std::vector<std::pair<std::string, std::string>> GrokBotDesktopChats::Chats() const {
  std::vector<std::pair<std::string, std::string>> chats;
  std::error_code error;
  for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (std::optional<std::string> id = GrokBotDesktopPaths::ChatIdOf(name)) {
      chats.emplace_back(std::move(*id), it->path().string());
    }
  }
  return chats;
}

boost::asio::awaitable<Result<std::vector<GrokBotAgent>>> GrokBotDesktopChats::ListAgentsAsync(CancelToken) {
  std::vector<GrokBotAgent> agents;
  for (auto& [id, path] : Chats()) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (error) continue;
    const fs::file_time_type written = fs::last_write_time(path, error);
    if (error) continue;
    const auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    const int64_t ticks = since_unix.count() / 100 + kDesktopUnixEpochTicks;
    agents.push_back(
        GrokBotAgent{.id = std::move(id), .fingerprint = std::to_string(size) + "|" + std::to_string(ticks)});
  }
  co_return agents;
}

GrokBotRead GrokBotDesktopChats::ReadText(std::string_view text, const std::string& chat_id, int32_t after_seq) {
  Result<JsonDocument> document = JsonDocument::View(text);
  if (!document) return GrokBotRead::Unreadable();
  const std::optional<JsonNode> value = Ext::Obj(document->Root(), "value");
  const std::optional<JsonNode> entries = value ? Ext::Arr(*value, "entries") : std::nullopt;
  if (!entries) return GrokBotRead::Unreadable();
  std::vector<GrokBotEntry> parsed;
  for (const JsonNode& element : entries->Items()) {
    if (std::optional<GrokBotEntry> entry = GrokBotEntry::TryParse(element, chat_id)) {
      parsed.push_back(std::move(*entry));
    }
  }
  GrokBotRead read;
  int32_t lowest = 0;
  if (!parsed.empty()) {
    lowest =
        std::min_element(parsed.begin(), parsed.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; })->seq;
  }
  read.from_thread_start = parsed.empty() || lowest <= 1;
  read.rolled_past = after_seq >= 0 && !parsed.empty() && lowest > after_seq;
  for (GrokBotEntry& entry : parsed) {
    if (entry.seq > after_seq) read.entries.push_back(std::move(entry));
  }
  return read;
}

boost::asio::awaitable<Result<GrokBotRead>> GrokBotDesktopChats::ReadSinceAsync(std::string chat_id, int32_t after_seq,
                                                                                CancelToken) {
  for (const auto& [id, path] : Chats()) {
    if (id != chat_id) continue;
    Result<std::string> text = SharedFileText::ReadAllTextShared(path);
    if (!text) co_return GrokBotRead::Unreadable();
    co_return ReadText(*text, chat_id, after_seq);
  }
  co_return GrokBotRead::Empty();
}

}  // namespace drav
