#include "daemon/steering/steering_http.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view TrimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsForbiddenValueChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x08 || (byte >= 0x0A && byte <= 0x1F) || byte == 0x7F;
}

Error Malformed() { return SteeringHttpRefusal(400, "malformed_request"); }

}  // namespace

Error SteeringHttpRefusal(int status, std::string_view code) {
  Error error = Error::Make(code, std::string(code));
  error.http_status = status;
  return error;
}

SteeringHttpResponse SteeringHttpResponse::Error(int32_t status, std::string_view code) {
  // The codes are fixed snake_case words: nothing in them needs escaping.
  return {.status = status, .body = "{\"error\":\"" + std::string(code) + "\"}", .written = nullptr};
}

std::string_view SteeringHttpResponse::Reason(int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string SteeringHttpResponse::Encode() const {
  if (status == 204) return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  std::string out;
  out.reserve(128 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += Reason(status);
  out += "\r\n";
  if (status == 405) out += "Allow: POST\r\n";
  out += "Content-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

Result<SteeringHttpHead> SteeringHttpReader::ParseHead(std::string_view head, int64_t body_limit) {
  // Each byte is one ISO-8859-1 character, so the text is examined as bytes.
  size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  std::array<std::string_view, 3> parts;
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t space = request_line.find(' ', start);
    if (count == parts.size()) return Malformed();
    parts[count++] = request_line.substr(start, space == std::string_view::npos ? space : space - start);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (count != 3) return Malformed();
  const auto [method, target, version] = parts;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Malformed();
  if (!IsToken(method)) return Malformed();
  if (target.empty() || target.front() != '/') return Malformed();
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return Malformed();
  }

  SteeringHttpHead result{.method = std::string(method), .path = std::string(target.substr(0, target.find('?')))};
  bool has_length = false;
  while (line_end != std::string_view::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Malformed();
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return Malformed();
    const std::string_view value = TrimSpacesAndTabs(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), IsForbiddenValueChar)) return Malformed();
    if (EqualsIgnoringAsciiCase(name, "transfer-encoding")) {
      return SteeringHttpRefusal(501, "transfer_encoding_unsupported");
    }
    if (!EqualsIgnoringAsciiCase(name, "content-length")) continue;
    if (has_length || value.empty()) return Malformed();
    has_length = true;
    int64_t length = 0;
    bool too_large = false;
    for (char c : value) {
      if (c < '0' || c > '9') return Malformed();
      if (!too_large) {
        length = length * 10 + (c - '0');
        too_large = length > std::numeric_limits<int32_t>::max();
      }
    }
    if (too_large || length > body_limit) return SteeringHttpRefusal(413, "body_too_large");
    result.content_length = length;
  }
  return result;
}

asio::awaitable<Result<std::optional<SteeringHttpRequest>>> SteeringHttpReader::ReadAsync(
    asio::local::stream_protocol::socket& socket, size_t head_limit, int64_t body_limit) {
  auto socket_error = [](const boost::system::error_code& ec) -> Result<std::optional<SteeringHttpRequest>> {
    if (ec == asio::error::eof) return std::optional<SteeringHttpRequest>();
    if (ec == asio::error::operation_aborted) return Error::Cancelled();
    Error error = Error::Make(ErrorReason::kIo, "Steering socket read failed: " + ec.message());
    error.system = ec;
    return error;
  };
  std::vector<char> head(head_limit);
  size_t filled = 0;
  size_t terminator = std::string_view::npos;
  boost::system::error_code ec;
  while (terminator == std::string_view::npos) {
    if (filled == head.size()) co_return SteeringHttpRefusal(431, "headers_too_large");
    const size_t read = co_await socket.async_read_some(asio::buffer(head.data() + filled, head.size() - filled),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socket_error(ec);
    // A terminator split over two reads starts at most three bytes back.
    const size_t from = filled >= 3 ? filled - 3 : 0;
    filled += read;
    terminator = std::string_view(head.data(), filled).find(kTerminator, from);
  }
  Result<SteeringHttpHead> parsed = ParseHead(std::string_view(head.data(), terminator), body_limit);
  if (!parsed) co_return parsed.error();

  SteeringHttpRequest request{.method = std::move(parsed->method), .path = std::move(parsed->path), .body = {}};
  const auto length = static_cast<size_t>(parsed->content_length);
  request.body.resize(length);
  const size_t after = terminator + kTerminator.size();
  // Bytes past the body are never read as another request.
  const size_t already = std::min(length, filled - after);
  std::copy_n(head.data() + after, already, request.body.data());
  size_t got = already;
  while (got < length) {
    const size_t read = co_await socket.async_read_some(asio::buffer(request.body.data() + got, length - got),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socket_error(ec);
    got += read;
  }
  co_return std::optional<SteeringHttpRequest>(std::move(request));
}

}  // namespace drav
