#pragma once

// The request and response values that travel through a handler chain. A send
// ends with a Result<HttpResponse>; its reason codes are in http_error.h.
// Bodies are held in memory.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http_error.h"

namespace drav {

// Header fields in order; names compare case-insensitively.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  std::optional<std::string> Get(std::string_view name) const;  // the first value
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Contains(std::string_view name) const { return Get(name).has_value(); }
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Set(std::string name, std::string value);  // replaces every earlier value
  void Remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  bool operator==(const HttpHeaders&) const = default;

 private:
  std::vector<Field> fields_;
};

// The request option that carries a resend guard: a predicate consulted before
// every retry, redirect hop and resend after a 401.
inline constexpr std::string_view kResendGuardOption = "drav.may-resend";

using ResendGuard = std::function<bool()>;

// Takes the body of a successful (2xx) answer as it arrives, so that a
// download is never held whole in memory; any other answer keeps its body
// in the response as usual. Called on the transport's loop.
class IResponseBodySink {
 public:
  virtual ~IResponseBodySink() = default;
  // Once per answer, before its first byte (for an empty body, when it
  // ends). An error ends the exchange with that error.
  virtual Result<void> Begin(int status, const HttpHeaders& headers) = 0;
  // The next bytes of the body; an error ends the exchange with it.
  virtual Result<void> Write(std::string_view bytes) = 0;
};

// Whether the body of a failure's answer (status 400 and above) is read.
// Skipped: the exchange ends after the answer's headers and the response
// carries its status with an empty body, for callers that read only a
// success's body (a large error page costs nothing then).
enum class FailureBody { kRead, kSkipped };

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  HttpHeaders headers;
  std::optional<std::string> body;
  // None: the response keeps the body.
  std::shared_ptr<IResponseBodySink> body_sink;
  FailureBody failure_body = FailureBody::kRead;
  std::map<std::string, ResendGuard, std::less<>> options;

  // The guard under kResendGuardOption, or none.
  const ResendGuard* Guard() const;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // decompressed
  // The URL of the request this answers, after any redirects that were
  // followed on the way.
  std::string request_url;
  // The request's body sink took the body (`body` stays empty).
  bool body_streamed = false;
};

// A 2xx status.
inline bool IsSuccessStatus(int status) { return status >= 200 && status < 300; }

}  // namespace drav
