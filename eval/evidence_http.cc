/*
 * Prints the result of an evidence read, builds a session's address under the server, and masks
 * verbatim copies of the request's URL in failure messages.
 */
#include "eval/evidence_http.h"

#include "core/base/url_mask.h"
#include "core/http/url.h"

namespace drav {

std::ostream& operator<<(std::ostream& out, const EvidenceHttpResult& result) {
  return out << "EvidenceHttpResult { Status = " << result.status << ", Body = " << result.body
             << ", IsSuccess = " << (result.IsSuccess() ? "True" : "False") << " }";
}

std::string EvidenceSessionUrl(std::string_view server_url, std::string_view session_id) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  std::string url(server_url);
  url += "/api/sessions/";
  url += PercentEncode(session_id);
  return url;
}

std::string EvidenceFailureText(const Error& error, std::string_view url) {
  std::string text = error.message;
  if (url.empty()) return text;
  const std::string masked = MaskUrlForLog(url);
  // The search resumes behind the inserted mask, so a mask that itself contains the URL is not
  // matched again. An empty URL has returned above, since it would match at every position.
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + masked.size())) {
    text.replace(at, url.size(), masked);
  }
  return text;
}

}  // namespace drav
