#pragma once

// Certification of a question's citations: the server confirms that each
// cited evidence reference lies inside the scope the run holds, and answers
// the digest of the cited content. References go in batches of 64 under one
// 90 s limit; the answers fold into an EvidenceCertificationOutcome. The
// scope token travels in the request body only, and no body is logged.
//
// The client keeps no state between calls, so calls are independent.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/http/http_handler.h"
#include "core/wire/eval_assessment_records.h"

namespace drav {

struct EvidenceCertificationOutcome {
  // The server no longer recognised the scope; nothing was certified.
  bool scope_lost = false;
  // Each certified reference once, in the order of its first occurrence in
  // the input.
  std::vector<EvalEvidenceCitation> certified;
  // Distinct input references that were not certified.
  int32_t dropped = 0;

  bool operator==(const EvidenceCertificationOutcome&) const = default;
};
std::ostream& operator<<(std::ostream& out, const EvidenceCertificationOutcome& outcome);

class EvidenceCitationClient {
 public:
  static constexpr size_t kBatchSize = 64;
  static constexpr std::chrono::seconds kTimeout{90};

  // The same four values the run's scope client is given: `http` sends every
  // request, `clock` times the whole certification.
  EvidenceCitationClient(const HttpClient& http, std::string server_url, std::string session_id, const Clock& clock);

  // Certifies the distinct `refs` under the held scope (`token`,
  // `scope_version`). Only the caller's cancellation is an error: the time
  // limit, transport failures and unreadable answers drop what is left.
  boost::asio::awaitable<Result<EvidenceCertificationOutcome>> CertifyAsync(std::string token,
                                                                            std::string scope_version,
                                                                            std::vector<std::string> refs,
                                                                            CancelToken cancel) const;

 private:
  HttpClient http_;
  std::string url_;
  const Clock& clock_;
};

}  // namespace drav
