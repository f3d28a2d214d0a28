#pragma once

// What the evidence clients share: the outcome of one evidence read, the
// session's URL below the server, and the text of a failed request.
//
// The scope token rides in the query of every evidence read, so a failure
// text never carries a request URL as it stands: where the transport's
// message repeats it, it is masked (MaskUrlForLog).

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace drav {

// One evidence read: the HTTP status and the body text, or status 0 with
// the failure's text when no answer arrived.
struct EvidenceHttpResult {
  int32_t status = 0;
  std::string body;

  bool IsSuccess() const { return status >= 200 && status <= 299; }
  bool operator==(const EvidenceHttpResult&) const = default;
};
std::ostream& operator<<(std::ostream& out, const EvidenceHttpResult& result);

// `server_url` without its trailing "/" characters, "/api/sessions/" and the
// percent-encoded session id.
std::string EvidenceSessionUrl(std::string_view server_url, std::string_view session_id);

// The message of a failed send of `url`, with `url` masked wherever it
// appears in it.
std::string EvidenceFailureText(const Error& error, std::string_view url);

}  // namespace drav
