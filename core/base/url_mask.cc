#include "core/base/url_mask.h"

namespace drav {

namespace {

// "a=1&b&c=2" -> "a=***&***&c=***".
void AppendMaskedParameters(std::string_view parameters, std::string& out) {
  bool first = true;
  while (true) {
    const size_t amp = parameters.find('&');
    const std::string_view pair = parameters.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1));
      out += "***";
    } else if (!pair.empty()) {
      out += "***";
    }
    if (amp == std::string_view::npos) return;
    parameters.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string MaskUrlForLog(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  const size_t scheme_end = url.find("://");
  size_t pos = 0;
  if (scheme_end != std::string_view::npos) {
    pos = scheme_end + 3;
    out.append(url.substr(0, pos));
    const size_t authority_end = std::min(url.find_first_of("/?#", pos), url.size());
    const std::string_view authority = url.substr(pos, authority_end - pos);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out += "***@";
      out.append(authority.substr(at + 1));
    } else {
      out.append(authority);
    }
    pos = authority_end;
  }
  const size_t query = url.find_first_of("?#", pos);
  out.append(url.substr(pos, query == std::string_view::npos ? std::string_view::npos : query - pos));
  if (query == std::string_view::npos) return out;
  std::string_view rest = url.substr(query);
  const size_t hash = rest.find('#', 1);
  if (rest.front() == '?') {
    out += '?';
    AppendMaskedParameters(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1), out);
    if (hash == std::string_view::npos) return out;
    rest.remove_prefix(hash);
  }
  out += '#';
  AppendMaskedParameters(rest.substr(1), out);
  return out;
}

}  // namespace drav
