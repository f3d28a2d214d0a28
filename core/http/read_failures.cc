#include "core/http/read_failures.h"

namespace drav::HttpReadFailures {

bool IsTransient(const Error& failure, const CancelToken& caller) {
  if (failure.IsCancelled()) return !caller.IsCancelled();
  return IsRequestFailure(failure) || failure.Is(reason::kJson) || failure.Is(reason::kNotSupported) ||
         failure.Is(reason::kIo);
}

}  // namespace drav::HttpReadFailures
