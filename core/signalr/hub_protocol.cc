#include "core/signalr/hub_protocol.h"

#include <charconv>

#include <boost/json/serialize.hpp>

#include "core/json/element_access.h"
#include "core/json/reader.h"

namespace drav::signalr {
namespace {

namespace bj = boost::json;

// The protocol record adds two levels around the payload; allow the payload
// the depth that our JSON contract allows.
constexpr int kMaxRecordDepth = json::kMaxDepth + 2;
// The longest member read again from a dropped record's end (a type, an id,
// a target).
constexpr size_t kMaxEndMemberBytes = 4096;

Error ProtocolError(std::string message) { return Error::Make(HubReason::kProtocol, std::move(message)); }

// The hub's reading rules with exact member names, as the protocol has them.
// Lone UTF-16 surrogate escapes (a string cut in the middle of an emoji) read
// as U+FFFD, as the official clients do; raw arguments keep them as sent and
// are read by the same rules (json::HubOptions).
json::Options RecordOptions() {
  json::Options options = json::HubOptions();
  options.case_insensitive_names = false;
  options.max_depth = kMaxRecordDepth;
  return options;
}

Error InvalidJson(const json::Reader& reader) {
  return ProtocolError("Invalid JSON in a hub record: " + reader.TakeError().message);
}

Result<json::JsonObject> ReadObject(std::string_view record) {
  Result<json::JsonElement> element = json::ParseElement(record, RecordOptions());
  if (!element) return ProtocolError("Invalid JSON in a hub record: " + element.error().message);
  std::optional<json::JsonObject> object = json::ObjectOf(*element);
  if (!object) return ProtocolError("A hub record is not a JSON object.");
  return std::move(*object);
}

// A member that must be a string when present; null reads as absent.
struct StringMember {
  std::optional<std::string> value;
  bool malformed = false;

  void Take(const json::Reader& reader) {
    value.reset();
    malformed = false;
    if (reader.token() == json::Token::kString) {
      value.emplace(reader.Text());
    } else if (reader.token() != json::Token::kNull) {
      malformed = true;
    }
  }
};

// The raw text of each element of the array the reader stands on, byte for
// byte as the record has it.
bool TakeRawElements(json::Reader& reader, std::vector<std::string>& out) {
  out.clear();
  while (true) {
    if (!reader.Read()) return false;
    if (reader.token() == json::Token::kEndArray) return true;
    std::string_view source;
    if (!SkipValue(reader, source)) return false;
    out.emplace_back(source);
  }
}

// The members of one record as read, before its type says which of them
// matter; a repeated member counts with its last value.
struct RecordMembers {
  std::optional<int64_t> type;
  StringMember invocation_id;
  StringMember error;
  StringMember target;
  std::optional<std::vector<std::string>> arguments;
  std::vector<std::string> stream_ids;
  bool stream_ids_malformed = false;
  std::optional<std::string> result;
  std::optional<std::string> item;
  bool allow_reconnect = false;
};

// Reads the value the reader stands on into the member `name`.
bool ReadMember(json::Reader& reader, std::string_view name, RecordMembers& members) {
  const json::Token token = reader.token();
  std::string_view source;
  if (name == "type") {
    members.type.reset();
    if (token == json::Token::kNumber) {
      const std::string_view text = reader.number_text();
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) members.type = value;
    }
  } else if (name == "invocationId") {
    members.invocation_id.Take(reader);
  } else if (name == "error") {
    members.error.Take(reader);
  } else if (name == "target") {
    members.target.Take(reader);
  } else if (name == "arguments" && token == json::Token::kBeginArray) {
    return TakeRawElements(reader, members.arguments.emplace());
  } else if (name == "arguments") {
    members.arguments.reset();
  } else if (name == "streamIds" && token == json::Token::kBeginArray) {
    members.stream_ids.clear();
    members.stream_ids_malformed = false;
    while (true) {
      if (!reader.Read()) return false;
      if (reader.token() == json::Token::kEndArray) return true;
      if (reader.token() == json::Token::kString) {
        members.stream_ids.emplace_back(reader.Text());
      } else {
        members.stream_ids_malformed = true;
        if (!reader.Skip()) return false;
      }
    }
  } else if (name == "streamIds") {
    members.stream_ids.clear();
    members.stream_ids_malformed = false;
  } else if (name == "result" || name == "item") {
    if (!SkipValue(reader, source)) return false;
    (name == "result" ? members.result : members.item) = std::string(source);
    return true;
  } else if (name == "allowReconnect" && (token == json::Token::kTrue || token == json::Token::kFalse)) {
    members.allow_reconnect = token == json::Token::kTrue;
  }
  return reader.Skip();
}

}  // namespace

std::vector<std::string> TakeRecords(std::string& buffer) {
  std::vector<std::string> records;
  size_t start = 0;
  for (size_t end; (end = buffer.find(kRecordSeparator, start)) != std::string::npos; start = end + 1) {
    records.emplace_back(buffer, start, end - start);
  }
  buffer.erase(0, start);
  return records;
}

Result<std::optional<HubMessage>> ParseHubMessage(std::string_view record) {
  // Read once, by the contract's reader: arguments, results and stream items
  // are kept as the text they arrived as.
  json::Reader reader(record, RecordOptions());
  if (!reader.Read()) return InvalidJson(reader);
  if (reader.token() != json::Token::kBeginObject) {
    if (!reader.Skip() || !reader.Finish()) return InvalidJson(reader);
    return ProtocolError("A hub record is not a JSON object.");
  }
  RecordMembers members;
  std::string name;
  while (true) {
    if (!reader.Read()) return InvalidJson(reader);
    if (reader.token() == json::Token::kEndObject) break;
    reader.TextTo(name);
    if (!reader.Read() || !ReadMember(reader, name, members)) return InvalidJson(reader);
  }
  if (!reader.Finish()) return InvalidJson(reader);

  if (!members.type) return ProtocolError("Invalid payload: 'type' is missing or not an integer.");
  const int64_t type = *members.type;
  if (type < 1 || type > 7) return std::optional<HubMessage>();

  HubMessage message;
  message.type = static_cast<MessageType>(type);
  if (members.invocation_id.malformed) return ProtocolError("'invocationId' must be a string.");
  message.invocation_id = std::move(members.invocation_id.value);
  if (members.error.malformed) return ProtocolError("'error' must be a string.");
  message.error = std::move(members.error.value);
  if (members.stream_ids_malformed) return ProtocolError("'streamIds' must hold strings.");
  message.stream_ids = std::move(members.stream_ids);
  const bool has_arguments = members.arguments.has_value();
  if (has_arguments) message.arguments = std::move(*members.arguments);
  if (message.type == MessageType::kCompletion) message.result = std::move(members.result);
  if (message.type == MessageType::kStreamItem) message.result = std::move(members.item);

  switch (message.type) {
    case MessageType::kInvocation:
    case MessageType::kStreamInvocation: {
      if (!members.target.value) {
        return ProtocolError("Invalid payload for an invocation: 'target' is missing.");
      }
      message.target = std::move(*members.target.value);
      if (!has_arguments) return ProtocolError("Invalid payload for an invocation: 'arguments' is missing.");
      if (message.type == MessageType::kStreamInvocation && !message.invocation_id) {
        return ProtocolError("Invalid payload for a stream invocation: 'invocationId' is missing.");
      }
      break;
    }
    case MessageType::kStreamItem:
    case MessageType::kCompletion:
    case MessageType::kCancelInvocation:
      if (!message.invocation_id) return ProtocolError("Invalid payload: 'invocationId' is missing.");
      if (message.type == MessageType::kCompletion && message.result && message.error) {
        return ProtocolError("Invalid payload for a completion: both 'result' and 'error'.");
      }
      if (message.type == MessageType::kStreamItem && !message.result) {
        return ProtocolError("Invalid payload for a stream item: 'item' is missing.");
      }
      break;
    case MessageType::kClose:
      message.allow_reconnect = members.allow_reconnect;
      break;
    case MessageType::kPing:
      break;
  }
  return std::optional<HubMessage>(std::move(message));
}

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a record's top-level members backwards from its closing brace. A
// quote is one that opens or closes a string exactly when an even number of
// backslashes comes before it (outside strings there are none), so strings,
// and with them nested values, are found from their ends.
class RecordEndReader {
 public:
  explicit RecordEndReader(std::string_view text) : text_(text), at_(text.size()) {}

  // The text of each member, `"name":value`, last first, until the text
  // runs out or stops being JSON.
  std::vector<std::string_view> Members() {
    std::vector<std::string_view> members;
    if (!Take('}')) return members;
    SkipSpace();
    if (at_ > 0 && text_[at_ - 1] == '{') return members;
    while (true) {
      SkipSpace();
      const size_t value_end = at_;
      if (!SkipValue() || !Take(':') || !(SkipSpace(), SkipString())) return members;
      members.push_back(text_.substr(at_, value_end - at_));
      // Another member before it, or the record's opening brace (or text
      // that is not JSON): the members are all read.
      if (!Take(',')) return members;
    }
  }

 private:
  void SkipSpace() {
    while (at_ > 0 && IsJsonSpace(text_[at_ - 1])) --at_;
  }
  bool Take(char c) {
    SkipSpace();
    if (at_ == 0 || text_[at_ - 1] != c) return false;
    --at_;
    return true;
  }
  bool IsDelimiter(size_t quote) const {
    size_t backslashes = 0;
    while (quote > backslashes && text_[quote - backslashes - 1] == '\\') ++backslashes;
    return backslashes % 2 == 0;
  }
  // Steps back over the string that ends before `at_`.
  bool SkipString() {
    if (at_ == 0 || text_[at_ - 1] != '"') return false;
    for (size_t i = at_ - 1; i > 0; --i) {
      if (text_[i - 1] == '"' && IsDelimiter(i - 1)) {
        at_ = i - 1;
        return true;
      }
    }
    return false;
  }
  bool SkipValue() {
    if (at_ == 0) return false;
    const char last = text_[at_ - 1];
    if (last == '"') return SkipString();
    if (last != '}' && last != ']') {
      const size_t end = at_;
      while (at_ > 0 && !IsJsonSpace(text_[at_ - 1]) &&
             std::string_view(":,[{").find(text_[at_ - 1]) == std::string_view::npos) {
        --at_;
      }
      return at_ < end;
    }
    size_t depth = 0;
    while (at_ > 0) {
      const char c = text_[at_ - 1];
      if (c == '"') {
        if (!SkipString()) return false;
        continue;
      }
      --at_;
      if (c == '}' || c == ']') ++depth;
      if ((c == '{' || c == '[') && --depth == 0) return true;
    }
    return false;
  }

  std::string_view text_;
  size_t at_;
};

// The wanted members of a record's text, read in order; a later duplicate
// wins.
void ReadRecordMembers(std::string_view text, RecordMembers& members) {
  json::Reader reader(text, RecordOptions());
  std::string name;
  if (reader.Read() && reader.token() == json::Token::kBeginObject) {
    while (reader.Read() && reader.token() != json::Token::kEndObject) {
      reader.TextTo(name);
      if (!reader.Read() || !ReadMember(reader, name, members)) break;
    }
  }
}

}  // namespace

HubRecordHead ReadHubRecordHead(std::string_view head, std::string_view end) {
  RecordMembers members;
  ReadRecordMembers(head, members);
  // Only the short members are read again (the one too long is what the
  // record was dropped for), in their order, after the head's.
  std::vector<std::string_view> found = RecordEndReader(end).Members();
  for (auto member = found.rbegin(); member != found.rend(); ++member) {
    if (member->size() > kMaxEndMemberBytes) continue;
    ReadRecordMembers("{" + std::string(*member) + "}", members);
  }
  return HubRecordHead{
      .type = members.type,
      .invocation_id = members.invocation_id.malformed ? std::nullopt : std::move(members.invocation_id.value),
      .target = std::move(members.target.value)};
}

std::string JsonString(std::string_view text) { return bj::serialize(bj::string_view(text.data(), text.size())); }

std::string WriteHubMessage(const HubMessage& message) {
  std::string out = "{\"type\":";
  out += std::to_string(static_cast<int>(message.type));
  if (message.invocation_id) {
    out += ",\"invocationId\":";
    out += JsonString(*message.invocation_id);
  }
  switch (message.type) {
    case MessageType::kInvocation:
    case MessageType::kStreamInvocation: {
      out += ",\"target\":";
      out += JsonString(message.target);
      out += ",\"arguments\":[";
      for (size_t i = 0; i < message.arguments.size(); ++i) {
        if (i > 0) out += ',';
        out += message.arguments[i];
      }
      out += ']';
      if (!message.stream_ids.empty()) {
        out += ",\"streamIds\":[";
        for (size_t i = 0; i < message.stream_ids.size(); ++i) {
          if (i > 0) out += ',';
          out += JsonString(message.stream_ids[i]);
        }
        out += ']';
      }
      break;
    }
    case MessageType::kStreamItem:
      out += ",\"item\":";
      out += message.result.value_or("null");
      break;
    case MessageType::kCompletion:
      if (message.error) {
        out += ",\"error\":";
        out += JsonString(*message.error);
      } else if (message.result) {
        out += ",\"result\":";
        out += *message.result;
      }
      break;
    case MessageType::kClose:
      if (message.error) {
        out += ",\"error\":";
        out += JsonString(*message.error);
      }
      if (message.allow_reconnect) out += ",\"allowReconnect\":true";
      break;
    case MessageType::kCancelInvocation:
    case MessageType::kPing:
      break;
  }
  out += '}';
  out += kRecordSeparator;
  return out;
}

Result<NegotiateResponse> ParseNegotiateResponse(std::string_view body) {
  Error bad = Error::Make(HubReason::kProtocol, "Invalid negotiation response received.");
  const Result<json::JsonObject> parsed = json::ParseObject(body);
  if (!parsed) return bad;
  const json::JsonObject& object = *parsed;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::JsonElement* value = object.Find(key);
    return value != nullptr ? json::StringOf(*value) : std::nullopt;
  };
  if (auto error = text("error")) return Error::Make(HubReason::kTransport, *error);
  if (object.Find("url") != nullptr) {
    return Error::Make(HubReason::kTransport, "The server redirected negotiation, which this client does not follow.");
  }
  auto connection_id = text("connectionId");
  if (!connection_id) return bad;
  int64_t version = 0;
  if (const json::JsonElement* given = object.Find("negotiateVersion")) version = json::Int64Of(*given).value_or(0);
  auto token = version >= 1 ? text("connectionToken") : connection_id;
  if (!token) return bad;
  bool websockets = false;
  const json::JsonElement* transports = object.Find("availableTransports");
  if (const auto listed = transports != nullptr ? json::ArrayOf(*transports) : std::nullopt) {
    for (const json::JsonElement& transport : *listed) {
      websockets |= json::StringMemberOf(transport, "transport") == "WebSockets";
    }
  }
  if (!websockets) return Error::Make(HubReason::kTransport, "The server does not offer the WebSockets transport.");
  return NegotiateResponse{.connection_id = std::move(*connection_id), .connection_token = std::move(*token)};
}

std::string HandshakeRequest() { return std::string("{\"protocol\":\"json\",\"version\":1}") + kRecordSeparator; }

Result<void> ParseHandshakeResponse(std::string_view record) {
  auto parsed = ReadObject(record);
  if (!parsed) return parsed.error();
  const json::JsonElement* error = parsed->Find("error");
  if (error == nullptr || error->kind() == json::JsonElement::Kind::kNull) return {};
  const std::optional<std::string> text = json::StringOf(*error);
  if (!text) return ProtocolError("'error' must be a string.");
  return Error::Make(HubReason::kTransport, "Unable to complete handshake with the server due to an error: " + *text);
}

Result<std::pair<std::string, int>> ParseHandshakeRequest(std::string_view record) {
  auto parsed = ReadObject(record);
  if (!parsed) return parsed.error();
  const json::JsonElement* protocol = parsed->Find("protocol");
  const json::JsonElement* version = parsed->Find("version");
  std::optional<std::string> name = protocol != nullptr ? json::StringOf(*protocol) : std::nullopt;
  const std::optional<int64_t> number = version != nullptr ? json::Int64Of(*version) : std::nullopt;
  if (!name || !number) return ProtocolError("Invalid handshake request.");
  return std::pair<std::string, int>(std::move(*name), static_cast<int>(*number));
}

}  // namespace drav::signalr
