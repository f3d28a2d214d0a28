#include "daemon/headless/catalog_path_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

#include "core/base/sha256_hex.h"
#include "core/fs/unique_fd.h"
#include "core/http/jwt_claims.h"
#include "core/json/reader.h"
#include "daemon/headless/last_write_ticks.h"

namespace drav {

namespace {

// Names whose values change without the catalog changing: fetch times,
// cache tags, credentials and token time stamps.
constexpr std::array<std::string_view, 19> kVolatileNames{"fetched_at",
                                                          "etag",
                                                          "identity",
                                                          "access_token",
                                                          "refresh_token",
                                                          "last_refresh",
                                                          "access",
                                                          "refresh",
                                                          "expires",
                                                          "iat",
                                                          "exp",
                                                          "nbf",
                                                          "auth_time",
                                                          "rat",
                                                          "sid",
                                                          "jti",
                                                          "at_hash",
                                                          "c_hash",
                                                          "chatgpt_subscription_last_checked"};

constexpr std::string_view kIdToken = "id_token";

bool IsVolatile(std::string_view name) {
  return std::find(kVolatileNames.begin(), kVolatileNames.end(), name) != kVolatileNames.end();
}

bool AppendCanonical(json::Reader& reader, std::string& out);

// The canonical text of a whole JSON document, or none when it is not one.
std::optional<std::string> CanonicalDocument(std::string_view text) {
  json::Reader reader(text, json::ContextOptions());
  std::string out;
  if (!reader.Read() || !AppendCanonical(reader, out) || !reader.Finish()) return std::nullopt;
  return out;
}

// The canonical claims of a token "header.claims.signature", else null.
std::string CanonicalClaims(std::string_view token) {
  if (std::count(token.begin(), token.end(), '.') != 2) return "null";
  const std::optional<std::string> claims = JwtClaims::TryReadPayload(token);
  if (!claims) return "null";
  return CanonicalDocument(*claims).value_or("null");
}

// Appends the canonical form of the value at the reader's current token and
// leaves the reader on the value's last token.
bool AppendCanonical(json::Reader& reader, std::string& out) {
  switch (reader.token()) {
    case json::Token::kBeginObject: {
      std::vector<std::pair<std::string, std::string>> members;
      while (true) {
        if (!reader.Read()) return false;
        if (reader.token() == json::Token::kEndObject) break;
        std::string name(reader.Text());
        if (!reader.Read()) return false;
        if (IsVolatile(name)) {
          if (!reader.Skip()) return false;
          continue;
        }
        std::string value;
        if (name == kIdToken && reader.token() == json::Token::kString) {
          value = CanonicalClaims(reader.Text());
        } else if (name == kIdToken) {
          if (!reader.Skip()) return false;
          value = "null";
        } else if (!AppendCanonical(reader, value)) {
          return false;
        }
        members.emplace_back(std::move(name), std::move(value));
      }
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::AppendMinimalString(out, members[i].first);
        out.push_back(':');
        out += members[i].second;
      }
      out.push_back('}');
      return true;
    }
    case json::Token::kBeginArray: {
      out.push_back('[');
      for (bool first = true;; first = false) {
        if (!reader.Read()) return false;
        if (reader.token() == json::Token::kEndArray) break;
        if (!first) out.push_back(',');
        if (!AppendCanonical(reader, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::Token::kString:
      json::AppendMinimalString(out, reader.Text());
      return true;
    case json::Token::kNumber:
      out += reader.number_text();
      return true;
    case json::Token::kTrue:
      out += "true";
      return true;
    case json::Token::kFalse:
      out += "false";
      return true;
    case json::Token::kNull:
      out += "null";
      return true;
    default:
      return false;
  }
}

// The whole file, opened once so that a file replaced meanwhile still reads
// as one version; none on any failure. `expected` is the length last seen.
std::optional<std::string> ReadAllBytes(const std::string& path, int64_t expected) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::max<int64_t>(expected, 0)) + 1);
  std::array<char, 4096> chunk{};
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace

CatalogPathStat CatalogPathStat::Of(const std::string& path, const std::optional<CatalogPathStat>& previous,
                                    const WrittenByProbedProgram& written_by_probed) {
  struct stat facts {};
  // Absent, a directory, or not examinable: all count as no file.
  if (::stat(path.c_str(), &facts) != 0 || S_ISDIR(facts.st_mode))
    return CatalogPathStat{path, false, 0, 0, std::nullopt};
  const int64_t length = static_cast<int64_t>(facts.st_size);
  const int64_t ticks = LastWriteTicks(facts);
  const bool usable = previous && previous->exists && previous->digest && previous->path == path;
  if (usable && previous->length == length && previous->last_write_ticks == ticks) return *previous;

  const std::optional<std::string> content = ReadAllBytes(path, length);
  if (!content) {
    if (previous) return *previous;
    return CatalogPathStat{path, true, length, ticks, std::nullopt};
  }
  if (usable && written_by_probed && !written_by_probed(path, *content)) {
    return CatalogPathStat{previous->path, true, length, ticks, previous->digest};
  }
  return CatalogPathStat{path, true, length, ticks, CatalogContentDigest::Of(*content)};
}

bool CatalogPathStat::SameCatalog(const std::vector<CatalogPathStat>& a, const std::vector<CatalogPathStat>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const CatalogPathStat& x = a[i];
    const CatalogPathStat& y = b[i];
    if (x.path != y.path || x.exists != y.exists) return false;
    if (!x.exists) continue;
    if (x.digest) {
      if (x.digest != y.digest) return false;
    } else if (y.digest || x.length != y.length || x.last_write_ticks != y.last_write_ticks) {
      return false;
    }
  }
  return true;
}

std::string CatalogContentDigest::Of(std::string_view bytes) {
  const std::optional<std::string> canonical = CanonicalDocument(bytes);
  std::string digest = Sha256Hex(canonical ? std::string_view(*canonical) : bytes);
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return digest;
}

}  // namespace drav
