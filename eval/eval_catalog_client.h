#pragma once

// Loads the evaluation's question catalog and checks it before anything is
// spent on judging.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/http/http_handler.h"
#include "core/wire/eval_records.h"
#include "eval/eval_service.h"

namespace drav {

class EvalCatalogClient {
 public:
  // GET <base_url>/api/eval/catalog with the retrying GET. A refused,
  // unreadable or malformed catalog is reported once through the observer's
  // OnFailed and comes back as that error; the caller's cancellation comes
  // back unreported.
  static boost::asio::awaitable<Result<EvalCatalogDto>> FetchAsync(std::string_view base_url, const HttpClient& http,
                                                                   IEvalObserver& observer, const Clock& clock,
                                                                   CancelToken cancel);
};

}  // namespace drav
