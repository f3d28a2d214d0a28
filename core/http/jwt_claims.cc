#include "core/http/jwt_claims.h"

#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace drav::JwtClaims {

namespace {

std::optional<boost::json::object> PayloadObject(std::string_view token) {
  auto payload = TryReadPayload(token);
  if (!payload) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(*payload, ec);
  if (ec || !root.is_object()) return std::nullopt;
  return root.as_object();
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
  auto root = PayloadObject(token);
  if (!root) return std::nullopt;
  auto* value = root->if_contains(claim);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

std::optional<std::chrono::system_clock::time_point> TryGetTime(std::string_view token, std::string_view claim) {
  auto root = PayloadObject(token);
  if (!root) return std::nullopt;
  auto* value = root->if_contains(claim);
  if (!value) return std::nullopt;
  // What a time point holds (about 292 years either side of 1970): anything
  // beyond would overflow on conversion.
  constexpr long long kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
  std::optional<long long> seconds;
  if (value->is_int64()) seconds = value->as_int64();
  if (value->is_uint64() && value->as_uint64() <= static_cast<uint64_t>(kLimit)) {
    seconds = static_cast<long long>(value->as_uint64());
  }
  if (value->is_double()) {
    double d = value->as_double();
    // Range first: casting a double beyond long long is undefined.
    if (d >= -static_cast<double>(kLimit) && d <= static_cast<double>(kLimit) &&
        d == static_cast<double>(static_cast<long long>(d))) {
      seconds = static_cast<long long>(d);
    }
  }
  if (!seconds || *seconds > kLimit || *seconds < -kLimit) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
}

}  // namespace drav::JwtClaims
