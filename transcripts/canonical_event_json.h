#pragma once

// The JSON text of a canonical event's payload: schema messages through the
// one shared protobuf printer (proto field names, presence-based output,
// int64 as strings, "Z" timestamps), side events through their contract.
// Also the `extensions` map of a payload and the shared builders of the
// vendor facts stored there.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// CodexExtension's templates below build Structs.
#include <google/protobuf/struct.pb.h>

#include "core/base/error.h"
#include "core/json/json.h"
#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/struct_json.h"

namespace google::protobuf {
template <typename Key, typename T>
class Map;
class Value;
}  // namespace google::protobuf

namespace drav {

struct CanonicalEventJson {
  // The payload's JSON text; a UsageApplied fails ("UsageApplied is never
  // stored as itself"), as does an absent schema message.
  static Result<std::string> Write(const CanonicalPayload& payload);
  // Any schema message (an event's TokenUsage) through the shared printer.
  static Result<std::string> WriteMessage(const google::protobuf::Message& message);

  // The same values as raw elements for a record that carries them (the
  // canonical batch): equal to the element of Write's and WriteMessage's
  // text. Schema messages are written straight through the contract's
  // writer, without protobuf's printer, where the message holds only what
  // that printer's output is known for; given an escaping, the element is
  // that writer's text for it (copied as it stands by an output that
  // escapes so), else canonical.
  static Result<json::JsonElement> Element(const CanonicalPayload& payload);
  static Result<json::JsonElement> Element(const CanonicalPayload& payload, json::Escaping escaping);
  static Result<json::JsonElement> MessageElement(const google::protobuf::Message& message);
  static Result<json::JsonElement> MessageElement(const google::protobuf::Message& message, json::Escaping escaping);
};

using ExtensionMap = google::protobuf::Map<std::string, google::protobuf::Struct>;

struct SchemaExtensions {
  // The payload's own `extensions` map (changes change the payload) for the
  // six message types that carry vendor facts; null for every other payload.
  static ExtensionMap* Of(const CanonicalPayload& payload);
};

struct AcpExtension {
  // {"is_error": true}, a new Struct on every call.
  static google::protobuf::Struct ToolResultError();
};

struct OpenAiExtension {
  // {"thinking": {"raw": raw}}.
  static google::protobuf::Struct Thinking(std::string raw);
};

// A Struct with the one field `key` holding `value`.
google::protobuf::Struct NestStruct(std::string_view key, google::protobuf::Struct value);

namespace record_struct {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class R>
bool Fill(const R& record, google::protobuf::Struct& into);

// One present value as writing it through its JSON contract and reading the
// text back as a Struct gives it; false for what this does not build the
// same way (the caller then takes that longer road).
template <class T>
bool FillValue(const T& value, google::protobuf::Value& into) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!IsStructText(value)) return false;
    into.set_string_value(value);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    into.set_bool_value(value);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    // The nearest double, as reading the written digits gives it.
    into.set_number_value(static_cast<double>(value));
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    // The writer's shortest text reads back as the same double.
    if (!std::isfinite(value)) return false;
    into.set_number_value(value);
    return true;
  } else if constexpr (std::is_same_v<T, json::JsonElement>) {
    return value.IsDefined() && ReadValueFromJsonText(value.text(), into);
  } else if constexpr (IsVector<T>::value) {
    google::protobuf::ListValue& list = *into.mutable_list_value();
    for (const auto& item : value) {
      if (!FillValue(item, *list.add_values())) return false;
    }
    return true;
  } else if constexpr (requires { T::kJson.members; }) {
    return Fill(value, *into.mutable_struct_value());
  } else {
    return false;
  }
}

template <class R, class Member>
bool FillMember(const R& record, const Member& member,
                google::protobuf::Map<std::string, google::protobuf::Value>& fields) {
  using M = typename Member::Type;
  // Only the plain rules: a member always written, or left out when null.
  if (member.omit != json::Omit::kNever && member.omit != json::Omit::kWhenNull) return false;
  const M& value = record.*(member.pointer);
  if constexpr (IsOptional<M>::value) {
    if (!value) {
      if (member.omit == json::Omit::kWhenNull) return true;
      fields[std::string(member.name())].set_null_value(google::protobuf::NULL_VALUE);
      return true;
    }
    return FillValue(*value, fields[std::string(member.name())]);
  } else {
    if (member.omit == json::Omit::kWhenNull) return false;
    return FillValue(value, fields[std::string(member.name())]);
  }
}

// The record's members in wire order, each as the Struct read of its
// written text holds it.
template <class R>
bool Fill(const R& record, google::protobuf::Struct& into) {
  auto& fields = *into.mutable_fields();
  return R::kJson.members.Apply(
      [&record, &fields](const auto&... member) { return (FillMember(record, member, fields) && ...); });
}

}  // namespace record_struct

struct CodexExtension {
  // The record written through its JSON contract, read back as a Struct:
  // built from the record's members where that gives the same Struct, with
  // no text in between.
  template <class T>
  static Result<google::protobuf::Struct> Pack(const T& value) {
    google::protobuf::Struct result;
    if (auto packed = PackInto(value, result); !packed) return packed.error();
    return result;
  }
  // The same read into `into` (an arena message's own entry: nothing is
  // copied in), which is emptied first.
  template <class T>
  static Result<void> PackInto(const T& value, google::protobuf::Struct& into) {
    into.Clear();
    if (record_struct::Fill(value, into)) return {};
    into.Clear();
    auto text = json::Write(value, json::ContextOptions());
    if (!text) return text.error();
    if (ReadStructFromJsonText(*text, into)) return {};
    return StructFromJsonText(*text).error();
  }
  // {key: Pack(value)}.
  template <class T>
  static Result<google::protobuf::Struct> Nest(std::string_view key, const T& value) {
    auto packed = Pack(value);
    if (!packed) return packed.error();
    return NestStruct(key, std::move(*packed));
  }
  // Writes each member of `facts` into extensions["codex"], replacing a
  // member of the same name, or makes `facts` extensions["codex"] when there
  // is none. Other keys are untouched.
  // `facts` is moved from: kept as it stands when it lives in the map's
  // arena, else copied.
  static void Merge(ExtensionMap& extensions, google::protobuf::Struct&& facts);
};

}  // namespace drav
