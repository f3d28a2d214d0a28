#include "core/http/read_failures.h"

namespace drav::HttpReadFailures {

bool IsTransient(const Error& failure, const CancelToken& caller) {
  if (failure.IsCancelled()) return !caller.IsCancelled();
  return IsRequestFailure(failure) || failure.Is(HttpReason::kJson) || failure.Is(HttpReason::kNotSupported) ||
         failure.Is(ErrorReason::kIo);
}

}  // namespace drav::HttpReadFailures
