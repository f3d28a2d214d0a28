#include "core/http/server_identity.h"

#include "core/config/server_uri.h"

namespace drav::ServerIdentity {

namespace {
bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }
}  // namespace

std::optional<std::string> Canonicalize(std::optional<std::string_view> url) {
  if (!url || IsBlank(*url)) return std::nullopt;
  auto parsed = ServerUri::Parse(*url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  if (!parsed->user_info.empty()) return std::nullopt;
  if (parsed->query && !parsed->query->empty()) return std::nullopt;
  if (parsed->fragment && !parsed->fragment->empty()) return std::nullopt;
  std::string path = parsed->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return parsed->scheme + "://" + parsed->host + ":" + std::to_string(parsed->EffectivePort()) + path;
}

bool SameServer(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  auto ca = Canonicalize(a);
  auto cb = Canonicalize(b);
  return ca && cb && *ca == *cb;
}

bool Matches(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  bool a_empty = !a || a->empty();
  bool b_empty = !b || b->empty();
  if (a_empty || b_empty) return a_empty && b_empty;
  return SameServer(a, b);
}

}  // namespace drav::ServerIdentity
