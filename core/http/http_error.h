#pragma once

// The reason codes an HTTP send or a WebSocket may fail with, beside the
// shared ones of core/base (cancelled, timeout, io, too_large,
// invalid_operation, argument).

#include <string_view>
#include <system_error>

#include "core/base/error.h"

namespace drav {

namespace reason {
// The request could not be sent or answered (connect, TLS, protocol).
inline constexpr std::string_view kRequestFailed = "request_failed";
// A local-destination check refused the URL; a request failure to every
// caller that retries or reads failures as transient.
inline constexpr std::string_view kRefusedDestination = "refused_destination";
// A body that is not the expected JSON.
inline constexpr std::string_view kJson = "json";
// A body that cannot be read in the expected form.
inline constexpr std::string_view kNotSupported = "not_supported";
// The configured server URL is not an absolute http or https URL.
inline constexpr std::string_view kUnusableServerUrl = "unusable_server_url";
}  // namespace reason

// True for a request that could not be sent or answered, a refused
// destination included.
inline bool IsRequestFailure(const Error& error) {
  return error.Is(reason::kRequestFailed) || error.Is(reason::kRefusedDestination);
}

// The category of a failed transfer's libcurl code, kept as the system error
// of a request failure.
const std::error_category& CurlErrorCategory();

// True when the request failed before any byte of it can have reached the
// server: name resolution, connecting, or the TLS handshake.
bool FailedBeforeSending(const Error& error);

}  // namespace drav
