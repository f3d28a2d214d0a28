#include "core/http/read_failures.h"

namespace drav::HttpReadFailures {

bool IsTransient(const HttpFailure& failure, const CancelToken& caller) {
  switch (failure.kind) {
    case HttpFailureKind::kCancelled:
      return !caller.IsCancelled();
    case HttpFailureKind::kRequestFailed:
    case HttpFailureKind::kJson:
    case HttpFailureKind::kNotSupported:
    case HttpFailureKind::kIo:
      return true;
    case HttpFailureKind::kTimedOut:
    case HttpFailureKind::kInvalidOperation:
    case HttpFailureKind::kArgument:
    case HttpFailureKind::kTooLarge:
      return false;
  }
  return false;
}

}  // namespace drav::HttpReadFailures
