#pragma once

// The reason codes an HTTP send or a WebSocket may fail with, beside the
// shared ones of core/base (cancelled, timeout, io, too_large,
// invalid_operation, argument).

#include <string_view>
#include <system_error>

#include "core/base/error.h"

namespace drav {

enum class HttpReason {
  // The request could not be sent or answered (connect, TLS, protocol).
  kRequestFailed,
  // A local-destination check refused the URL; a request failure to every
  // caller that retries or reads failures as transient.
  kRefusedDestination,
  // A body that is not the expected JSON.
  kJson,
  // A body that cannot be read in the expected form.
  kNotSupported,
  // The configured server URL is not an absolute http or https URL.
  kUnusableServerUrl,
};
constexpr std::string_view ReasonText(HttpReason reason) {
  switch (reason) {
    case HttpReason::kRequestFailed:
      return "request_failed";
    case HttpReason::kRefusedDestination:
      return "refused_destination";
    case HttpReason::kJson:
      return "json";
    case HttpReason::kNotSupported:
      return "not_supported";
    case HttpReason::kUnusableServerUrl:
      return "unusable_server_url";
  }
  return {};
}

// True for a request that could not be sent or answered, a refused
// destination included.
inline bool IsRequestFailure(const Error& error) {
  return error.Is(HttpReason::kRequestFailed) || error.Is(HttpReason::kRefusedDestination);
}

// The category of a failed transfer's libcurl code, kept as the system error
// of a request failure.
const std::error_category& CurlErrorCategory();

// True when the request failed before any byte of it can have reached the
// server: name resolution, connecting, or the TLS handshake.
bool FailedBeforeSending(const Error& error);

}  // namespace drav
