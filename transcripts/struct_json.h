#pragma once

// Protobuf Structs and Values read from JSON text or from a value of a
// parsed line, as protobuf's own parser reads them. Below the canonical
// event writer and the tool arguments, which both read Structs.

#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "core/base/error.h"
#include "core/json/json.h"

namespace drav {

class JsonNode;

// The Struct of a JSON text by protobuf's parser (an object; numbers become
// doubles; nesting deeper than 100 fails with the parser's message).
Result<google::protobuf::Struct> StructFromJsonText(std::string_view text);
// The same read into `into` (a message's own field, or one made in its
// arena: nothing is copied between arenas), `into` holding part of the text
// on an error.
Result<void> StructFromJsonText(std::string_view text, google::protobuf::Struct& into);
// The same, read into `into` (a message's own field: nothing is copied
// between arenas); false when the text is no such object, `into` then
// holding part of it.
bool ReadStructFromJsonText(std::string_view text, google::protobuf::Struct& into);
// The same for a JSON value of any kind.
Result<google::protobuf::Value> ValueFromJsonText(std::string_view text);

// The same for a JSON value of any kind, read into `into`.
bool ReadValueFromJsonText(std::string_view text, google::protobuf::Value& into);
// The same two from a value of a parsed line, which was checked when the
// line was read: its text is not read again (an escaped string excepted),
// and the result is the one its text gives, partial contents on a failure
// included.
bool ReadStructFromJsonNode(const JsonNode& object, google::protobuf::Struct& into);
bool ReadValueFromJsonNode(const JsonNode& node, google::protobuf::Value& into);
// Whether `text` may be written to a Struct as it stands (well-formed
// UTF-8, which writing it as JSON and reading that back keeps unchanged).
bool IsStructText(std::string_view text);

}  // namespace drav
