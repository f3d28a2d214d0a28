#pragma once

// The request and response values that travel through a handler chain, and
// the failures a send may end with. Bodies are held in memory.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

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

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  HttpHeaders headers;
  std::optional<std::string> body;
  std::map<std::string, ResendGuard, std::less<>> options;

  // The guard under kResendGuardOption, or none.
  const ResendGuard* Guard() const;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // decompressed
};

enum class HttpFailureKind {
  kRequestFailed,     // the request could not be sent or answered (connect, TLS, protocol, refused destination)
  kCancelled,         // the caller or a time limit ended the operation
  kTimedOut,          // a bounded open that got no answer in time
  kJson,              // a body that is not the expected JSON
  kNotSupported,      // a body that cannot be read in the expected form
  kIo,                // a local input/output failure
  kInvalidOperation,  // a programming or state error
  kArgument,          // a bad argument
  kTooLarge,          // an answer larger than the limit kept in memory
};

struct HttpFailure {
  HttpFailure() = default;
  HttpFailure(HttpFailureKind failure_kind, std::string failure_message, std::shared_ptr<const HttpFailure> inner_failure = {},
              bool refused = false)
      : kind(failure_kind), message(std::move(failure_message)), inner(std::move(inner_failure)),
        refused_destination(refused) {}

  HttpFailureKind kind = HttpFailureKind::kRequestFailed;
  std::string message;
  std::shared_ptr<const HttpFailure> inner;
  // Set when a local-destination check refused the URL (a kind of request failure).
  bool refused_destination = false;
  // The HTTP status of a refused WebSocket upgrade.
  std::optional<int> http_status;

  static HttpFailure RequestFailed(std::string message) { return {HttpFailureKind::kRequestFailed, std::move(message), {}, false}; }
  static HttpFailure Cancelled(std::string message = "The operation was canceled.") {
    return {HttpFailureKind::kCancelled, std::move(message), {}, false};
  }
};

// Lets boost::system::result<T, HttpFailure>::value() raise on a failure.
[[noreturn]] void throw_exception_from_error(const HttpFailure& failure, const boost::source_location& location);

template <typename T>
using HttpResultOf = boost::system::result<T, HttpFailure>;
using HttpResult = HttpResultOf<HttpResponse>;

}  // namespace drav
