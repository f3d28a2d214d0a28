/*
 * Takes hub URLs apart and builds the negotiate and WebSocket URLs from them. ParseHubUrl is the
 * strict side, returning nothing for input it cannot accept, while the builders edit text and do
 * not validate. Both builders cut the URL with SplitQuery, change the part before the query and
 * join it again with AppendQuery, so an existing query survives and a fragment is dropped. The
 * functions share no state and can be called in any order.
 */
#include "core/signalr/hub_url.h"

#include "core/http/url.h"

#include <algorithm>
#include <charconv>

namespace drav::signalr {
namespace {

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone, so the length
// stays the same.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Both members are views into the caller's URL and must not outlive it.
struct UrlSplit {
  std::string_view before_query;  // scheme://authority/path
  std::string_view query;         // without '?', may be empty
};

UrlSplit SplitQuery(std::string_view url) {
  UrlSplit split;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (size_t question = url.find('?'); question != std::string_view::npos) {
    split.query = url.substr(question + 1);
    url = url.substr(0, question);
  }
  split.before_query = url;
  return split;
}

std::string AppendQuery(std::string url, std::string_view query, std::string_view parameter) {
  url += '?';
  if (!query.empty()) {
    url += query;
    url += '&';
  }
  url += parameter;
  return url;
}

}  // namespace

std::optional<HubUrl> ParseHubUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  HubUrl out;
  out.scheme = Lower(url.substr(0, scheme_end));
  uint16_t default_port = 0;
  if (out.scheme == "http" || out.scheme == "ws") {
    default_port = 80;
  } else if (out.scheme == "https" || out.scheme == "wss") {
    default_port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view port_text;
  // The colons inside an IPv6 literal must not be read as a port separator, so the brackets are
  // handled first: "[::1]:8080" gives host "::1" and port text "8080".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
      authority = authority.substr(0, colon);
    }
    out.host = Lower(authority);
  }
  if (out.host.empty()) return std::nullopt;
  out.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must be a number from 1 to 65535: "80a" stops before the end, "70000" is out
    // of range, and "0" is refused too.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<uint16_t>(value);
  }
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

// No slash is added, so `hub_path` has to bring its own.
std::string HubEndpoint(std::string_view base_url, std::string_view hub_path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string out(base_url);
  out += hub_path;
  return out;
}

std::string NegotiateUrl(std::string_view hub_url) {
  UrlSplit split = SplitQuery(hub_url);
  std::string url(split.before_query);
  if (!url.ends_with('/')) url += '/';
  url += "negotiate";
  return AppendQuery(std::move(url), split.query, "negotiateVersion=1");
}

std::string WebSocketUrl(std::string_view hub_url, std::string_view connection_token) {
  UrlSplit split = SplitQuery(hub_url);
  std::string url(split.before_query);
  std::string scheme = Lower(url.substr(0, std::min(url.find("://"), url.size())));
  if (scheme == "http") {
    url.replace(0, 4, "ws");
  } else if (scheme == "https") {
    url.replace(0, 5, "wss");
  }
  return AppendQuery(std::move(url), split.query, "id=" + PercentEncode(connection_token));
}

// The drav:: qualifier is needed: without it the function would call itself.
std::string PercentEncode(std::string_view text) { return drav::PercentEncode(text); }

}  // namespace drav::signalr
