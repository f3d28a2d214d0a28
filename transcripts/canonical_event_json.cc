#include "transcripts/canonical_event_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>

#include "core/base/utf8.h"
#include "core/json/reader.h"
#include "core/json/reader_inline.h"
#include "core/json/writer.h"

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/tool_arguments.h"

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
  Error error = Error::Make(ErrorReason::kArgument, std::move(message));
  error.subject = "payload";
  return error;
}

// Protobuf's printer knows no OrderedStruct (it would print the message's
// own fields): a message that can hold one is written by the contract's
// writer alone.
bool HoldsOrderedStruct(const google::protobuf::Descriptor* type);
Result<std::string> WriteThroughContract(const google::protobuf::Message& message);

template <class T>
struct IsMessagePointer : std::false_type {};
template <class T>
struct IsMessagePointer<std::shared_ptr<T>> : std::true_type {};

}  // namespace

// The printer over the message's deterministic serialization, which lists a
// map's entries (a Struct's members, the extensions) by key: the same
// message gives the same text in every process, where a map's own order
// changes from one process to the next.
Result<std::string> CanonicalEventJson::WriteMessage(const google::protobuf::Message& message) {
  if (HoldsOrderedStruct(message.GetDescriptor())) return WriteThroughContract(message);
  std::string binary;
  {
    google::protobuf::io::StringOutputStream stream(&binary);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) {
      return Error::Make(ErrorReason::kInvalid, "The " + message.GetDescriptor()->name() + " cannot be serialized.");
    }
  }
  static google::protobuf::util::TypeResolver* const resolver =
      google::protobuf::util::NewTypeResolverForDescriptorPool("type.googleapis.com",
                                                               google::protobuf::DescriptorPool::generated_pool());
  std::string out;
  const auto status = google::protobuf::util::BinaryToJsonString(
      resolver, "type.googleapis.com/" + message.GetDescriptor()->full_name(), binary, &out, PrintOptions());
  if (!status.ok()) return Error::Make(ErrorReason::kInvalid, std::string(status.message()));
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

namespace {

using google::protobuf::FieldDescriptor;

// Protobuf's own printer serializes the message and renders the bytes
// through a type resolver, which costs several times the JSON it writes.
// These write a message as that printer writes it (proto field names, the
// fields the binary form holds in field-number order, maps by key as the
// deterministic serialization lists them, a tool call's OrderedStruct
// arguments as they stand, 64-bit integers as strings, doubles by SimpleDtoa, bytes as padded
// base64, "Z" time stamps, Struct and Value as plain JSON), straight
// through the contract's writer, so that its strings are escaped once, by
// the output's rules. Each answers false for what it does not write exactly
// as that printer does (enumerations, floats, non-finite doubles, time
// stamps out of range, a Value without a kind, unknown fields, the other
// well-known types); the message then goes through the printer. The
// writer's own nesting limit is the reader's, so that what it writes
// deeper fails there too.
bool AppendMessage(json::Writer& out, const google::protobuf::Message& message);
bool AppendStructValue(json::Writer& out, const google::protobuf::Value& value);

bool AppendDouble(json::Writer& out, double value) {
  if (!std::isfinite(value)) return false;
  out.NumberText(google::protobuf::SimpleDtoa(value));
  return true;
}

// A 64-bit integer as the printer has it: a string of its digits.
template <class T>
void AppendQuotedInteger(json::Writer& out, T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.PlainString(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinTimestampSeconds = -62'135'596'800;
constexpr int64_t kMaxTimestampSeconds = 253'402'300'799;

bool AppendTimestamp(json::Writer& out, const google::protobuf::Timestamp& stamp) {
  if (stamp.seconds() < kMinTimestampSeconds || stamp.seconds() > kMaxTimestampSeconds || stamp.nanos() < 0 ||
      stamp.nanos() > 999'999'999) {
    return false;
  }
  out.PlainString(google::protobuf::util::TimeUtil::ToString(stamp));
  return true;
}

// A map's entries by key, as the deterministic serialization lists them.
template <class Map>
std::vector<const typename Map::value_type*> ByKey(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

bool AppendStruct(json::Writer& out, const google::protobuf::Struct& value) {
  out.BeginObject();
  if (value.fields_size() == 1) {
    const auto& [name, member] = *value.fields().begin();
    out.Name(name);
    if (!AppendStructValue(out, member)) return false;
  } else {
    for (const auto* entry : ByKey(value.fields())) {
      out.Name(entry->first);
      if (!AppendStructValue(out, entry->second)) return false;
    }
  }
  out.EndObject();
  return out.ok();
}

bool AppendList(json::Writer& out, const google::protobuf::ListValue& list) {
  out.BeginArray();
  for (int i = 0; i < list.values_size(); ++i) {
    if (!AppendStructValue(out, list.values(i))) return false;
  }
  out.EndArray();
  return out.ok();
}

bool AppendStructValue(json::Writer& out, const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kNullValue: out.Null(); return true;
    case google::protobuf::Value::kNumberValue: return AppendDouble(out, value.number_value());
    case google::protobuf::Value::kStringValue: out.String(value.string_value()); return true;
    case google::protobuf::Value::kBoolValue: out.Bool(value.bool_value()); return true;
    case google::protobuf::Value::kStructValue: return AppendStruct(out, value.struct_value());
    case google::protobuf::Value::kListValue: return AppendList(out, value.list_value());
    default: return false;
  }
}

// A message-typed value: the well-known types this writes, or a schema
// message.
bool AppendMessageValue(json::Writer& out, const google::protobuf::Message& message) {
  const std::string& type = message.GetDescriptor()->full_name();
  if (type == "google.protobuf.Timestamp") {
    return AppendTimestamp(out, static_cast<const google::protobuf::Timestamp&>(message));
  }
  if (type == "google.protobuf.Struct") return AppendStruct(out, static_cast<const google::protobuf::Struct&>(message));
  if (type == "google.protobuf.Value") {
    return AppendStructValue(out, static_cast<const google::protobuf::Value&>(message));
  }
  if (type == "google.protobuf.ListValue") {
    return AppendList(out, static_cast<const google::protobuf::ListValue&>(message));
  }
  if (message.GetDescriptor() == schema::OrderedStruct::descriptor()) {
    out.Element(ToolArguments::Element(static_cast<const schema::OrderedStruct&>(message)));
    return out.ok();
  }
  if (type.starts_with("google.protobuf.")) return false;
  return AppendMessage(out, message);
}

// One value of a field: element `index` of a repeated field, or the single
// value when `index` is negative. `reflection` is the message's (each
// GetReflection call goes through the descriptors' once-guard).
bool AppendFieldValue(json::Writer& out, const google::protobuf::Message& message,
                      const google::protobuf::Reflection* reflection, const FieldDescriptor* field, int index) {
  const bool repeated = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out.Int64(repeated ? reflection->GetRepeatedInt32(message, field, index) : reflection->GetInt32(message, field));
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      out.UInt64(repeated ? reflection->GetRepeatedUInt32(message, field, index)
                          : reflection->GetUInt32(message, field));
      return true;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendQuotedInteger(out, repeated ? reflection->GetRepeatedInt64(message, field, index)
                                        : reflection->GetInt64(message, field));
      return true;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendQuotedInteger(out, repeated ? reflection->GetRepeatedUInt64(message, field, index)
                                        : reflection->GetUInt64(message, field));
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return AppendDouble(out, repeated ? reflection->GetRepeatedDouble(message, field, index)
                                        : reflection->GetDouble(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
      out.Bool(repeated ? reflection->GetRepeatedBool(message, field, index) : reflection->GetBool(message, field));
      return true;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& text = repeated ? reflection->GetRepeatedStringReference(message, field, index, &scratch)
                                         : reflection->GetStringReference(message, field, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        std::string encoded;
        google::protobuf::Base64Escape(text, &encoded);
        out.String(encoded);
        return true;
      }
      out.String(text);
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendMessageValue(out, repeated ? reflection->GetRepeatedMessage(message, field, index)
                                              : reflection->GetMessage(message, field));
    default:
      return false;
  }
}

// The `extensions` map of a schema event, which is every map field the
// schema has. Reflection hands a map out only as copies of its entries.
template <class... Event>
const ExtensionMap* ExtensionsOf(const google::protobuf::Message& message) {
  const ExtensionMap* found = nullptr;
  auto match = [&message, &found]<class T>(const T*) {
    if (message.GetDescriptor() != T::descriptor()) return false;
    found = &static_cast<const T&>(message).extensions();
    return true;
  };
  (match(static_cast<const Event*>(nullptr)) || ...);
  return found;
}

const ExtensionMap* SchemaEventExtensions(const google::protobuf::Message& message) {
  return ExtensionsOf<schema::SessionStarted, schema::SessionEnded, schema::SessionContinuedAs,
                      schema::UserMessageReceived, schema::AssistantTextGenerated,
                      schema::AssistantToolCallsGenerated, schema::AssistantThinkingGenerated,
                      schema::ToolResultReceived, schema::InterruptIssued, schema::InterruptResolved,
                      schema::SubagentStarted, schema::SubagentCompleted, schema::FactRetained,
                      schema::ArtifactVersionCreated, schema::EvalRunStarted, schema::TurnScored,
                      schema::SessionScored, schema::EvalRunCompleted>(message);
}

bool AppendMap(json::Writer& out, const google::protobuf::Message& message, const FieldDescriptor* field) {
  const ExtensionMap* map = field->name() == "extensions" ? SchemaEventExtensions(message) : nullptr;
  if (map == nullptr) return false;
  out.BeginObject();
  for (const auto* entry : ByKey(*map)) {
    out.Name(entry->first);
    if (!AppendStruct(out, entry->second)) return false;
  }
  out.EndObject();
  return out.ok();
}

// One set field, its name first (a field's name is an identifier, which no
// escaping changes).
bool AppendField(json::Writer& out, const google::protobuf::Message& message,
                 const google::protobuf::Reflection* reflection, const FieldDescriptor* field) {
  if (field->is_extension() || field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM ||
      field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
    return false;
  }
  out.PlainName(field->name());
  if (field->is_map()) return AppendMap(out, message, field);
  if (!field->is_repeated()) return AppendFieldValue(out, message, reflection, field, -1);
  out.BeginArray();
  const int size = reflection->FieldSize(message, field);
  for (int i = 0; i < size; ++i) {
    if (!AppendFieldValue(out, message, reflection, field, i)) return false;
  }
  out.EndArray();
  return true;
}

bool AppendMessage(json::Writer& out, const google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (reflection->GetUnknownFields(message).field_count() > 0) return false;
  out.BeginObject();
  // One list of set fields per nesting level, its room kept from message
  // to message (a deque, so that a new level leaves the outer lists where
  // they are).
  thread_local std::deque<std::vector<const FieldDescriptor*>> lists;
  thread_local size_t level = 0;
  if (level == lists.size()) lists.emplace_back();
  std::vector<const FieldDescriptor*>& fields = lists[level];
  fields.clear();
  reflection->ListFields(message, &fields);
  ++level;
  bool written = true;
  for (const FieldDescriptor* field : fields) {
    if (!AppendField(out, message, reflection, field)) {
      written = false;
      break;
    }
  }
  --level;
  if (!written) return false;
  out.EndObject();
  return out.ok();
}

bool HoldsOrderedStructAmong(const google::protobuf::Descriptor* type,
                             std::vector<const google::protobuf::Descriptor*>& seen) {
  if (type == schema::OrderedStruct::descriptor()) return true;
  if (type->full_name().starts_with("google.protobuf.")) return false;
  if (std::find(seen.begin(), seen.end(), type) != seen.end()) return false;
  seen.push_back(type);
  for (int i = 0; i < type->field_count(); ++i) {
    const google::protobuf::Descriptor* field = type->field(i)->message_type();
    if (field != nullptr && HoldsOrderedStructAmong(field, seen)) return true;
  }
  return false;
}

bool HoldsOrderedStruct(const google::protobuf::Descriptor* type) {
  std::vector<const google::protobuf::Descriptor*> seen;
  return HoldsOrderedStructAmong(type, seen);
}

Result<std::string> WriteThroughContract(const google::protobuf::Message& message) {
  json::Options options = json::ContextOptions();
  options.escaping = json::Escaping::kRelaxed;
  std::string text;
  json::Writer writer(options, text);
  if (!AppendMessage(writer, message) || !writer.ok()) {
    return Error::Make(
        ErrorReason::kInvalid,
        writer.ok() ? "The " + message.GetDescriptor()->name() + " holds a value JSON cannot carry." : writer.error());
  }
  writer.TrimToText();
  return text;
}

Result<json::JsonElement> ElementOfText(const Result<std::string>& text) {
  if (!text) return text.error();
  return json::ParseElement(*text);
}

json::Options WriterOptions(json::Escaping escaping) {
  json::Options options = json::ContextOptions();
  options.escaping = escaping;
  return options;
}

}  // namespace

Result<json::JsonElement> CanonicalEventJson::MessageElement(const google::protobuf::Message& message,
                                                             json::Escaping escaping) {
  // One buffer per thread takes the text as it is written; its room outlives
  // each message.
  thread_local std::string buffer;
  json::Writer writer(WriterOptions(escaping), buffer);
  // The text is taken as a raw element without a second reading, so it must
  // be what reading it would keep: strings of well-formed UTF-8 (the writer
  // marks any other), nesting no deeper than a reader takes (the writer's
  // limit). What it does not write so takes the printer's way, whatever
  // that makes of it.
  if (AppendMessage(writer, message) && writer.ok() && !writer.replaced_invalid_utf8()) {
    return json::JsonElement::FromWrittenText(std::string(writer.text()), escaping, writer.deepest());
  }
  return ElementOfText(WriteMessage(message));
}

Result<json::JsonElement> CanonicalEventJson::MessageElement(const google::protobuf::Message& message) {
  Result<json::JsonElement> written = MessageElement(message, json::Escaping::kRelaxed);
  if (!written || !written->written_for()) return written;
  return json::ParseElement(written->text());
}

Result<json::JsonElement> CanonicalEventJson::Element(const CanonicalPayload& payload, json::Escaping escaping) {
  return std::visit(
      [&payload, escaping](const auto& value) -> Result<json::JsonElement> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (IsMessagePointer<T>::value) {
          if (!value) return ElementOfText(Write(payload));
          return MessageElement(*value, escaping);
        } else {
          return ElementOfText(Write(payload));
        }
      },
      payload);
}

Result<json::JsonElement> CanonicalEventJson::Element(const CanonicalPayload& payload) {
  Result<json::JsonElement> written = Element(payload, json::Escaping::kRelaxed);
  if (!written || !written->written_for()) return written;
  return json::ParseElement(written->text());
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

google::protobuf::Struct OpenAiExtension::Thinking(std::string raw) {
  google::protobuf::Struct inner;
  (*inner.mutable_fields())["raw"].set_string_value(std::move(raw));
  return NestStruct("thinking", std::move(inner));
}

google::protobuf::Struct NestStruct(std::string_view key, google::protobuf::Struct value) {
  google::protobuf::Struct result;
  *(*result.mutable_fields())[std::string(key)].mutable_struct_value() = std::move(value);
  return result;
}

}  // namespace drav
