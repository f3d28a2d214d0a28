#pragma once

// The question that decides between canonical batches and raw lines: the
// live recorders ask it over their hub connection, the spool drain over
// HTTP.

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"

namespace drav {

// Whether the server takes canonical batches.
class ICanonicalSupport {
 public:
  virtual ~ICanonicalSupport() = default;
  // Fails only with the caller's cancellation (a failed question is a no).
  virtual boost::asio::awaitable<Result<bool>> SupportsCanonicalAsync(CancelToken cancel) = 0;
};

}  // namespace drav
