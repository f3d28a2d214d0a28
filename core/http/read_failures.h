#pragma once

// Which failures of a read from the server are transient: the server reads of
// other components catch exactly these and treat them as no answer for this
// attempt.

#include "core/async/cancellation.h"
#include "core/http/http_message.h"

namespace drav::HttpReadFailures {

// A cancellation is transient only when the caller did not cancel (it was a
// time-out); request, JSON, not-supported and I/O failures are transient;
// every other failure is not.
bool IsTransient(const Error& failure, const CancelToken& caller);

}  // namespace drav::HttpReadFailures
