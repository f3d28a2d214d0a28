#include "core/http/bearer_rejection_report.h"

#include <fmt/format.h>

#include "core/base/round_trip_time.h"
#include "core/config/server_uri.h"
#include "core/http/jwt_claims.h"
#include "core/base/ascii_text.h"
#include "core/json/element_access.h"

namespace drav {

namespace BearerRejection {

namespace {

constexpr size_t kPrintableLimit = 200;
constexpr size_t kErrorBodyLimit = 4096;

std::string TimeOrDash(const std::optional<std::chrono::system_clock::time_point>& time) {
  return time ? FormatRoundTripUtc(*time) : "-";
}

std::string_view TrimSpaces(std::string_view text) { return TrimAscii(text); }

// The bearer of an Authorization header whose scheme is Bearer.
std::optional<std::string> BearerOf(const HttpRequest& request) {
  auto header = request.headers.Get("Authorization");
  if (!header) return std::nullopt;
  std::string_view value = TrimSpaces(*header);
  auto space = value.find(' ');
  if (space == std::string_view::npos || !EqualsIgnoreAsciiCase(value.substr(0, space), "Bearer")) return std::nullopt;
  std::string_view token = TrimSpaces(value.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace


std::string Printable(std::string_view text) {
  std::string out;
  size_t characters = 0;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    length = std::min(length, text.size() - i);
    if (characters == kPrintableLimit) {
      out += "…";
      break;
    }
    bool control = byte < 0x20 || byte == 0x7F ||
                   (byte == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (control) {
      out += '?';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
    ++characters;
  }
  return out;
}

std::string DescribeBearer(std::string_view bearer, std::chrono::system_clock::time_point now) {
  auto exp = JwtClaims::TryGetTime(bearer, "exp");
  auto iat = JwtClaims::TryGetTime(bearer, "iat");
  auto sub = JwtClaims::TryGetString(bearer, "sub");
  if (!exp && !iat && !sub) return "bearer is not a readable JWT";
  std::string text = "bearer sub=" + (sub ? Printable(*sub) : "-") + " iat=" + TimeOrDash(iat) + " exp=" + TimeOrDash(exp);
  if (exp) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*exp - now).count();
    text += " (" + std::to_string(seconds) + "s from now)";
  }
  return text;
}

std::string Describe(std::string_view method, std::optional<std::string_view> url,
                     std::optional<std::string_view> error_code, std::optional<std::string_view> bearer,
                     std::chrono::system_clock::time_point now) {
  std::string path;
  if (url) {
    if (auto parsed = ServerUri::Parse(*url)) path = parsed->path;
  }
  return "401 from " + std::string(method) + " " + path + ": server error=" +
         (error_code ? Printable(*error_code) : "-") + "; " +
         (bearer ? DescribeBearer(*bearer, now) : "no bearer sent") + "; local_now=" + FormatRoundTripUtc(now);
}

std::vector<std::pair<std::string, std::string>> AuthParams(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  auto skip = [&](auto predicate) {
    while (i < text.size() && predicate(text[i])) ++i;
  };
  for (;;) {
    skip([](char c) { return c == ',' || IsAsciiSpace(c); });
    if (i >= text.size()) break;
    size_t name_end = text.find_first_of("=,", i);
    if (name_end == std::string_view::npos) break;
    std::string name(TrimSpaces(text.substr(i, name_end - i)));
    i = name_end;
    if (text[i] == ',') continue;
    ++i;
    skip([](char c) { return IsAsciiSpace(c); });
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      if (i < text.size()) ++i;
    } else {
      size_t end = std::min(text.find(',', i), text.size());
      value = std::string(text.substr(i, end - i));
      i = end;
    }
    params.emplace_back(std::move(name), std::string(TrimSpaces(value)));
  }
  return params;
}

std::optional<std::string> ChallengeError(const std::vector<std::string>& challenges) {
  for (const std::string& challenge : challenges) {
    std::string_view text = TrimSpaces(challenge);
    auto space = text.find(' ');
    if (space == std::string_view::npos || !EqualsIgnoreAsciiCase(text.substr(0, space), "Bearer")) continue;
    for (auto& [name, value] : AuthParams(text.substr(space + 1))) {
      if (EqualsIgnoreAsciiCase(name, "error")) return value.empty() ? std::nullopt : std::optional(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReadErrorCode(const HttpResponse& response) {
  if (response.body.size() > kErrorBodyLimit) return std::nullopt;
  Result<json::JsonObject> root = json::ParseObject(response.body);
  if (!root) return std::nullopt;
  const json::JsonElement* error = root->Find("error");
  return error != nullptr ? json::StringOf(*error) : std::nullopt;
}

}  // namespace BearerRejection

boost::asio::awaitable<Result<HttpResponse>> BearerRejectionReportHandler::SendAsync(HttpRequest request,
                                                                                     CancelToken cancel) {
  Result<HttpResponse> result = co_await SendInnerAsync(request, std::move(cancel));
  if (!result.has_value() || result->status != 401) co_return result;
  try {
    auto code = BearerRejection::ReadErrorCode(*result);
    if (!code) code = BearerRejection::ChallengeError(result->headers.GetAll("WWW-Authenticate"));
    auto bearer = BearerRejection::BearerOf(request);
    sink_->BearerRejected(BearerRejection::Describe(request.method, request.url, code, bearer, clock_.UtcNow()));
  } catch (const std::exception&) {
    // The report never changes the outcome of the request.
  }
  co_return result;
}

}  // namespace drav
