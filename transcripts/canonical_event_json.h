#pragma once

// The JSON text of a canonical event's payload: schema messages through the
// one shared protobuf printer (proto field names, presence-based output,
// int64 as strings, "Z" timestamps), side events through their contract.
// Also the `extensions` map of a payload and the shared builders of the
// vendor facts stored there.

#include <string>
#include <string_view>

// CodexExtension's templates below build Structs.
#include <google/protobuf/struct.pb.h>

#include "core/base/error.h"
#include "core/json/json.h"
#include "transcripts/canonical_event.h"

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

// The Struct of a JSON text by protobuf's parser (an object; numbers become
// doubles; nesting deeper than 100 fails with the parser's message).
Result<google::protobuf::Struct> StructFromJsonText(std::string_view text);
// The same, read into `into` (a message's own field: nothing is copied
// between arenas); false when the text is no such object, `into` then
// holding part of it.
bool ReadStructFromJsonText(std::string_view text, google::protobuf::Struct& into);
// The same for a JSON value of any kind.
Result<google::protobuf::Value> ValueFromJsonText(std::string_view text);
// A Struct with the one field `key` holding `value`.
google::protobuf::Struct NestStruct(std::string_view key, google::protobuf::Struct value);

struct CodexExtension {
  // The record written through its JSON contract, read back as a Struct.
  template <class T>
  static Result<google::protobuf::Struct> Pack(const T& value) {
    auto text = json::Write(value, json::ContextOptions());
    if (!text) return text.error();
    return StructFromJsonText(*text);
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
  static void Merge(ExtensionMap& extensions, google::protobuf::Struct facts);
};

}  // namespace drav
