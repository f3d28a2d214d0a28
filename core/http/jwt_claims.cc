#include "core/http/jwt_claims.h"

#include <openssl/evp.h>

#include "core/json/element_access.h"

namespace drav::JwtClaims {

namespace {

// The claim's value, when the payload is a JSON object that holds it.
std::optional<json::JsonElement> Claim(std::string_view token, std::string_view claim) {
  auto payload = TryReadPayload(token);
  if (!payload) return std::nullopt;
  Result<json::JsonObject> root = json::ParseObject(*payload);
  if (!root) return std::nullopt;
  const json::JsonElement* value = root->Find(claim);
  if (value == nullptr) return std::nullopt;
  return *value;
}

}  // namespace

std::optional<std::string> TryReadPayload(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  std::string part(rest.substr(0, rest.find('.')));
  for (char& c : part) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  switch (part.size() % 4) {
    case 1: return std::nullopt;  // truncated base64url
    case 2: part += "=="; break;
    case 3: part += "="; break;
    default: break;
  }
  std::string decoded(part.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                               reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as data; a part of padding only, or with
  // more than two, is no payload.
  const size_t last = part.find_last_not_of('=');
  if (last == std::string::npos) return std::nullopt;
  const size_t padding = part.size() - last - 1;
  if (padding > 2 || static_cast<size_t>(length) < padding) return std::nullopt;
  decoded.resize(static_cast<size_t>(length) - padding);
  return decoded;
}

std::optional<std::string> TryGetString(std::string_view token, std::string_view claim) {
  const std::optional<json::JsonElement> value = Claim(token, claim);
  return value ? json::StringOf(*value) : std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> TryGetTime(std::string_view token, std::string_view claim) {
  const std::optional<json::JsonElement> value = Claim(token, claim);
  if (!value) return std::nullopt;
  // What a time point holds (about 292 years either side of 1970): anything
  // beyond would overflow on conversion.
  constexpr long long kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
  const std::optional<int64_t> seconds = json::WholeNumberOf(*value);
  if (!seconds || *seconds > kLimit || *seconds < -kLimit) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
}

}  // namespace drav::JwtClaims
