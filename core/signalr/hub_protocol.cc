#include "core/signalr/hub_protocol.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace drav::signalr {
namespace {

namespace bj = boost::json;

// The protocol record adds two levels around the payload; allow the payload
// the depth that our JSON contract allows.
constexpr unsigned kMaxRecordDepth = 66;

Error ProtocolError(std::string message) { return Error::Make(reason::kProtocol, std::move(message)); }

// Walks a record already validated as JSON, to find the exact text of
// member values.
class RawScanner {
 public:
  explicit RawScanner(std::string_view text) : text_(text) {}

  // Calls `on_member(key, raw_value)` for each member of the top-level object.
  template <typename F>
  void ForEachMember(F&& on_member) {
    SkipSpace();
    ++pos_;  // '{'
    for (;;) {
      SkipSpace();
      if (text_[pos_] == '}') return;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      std::string_view raw_key = SkipValue();
      SkipSpace();
      ++pos_;  // ':'
      SkipSpace();
      std::string_view value = SkipValue();
      on_member(DecodeKey(raw_key), value);
    }
  }

  // The raw elements of the array `raw_array`.
  static std::vector<std::string> Elements(std::string_view raw_array) {
    std::vector<std::string> out;
    RawScanner scanner(raw_array);
    scanner.SkipSpace();
    ++scanner.pos_;  // '['
    for (;;) {
      scanner.SkipSpace();
      char c = scanner.text_[scanner.pos_];
      if (c == ']') return out;
      if (c == ',') {
        ++scanner.pos_;
        continue;
      }
      out.emplace_back(scanner.SkipValue());
    }
  }

 private:
  static std::string DecodeKey(std::string_view raw_key) {
    if (raw_key.find('\\') == std::string_view::npos) return std::string(raw_key.substr(1, raw_key.size() - 2));
    bj::value decoded = bj::parse(raw_key);
    return std::string(decoded.as_string());
  }

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  void SkipString() {
    ++pos_;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view SkipValue() {
    size_t start = pos_;
    char c = text_[pos_];
    if (c == '"') {
      SkipString();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      do {
        char d = text_[pos_];
        if (d == '"') {
          SkipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0);
    } else {
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
             text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != '\n' && text_[pos_] != '\r') {
        ++pos_;
      }
    }
    return text_.substr(start, pos_ - start);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

int Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Peers send lone UTF-16 surrogate escapes (a string cut in the middle of an
// emoji); on the hub they read as U+FFFD, as the official clients do. Each is
// rewritten in place (both escapes are six characters), so the raw argument
// texts handed on are valid JSON too. None when there is nothing to rewrite.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view record) {
  std::optional<std::string> out;
  for (size_t i = 0; i + 1 < record.size(); ++i) {
    if (record[i] != '\\') continue;
    if (record[i + 1] != 'u') {
      ++i;
      continue;
    }
    const int unit = Hex4(record, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 5;
      continue;
    }
    if (unit <= 0xDBFF && i + 11 < record.size() && record[i + 6] == '\\' && record[i + 7] == 'u') {
      const int low = Hex4(record, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (!out) out.emplace(record);
    out->replace(i, 6, "\\uFFFD");
    i += 5;
  }
  return out;
}

Result<bj::value> ParseObject(std::string_view record, bj::storage_ptr storage) {
  bj::parse_options options;
  options.max_depth = kMaxRecordDepth;
  boost::system::error_code ec;
  bj::value value = bj::parse(record, ec, std::move(storage), options);
  if (ec) return ProtocolError("Invalid JSON in a hub record: " + ec.message());
  if (!value.is_object()) return ProtocolError("A hub record is not a JSON object.");
  return value;
}

Result<std::optional<std::string>> OptionalString(const bj::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::optional<std::string>();
  if (!it->value().is_string()) return ProtocolError("'" + std::string(key) + "' must be a string.");
  return std::optional<std::string>(std::string(it->value().as_string()));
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
  const std::optional<std::string> cleaned = ReplaceLoneSurrogates(record);
  if (cleaned) record = *cleaned;
  bj::monotonic_resource resource;
  auto parsed = ParseObject(record, &resource);
  if (!parsed) return parsed.error();
  const bj::object& object = parsed->as_object();
  auto type_it = object.find("type");
  if (type_it == object.end() || !type_it->value().is_int64()) {
    return ProtocolError("Invalid payload: 'type' is missing or not an integer.");
  }
  int64_t type = type_it->value().as_int64();
  if (type < 1 || type > 7) return std::optional<HubMessage>();

  HubMessage message;
  message.type = static_cast<MessageType>(type);
  auto id = OptionalString(object, "invocationId");
  if (!id) return id.error();
  message.invocation_id = std::move(*id);
  auto error = OptionalString(object, "error");
  if (!error) return error.error();
  message.error = std::move(*error);

  bool has_arguments = false;
  std::vector<std::string> raw_stream_ids;
  RawScanner(record).ForEachMember([&](const std::string& key, std::string_view raw) {
    if (key == "arguments") {
      has_arguments = raw.starts_with('[');
      if (has_arguments) message.arguments = RawScanner::Elements(raw);
    } else if (key == "streamIds" && raw.starts_with('[')) {
      raw_stream_ids = RawScanner::Elements(raw);
    } else if ((key == "result" && message.type == MessageType::kCompletion) ||
               (key == "item" && message.type == MessageType::kStreamItem)) {
      message.result = std::string(raw);
    }
  });

  for (const std::string& raw : raw_stream_ids) {
    bj::value id_value = bj::parse(raw, &resource);
    if (!id_value.is_string()) return ProtocolError("'streamIds' must hold strings.");
    message.stream_ids.emplace_back(id_value.as_string());
  }

  switch (message.type) {
    case MessageType::kInvocation:
    case MessageType::kStreamInvocation: {
      auto target = object.find("target");
      if (target == object.end() || !target->value().is_string()) {
        return ProtocolError("Invalid payload for an invocation: 'target' is missing.");
      }
      message.target = std::string(target->value().as_string());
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
      if (auto it = object.find("allowReconnect"); it != object.end() && it->value().is_bool()) {
        message.allow_reconnect = it->value().as_bool();
      }
      break;
    case MessageType::kPing:
      break;
  }
  return std::optional<HubMessage>(std::move(message));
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

std::string HandshakeRequest() { return std::string("{\"protocol\":\"json\",\"version\":1}") + kRecordSeparator; }

Result<void> ParseHandshakeResponse(std::string_view record) {
  bj::monotonic_resource resource;
  auto parsed = ParseObject(record, &resource);
  if (!parsed) return parsed.error();
  auto error = OptionalString(parsed->as_object(), "error");
  if (!error) return error.error();
  if (*error) {
    return Error::Make(reason::kTransport, "Unable to complete handshake with the server due to an error: " + **error);
  }
  return {};
}

Result<std::pair<std::string, int>> ParseHandshakeRequest(std::string_view record) {
  bj::monotonic_resource resource;
  auto parsed = ParseObject(record, &resource);
  if (!parsed) return parsed.error();
  const bj::object& object = parsed->as_object();
  auto protocol = object.find("protocol");
  auto version = object.find("version");
  if (protocol == object.end() || !protocol->value().is_string() || version == object.end() ||
      !version->value().is_int64()) {
    return ProtocolError("Invalid handshake request.");
  }
  return std::pair<std::string, int>(std::string(protocol->value().as_string()),
                                     static_cast<int>(version->value().as_int64()));
}

}  // namespace drav::signalr
