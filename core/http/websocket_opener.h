#pragma once

// Opens a WebSocket (ws or wss) within one time limit that covers every step
// (name resolution, connect, TLS, upgrade), with the upgrade headers the
// server expects, and reports a refused bearer (401 on the upgrade) in one
// line. This is the one WebSocket stack: the hub's transport opens its socket
// here too.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/http/bearer_rejection_report.h"
#include "core/http/http_message.h"

namespace drav {

inline constexpr std::chrono::milliseconds kDefaultWebSocketOpenLimit{30'000};
// The largest incoming message kept in memory. A longer one is read to its end
// and dropped (only its head and its end are kept, see WebSocketMessage); the
// connection stays usable.
inline constexpr size_t kMaxWebSocketMessageBytes = 16 * 1024 * 1024;
// How much of a dropped message is kept at each end, so that its reader can
// tell what it was (which request to refuse) whatever order its members come
// in.
inline constexpr size_t kDroppedMessageHeadBytes = 64 * 1024;

// One incoming message (text or binary). A message over the size limit is
// `dropped`: `text` then holds only its first kDroppedMessageHeadBytes and
// `tail` its last ones (those after the head).
struct WebSocketMessage {
  std::string text;
  bool dropped = false;
  std::string tail;
};

// Adds `more` to `kept`, which keeps only the last kDroppedMessageHeadBytes
// (a message's end while the rest is dropped).
inline void KeepEnd(std::string& kept, std::string_view more) {
  if (more.size() >= kDroppedMessageHeadBytes) {
    kept.assign(more.substr(more.size() - kDroppedMessageHeadBytes));
    return;
  }
  kept += more;
  // Trimmed once it holds twice the bound, so that appends cost no shift each.
  if (kept.size() >= 2 * kDroppedMessageHeadBytes) kept.erase(0, kept.size() - kDroppedMessageHeadBytes);
}

// What KeepEnd kept: the last kDroppedMessageHeadBytes of it.
inline std::string_view KeptEnd(std::string_view kept) {
  return kept.size() > kDroppedMessageHeadBytes ? kept.substr(kept.size() - kDroppedMessageHeadBytes) : kept;
}

// An open WebSocket (ws or wss). Loop-only; one reader and one writer at a
// time, which may overlap.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // The next message. A failure carries the socket's own error text as its
  // message.
  virtual boost::asio::awaitable<Result<WebSocketMessage>> ReadAsync(CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<void>> WriteTextAsync(std::string text, CancelToken cancel) = 0;
  // Takes a text message whole in the call, when the socket allows it (a
  // plain TCP socket, no write under way): true when all of it is with the
  // kernel, false when the rest leaves as the peer reads (WaitWrittenAsync
  // waits for it), or the failure. None when the socket does not allow it:
  // nothing was taken, WriteTextAsync is for it.
  virtual std::optional<Result<bool>> WriteTextNow(std::string_view text) {
    (void)text;
    return std::nullopt;
  }
  // Ends once what WriteTextNow took is all with the kernel, or with the
  // failure that stopped it.
  virtual boost::asio::awaitable<Result<void>> WaitWrittenAsync() { co_return Result<void>(); }
  // A close handshake bounded by `timeout`; after it, or when the handshake
  // cannot finish in time (a write the peer never reads holds it up), the
  // socket is shut hard. May be called more than once and concurrently: one
  // handshake runs, later callers wait for it.
  virtual boost::asio::awaitable<void> CloseAsync(std::chrono::milliseconds timeout) = 0;
  // Shuts the socket at once; pending reads and writes fail.
  virtual void Abort() = 0;
};

// Answers the bearer to send, or none.
using TokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct WebSocketOpenOptions {
  TokenProvider token_provider;  // may be empty
  HttpHeaders extra_headers;     // e.g. the observation headers, sent in order
  std::optional<std::chrono::milliseconds> open_limit;  // none: 30 s
  size_t max_message_bytes = kMaxWebSocketMessageBytes;
};

// Connects and upgrades. Sends "X-Requested-With: XMLHttpRequest" and, for a
// non-blank token, "Authorization: Bearer <token>". A limit that passes first
// fails with kTimedOut "No answer from <host> within <N>s while opening the
// WebSocket."; the caller's cancellation fails with kCancelled; a refused
// upgrade fails with kRequestFailed and its HTTP status, and a 401 is reported
// to `sink` first. `clock` times the open and the connection's close, and
// must outlive the connection.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> ConnectWebSocketAsync(
    std::string url, WebSocketOpenOptions options, const Clock& clock, ReportSink sink, CancelToken cancel);


}  // namespace drav
