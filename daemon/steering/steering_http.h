#pragma once

// The steering socket's small HTTP/1.1: one request per connection, POST
// with a JSON body, read under strict size limits; answers that always close
// the connection. Written by hand on purpose: a general parser would accept
// chunked bodies, keep-alive and sizes the plug-in never sends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/base/error.h"

namespace drav {

struct SteeringHttpRequest {
  std::string method;  // as sent
  std::string path;    // the target up to the first "?"
  std::string body;    // exactly Content-Length bytes
  bool operator==(const SteeringHttpRequest&) const = default;
};

// A request the reader refuses: the error's http_status and code are the
// answer's status and error code ("headers_too_large", ...).
Error SteeringHttpRefusal(int status, std::string_view code);

// Told once the attempt to write an answer is over, whether or not the
// bytes reached the peer.
class ISteeringAnswerWritten {
 public:
  virtual ~ISteeringAnswerWritten() = default;
  virtual void Written() = 0;
};

struct SteeringHttpResponse {
  int32_t status = 200;
  std::string body;  // encoded JSON, or empty
  // Optional: none when no one waits for the answer to be written.
  std::shared_ptr<ISteeringAnswerWritten> written;
  // Written even when the binding retired while the route ran: the answer
  // settles what the route already asked the server for.
  bool outlives_binding = false;

  // {"error":"<code>"} with the status.
  static SteeringHttpResponse Error(int32_t status, std::string_view code);
  // The reason phrase of a status ("Status" for one outside the table).
  static std::string_view Reason(int32_t status);
  // The bytes on the wire: a 204 is the status line and "Connection: close"
  // only; every other answer carries its JSON type and length (and
  // "Allow: POST" for a 405).
  std::string Encode() const;
};

struct SteeringHttpHead {
  std::string method;
  std::string path;
  int64_t content_length = 0;
  bool operator==(const SteeringHttpHead&) const = default;
};

class SteeringHttpReader {
 public:
  static constexpr size_t kHeadLimit = 8192;
  static constexpr int64_t kBodyLimit = 65536;

  // The rules of a request head (the bytes before CR LF CR LF), the first
  // breach deciding: 400 "malformed_request", 501
  // "transfer_encoding_unsupported", 413 "body_too_large".
  static Result<SteeringHttpHead> ParseHead(std::string_view head, int64_t body_limit = kBodyLimit);

  // Reads one request. None: the peer closed before a whole request
  // arrived. A refusal carries its status; other errors are the socket's
  // (a cancelled read among them).
  static boost::asio::awaitable<Result<std::optional<SteeringHttpRequest>>> ReadAsync(
      boost::asio::local::stream_protocol::socket& socket, size_t head_limit = kHeadLimit,
      int64_t body_limit = kBodyLimit);
};

}  // namespace drav
