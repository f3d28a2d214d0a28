#include "core/http/server_version_store.h"

#include <map>
#include <mutex>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "core/http/server_identity.h"
#include "core/json/codec.h"

namespace drav {

struct ServerVersionFile {
  std::string url;
  std::string version;
  json::DateTimeOffset seen_at;
  static constexpr auto kJson = json::Record("ServerVersionFile", json::Member("url", &ServerVersionFile::url),
                                             json::Member("version", &ServerVersionFile::version),
                                             json::Member("seen_at", &ServerVersionFile::seen_at));
};

// What Get reads: only the version, whatever else the file holds.
struct ServerVersionFileVersion {
  std::optional<std::string> version;
  static constexpr auto kJson = json::Record("ServerVersionFile", json::Member("version", &ServerVersionFileVersion::version));
};

}  // namespace drav

DRAV_JSON_INSTANTIATE(drav::ServerVersionFile)
DRAV_JSON_INSTANTIATE(drav::ServerVersionFileVersion)

namespace drav {

namespace ServerVersionStore {

namespace {

std::mutex written_mutex;
std::map<std::string, std::string>& Written() {
  static std::map<std::string, std::string> written;  // file path -> version this process wrote
  return written;
}

}  // namespace

std::string Normalize(std::string_view url) {
  if (auto canonical = ServerIdentity::Canonicalize(url)) return *canonical;
  std::string_view trimmed = TrimAscii(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::filesystem::path PathFor(std::string_view url, const std::filesystem::path& config_root) {
  return config_root / ("server-version-" + Sha256Hex(Normalize(url)).substr(0, 16) + ".json");
}

void Set(std::optional<std::string_view> url, std::optional<std::string_view> version,
         const std::filesystem::path& config_root, const Clock& clock) {
  if (IsBlankOrMissing(url) || IsBlankOrMissing(version)) return;
  try {
    std::string path = PathFor(*url, config_root).string();
    {
      std::lock_guard lock(written_mutex);
      auto it = Written().find(path);
      if (it != Written().end() && it->second == *version) return;
    }
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.UtcNow().time_since_epoch());
    ServerVersionFile file{Normalize(*url), std::string(*version), json::DateTimeOffset::FromUnixNanos(now.count())};
    auto text = json::Write(file);
    if (!text) return;
    std::error_code ec;
    std::filesystem::create_directories(config_root, ec);
    if (!WriteFileAtomic(path, *text)) return;
    std::lock_guard lock(written_mutex);
    Written()[path] = std::string(*version);
  } catch (const std::exception&) {
    // The version is simply not stored.
  }
}

std::optional<std::string> Get(std::optional<std::string_view> url, const std::filesystem::path& config_root) {
  if (IsBlankOrMissing(url)) return std::nullopt;
  try {
    auto text = SharedFileText::ReadAllTextShared(PathFor(*url, config_root).string());
    if (!text) return std::nullopt;
    auto file = json::Read<ServerVersionFileVersion>(*text);
    if (!file || IsBlankOrMissing(file->version)) return std::nullopt;
    return file->version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ServerVersionStore

boost::asio::awaitable<Result<HttpResponse>> ServerVersionCaptureHandler::SendAsync(HttpRequest request,
                                                                                    CancelToken cancel) {
  Result<HttpResponse> result = co_await SendInnerAsync(std::move(request), std::move(cancel));
  if (result.has_value()) {
    if (auto version = result->headers.Get(kServerVersionHeader)) {
      ServerVersionStore::Set(server_url_, *version, config_root_, clock_);
    }
  }
  co_return result;
}

}  // namespace drav
