#include "transcripts/canonical_event_json.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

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

template <class M>
Result<M> MessageFromJsonText(std::string_view text) {
  M result;
  const auto status =
      google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(text.data(), text.size()), &result);
  if (!status.ok()) return Error::Make(reason::kInvalid, std::string(status.message()));
  return result;
}

}  // namespace

Result<google::protobuf::Struct> StructFromJsonText(std::string_view text) {
  return MessageFromJsonText<google::protobuf::Struct>(text);
}

Result<google::protobuf::Value> ValueFromJsonText(std::string_view text) {
  return MessageFromJsonText<google::protobuf::Value>(text);
}

google::protobuf::Struct NestStruct(std::string_view key, google::protobuf::Struct value) {
  google::protobuf::Struct result;
  *(*result.mutable_fields())[std::string(key)].mutable_struct_value() = std::move(value);
  return result;
}

}  // namespace drav
