#include "core/http/url.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/base/ascii_text.h"

namespace drav {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<std::string> ResolveUrl(std::string_view base, std::string_view reference) {
  UrlHandle url(curl_url());
  std::string owned_base(base);
  std::string owned_reference(reference);
  if (curl_url_set(url.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(url.get(), CURLUPART_URL, owned_reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return Part(url.get(), CURLUPART_URL);
}

std::optional<UrlHostPort> AbsoluteUrlHostPort(std::string_view url) {
  UrlHandle parsed(curl_url());
  const std::string owned(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> host = Part(parsed.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  UrlHostPort result;
  if (std::all_of(host->begin(), host->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    result.host = ToLowerAscii(*host);
  } else {
    // libidn2 directly: curl's own conversion reads the name in the
    // process's locale, which is not UTF-8 in the daemon.
    char* ascii = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host->c_str()), reinterpret_cast<uint8_t**>(&ascii),
                       IDN2_NONTRANSITIONAL) != IDN2_OK ||
        ascii == nullptr) {
      return std::nullopt;
    }
    result.host = ToLowerAscii(ascii);
    idn2_free(ascii);
  }
  if (const std::optional<std::string> port = Part(parsed.get(), CURLUPART_PORT)) {
    int32_t number = -1;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (ec == std::errc() && end == port->data() + port->size()) result.port = number;
  } else {
    const std::string scheme = ToLowerAscii(Part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    result.port = scheme == "http" ? 80 : scheme == "https" ? 443 : -1;
  }
  return result;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormUrlEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += PercentEncode(name);
    out += '=';
    out += PercentEncode(value);
  }
  return out;
}

}  // namespace drav
