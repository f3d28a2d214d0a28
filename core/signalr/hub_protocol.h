#pragma once

// The JSON hub protocol: the negotiate answer, records separated by 0x1E,
// the handshake, and the message kinds. Arguments, results and stream items are kept as raw JSON
// text, byte for byte as they came, for the caller's own JSON contract.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/signalr/hub_error.h"

namespace drav::signalr {

inline constexpr char kRecordSeparator = '\x1e';

enum class MessageType {
  kInvocation = 1,
  kStreamItem = 2,
  kCompletion = 3,
  kStreamInvocation = 4,
  kCancelInvocation = 5,
  kPing = 6,
  kClose = 7,
};

// One hub message. Which members are meaningful depends on `type`.
struct HubMessage {
  MessageType type = MessageType::kPing;
  std::optional<std::string> invocation_id;  // invocations, stream items, completions, cancels
  std::string target;                        // invocations
  std::vector<std::string> arguments;        // invocations: raw JSON of each argument
  std::vector<std::string> stream_ids;       // invocations
  std::optional<std::string> result;         // completions: raw JSON; stream items: the item
  std::optional<std::string> error;          // completions, close
  bool allow_reconnect = false;              // close
  bool operator==(const HubMessage&) const = default;
};

// Splits off every complete record of `buffer` (without separators) and
// leaves an unfinished tail in it.
std::vector<std::string> TakeRecords(std::string& buffer);

// Reads one record (no separator). Unknown message types come back as none
// with no error, so that a newer server's extras are skipped.
Result<std::optional<HubMessage>> ParseHubMessage(std::string_view record);

// What the two ends of a record too long to keep tell of it. The members of
// `head` (its first bytes) are read in order until the text runs out; those
// of `end` (its last bytes, without the separator) from the record's closing
// brace back until the text runs out, so a member after the one that was too
// long (an invocation id after its arguments) is known too. A member found in
// both is the one of `end`, as a later duplicate wins.
struct HubRecordHead {
  std::optional<int64_t> type;
  std::optional<std::string> invocation_id;
  std::optional<std::string> target;
};
HubRecordHead ReadHubRecordHead(std::string_view head, std::string_view end);

// Writes one record, separator included.
std::string WriteHubMessage(const HubMessage& message);

// What a negotiate answer gives the client: the connection's id, and the
// token that names it in the WebSocket URL (the id itself before version 1).
struct NegotiateResponse {
  std::string connection_id;
  std::string connection_token;
  bool operator==(const NegotiateResponse&) const = default;
};
// Reads the body of a negotiate answer. The server's "error" fails it with
// its text (kTransport), as do a redirect (which this client does not
// follow) and a server that does not offer WebSockets; a body without an id
// or a token fails with kProtocol.
Result<NegotiateResponse> ParseNegotiateResponse(std::string_view body);

// The client's handshake request, separator included.
std::string HandshakeRequest();
// Reads the server's handshake answer: an error (kTransport, the server's
// text) when it carries "error".
Result<void> ParseHandshakeResponse(std::string_view record);
// Reads a client's handshake request: the protocol name and version.
Result<std::pair<std::string, int>> ParseHandshakeRequest(std::string_view record);

// JSON string literal of `text` (quotes included).
std::string JsonString(std::string_view text);

}  // namespace drav::signalr
