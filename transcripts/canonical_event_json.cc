#include "transcripts/canonical_event_json.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>

#include "core/json/reader.h"

#include "schema/tolvane/agent/v2/events.pb.h"

namespace drav {
namespace {

const google::protobuf::util::JsonPrintOptions& PrintOptions() {
  static const google::protobuf::util::JsonPrintOptions options = [] {
    google::protobuf::util::JsonPrintOptions o;
    o.preserve_proto_field_names = true;
    return o;
  }();
  return options;
}

Error PayloadError(std::string message) {
  Error error = Error::Make(reason::kArgument, std::move(message));
  error.subject = "payload";
  return error;
}

template <class T>
struct IsMessagePointer : std::false_type {};
template <class T>
struct IsMessagePointer<std::shared_ptr<T>> : std::true_type {};

}  // namespace

Result<std::string> CanonicalEventJson::WriteMessage(const google::protobuf::Message& message) {
  std::string out;
  const auto status = google::protobuf::util::MessageToJsonString(message, &out, PrintOptions());
  if (!status.ok()) return Error::Make(reason::kInvalid, std::string(status.message()));
  return out;
}

Result<std::string> CanonicalEventJson::Write(const CanonicalPayload& payload) {
  return std::visit(
      [&payload](const auto& value) -> Result<std::string> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (IsMessagePointer<T>::value) {
          if (!value) return PayloadError(std::string(CanonicalEventTypes::Of(payload)) + " payload is absent");
          return WriteMessage(*value);
        } else if constexpr (std::is_same_v<T, UsageApplied>) {
          return PayloadError("UsageApplied is never stored as itself");
        } else {
          return TranscriptEventJsonContext::Write(value);
        }
      },
      payload);
}

ExtensionMap* SchemaExtensions::Of(const CanonicalPayload& payload) {
  return std::visit(
      [](const auto& value) -> ExtensionMap* {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<schema::UserMessageReceived>> ||
                      std::is_same_v<T, std::shared_ptr<schema::AssistantTextGenerated>> ||
                      std::is_same_v<T, std::shared_ptr<schema::AssistantThinkingGenerated>> ||
                      std::is_same_v<T, std::shared_ptr<schema::AssistantToolCallsGenerated>> ||
                      std::is_same_v<T, std::shared_ptr<schema::ToolResultReceived>> ||
                      std::is_same_v<T, std::shared_ptr<schema::SessionStarted>>) {
          return value ? value->mutable_extensions() : nullptr;
        } else {
          return nullptr;
        }
      },
      payload);
}

google::protobuf::Struct AcpExtension::ToolResultError() {
  google::protobuf::Struct result;
  (*result.mutable_fields())["is_error"].set_bool_value(true);
  return result;
}

google::protobuf::Struct OpenAiExtension::Thinking(std::string_view raw) {
  google::protobuf::Struct inner;
  (*inner.mutable_fields())["raw"].set_string_value(std::string(raw));
  return NestStruct("thinking", std::move(inner));
}

namespace {

// Protobuf's own JSON parser allows nesting to this depth.
constexpr int kStructMaxDepth = 100;

bool ReadValue(json::Reader& reader, google::protobuf::Value& out);

// From the object's first token to its last.
bool ReadStruct(json::Reader& reader, google::protobuf::Struct& out) {
  auto& fields = *out.mutable_fields();
  while (true) {
    if (!reader.Read()) return false;
    if (reader.token() == json::Token::kEndObject) return true;
    google::protobuf::Value& value = fields[std::string(reader.Text())];
    value.Clear();  // a repeated name: the last one wins
    if (!reader.Read() || !ReadValue(reader, value)) return false;
  }
}

// From the value's first token to its last; numbers become doubles.
bool ReadValue(json::Reader& reader, google::protobuf::Value& out) {
  switch (reader.token()) {
    case json::Token::kNull:
      out.set_null_value(google::protobuf::NULL_VALUE);
      return true;
    case json::Token::kTrue:
      out.set_bool_value(true);
      return true;
    case json::Token::kFalse:
      out.set_bool_value(false);
      return true;
    case json::Token::kNumber: {
      const std::string_view text = reader.number_text();
      double number = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (ec == std::errc::result_out_of_range) return reader.Fail("Number out of range.");
      if (ec != std::errc() || ptr != text.data() + text.size()) return reader.Fail("Invalid number.");
      out.set_number_value(number);
      return true;
    }
    case json::Token::kString:
      out.set_string_value(std::string(reader.Text()));
      return true;
    case json::Token::kBeginObject:
      return ReadStruct(reader, *out.mutable_struct_value());
    case json::Token::kBeginArray: {
      google::protobuf::ListValue& list = *out.mutable_list_value();
      while (true) {
        if (!reader.Read()) return false;
        if (reader.token() == json::Token::kEndArray) return true;
        if (!ReadValue(reader, *list.add_values())) return false;
      }
    }
    default:
      return reader.Fail("Unexpected token.");
  }
}

json::Options StructReaderOptions() {
  json::Options options = json::ContextOptions();
  options.max_depth = kStructMaxDepth;
  return options;
}

}  // namespace

// Read with the contract reader straight into the message (protobuf's JSON
// parser goes through a type resolver and a binary round trip, an order of
// magnitude slower), under protobuf's rules for Struct and Value.
Result<google::protobuf::Struct> StructFromJsonText(std::string_view text) {
  json::Reader reader(text, StructReaderOptions());
  google::protobuf::Struct result;
  if (!reader.Read()) return reader.TakeError();
  if (reader.token() != json::Token::kBeginObject) {
    return Error::Make(reason::kInvalid, "Expected a JSON object for a Struct.");
  }
  if (!ReadStruct(reader, result) || !reader.Finish()) return reader.TakeError();
  return result;
}

Result<google::protobuf::Value> ValueFromJsonText(std::string_view text) {
  json::Reader reader(text, StructReaderOptions());
  google::protobuf::Value result;
  if (!reader.Read() || !ReadValue(reader, result) || !reader.Finish()) return reader.TakeError();
  return result;
}

google::protobuf::Struct NestStruct(std::string_view key, google::protobuf::Struct value) {
  google::protobuf::Struct result;
  *(*result.mutable_fields())[std::string(key)].mutable_struct_value() = std::move(value);
  return result;
}

void CodexExtension::Merge(ExtensionMap& extensions, google::protobuf::Struct facts) {
  auto existing = extensions.find("codex");
  if (existing == extensions.end()) {
    extensions["codex"] = std::move(facts);
    return;
  }
  auto& fields = *existing->second.mutable_fields();
  for (auto& [name, value] : *facts.mutable_fields()) fields[name] = std::move(value);
}

}  // namespace drav
