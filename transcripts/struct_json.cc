/*
 * Fills protobuf Structs and Values from JSON by two parallel routes: one pulls tokens from a
 * reader over text, the other walks the nodes of an already parsed document. In each route a value
 * function and an object function call each other, one level of nesting at a time. The text entry
 * points read the first token, hand over to that pair and then call Finish. The text route keeps
 * its error in the reader, from where the Result forms take it, while the node route reports only
 * true or false. Messages are filled in place, so a failure can leave part of the input behind.
 */
#include "transcripts/struct_json.h"

#include <google/protobuf/struct.pb.h>

#include <charconv>
#include <cmath>
#include <string>

#include "core/base/utf8.h"
#include "core/json/reader.h"
#include "core/json/reader_inline.h"

namespace drav {

namespace {

// Protobuf's own JSON parser allows nesting to this depth.
constexpr int kStructReadMaxDepth = json::kMaxValueDepth;

// Declared ahead because objects hold values and values hold objects.
bool ReadValue(json::Reader& reader, google::protobuf::Value& out);

// From the object's first token to its last.
bool ReadStruct(json::Reader& reader, google::protobuf::Struct& out) {
  // The map is not cleared first: members already in `out` stay unless the text names them again.
  auto& fields = *out.mutable_fields();
  while (true) {
    if (!reader.ReadInlined()) return false;
    if (reader.token() == json::Token::kEndObject) return true;
    // The reference stays good during the nested read, which adds only to the value's own map and
    // never to this one.
    google::protobuf::Value& value = fields[std::string(reader.Text())];
    value.Clear();  // a repeated name: the last one wins
    // Steps from the name to the value's first token, where ReadValue expects the reader to stand.
    if (!reader.ReadInlined() || !ReadValue(reader, value)) return false;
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
      // Must use up the whole text. Integers beyond 2^53 may round: 9007199254740993 is stored as
      // 9007199254740992.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // Told apart from bad syntax so that a number such as 1e400 gets its own message.
      if (ec == std::errc::result_out_of_range) return reader.Fail("Number out of range.");
      if (ec != std::errc() || ptr != text.data() + text.size()) return reader.Fail("Invalid number.");
      out.set_number_value(number);
      return true;
    }
    case json::Token::kString:
      out.set_string_value(std::string(reader.Text()));
      return true;
    case json::Token::kBeginObject:
      // Asking for the mutable struct already selects that kind, so `{}` becomes an empty Struct
      // and not a Value with no kind set. Arrays below work the same way.
      return ReadStruct(reader, *out.mutable_struct_value());
    case json::Token::kBeginArray: {
      google::protobuf::ListValue& list = *out.mutable_list_value();
      while (true) {
        if (!reader.ReadInlined()) return false;
        if (reader.token() == json::Token::kEndArray) return true;
        // The element is appended before it is read, so one that fails remains as the list's last
        // entry.
        if (!ReadValue(reader, *list.add_values())) return false;
      }
    }
    default:
      return reader.Fail("Unexpected token.");
  }
}

// Takes the vendor input options and replaces only the depth limit, so every text entry point here
// reads under the same rules.
json::Options StructReaderOptions() {
  json::Options options = json::VendorInputOptions();
  options.max_depth = kStructReadMaxDepth;
  return options;
}

}  // namespace

// Read with the contract reader straight into the message (protobuf's JSON
// parser goes through a type resolver and a binary round trip, an order of
// magnitude slower), under protobuf's rules for Struct and Value.
Result<google::protobuf::Struct> StructFromJsonText(std::string_view text) {
  google::protobuf::Struct result;
  // On an error the partly filled local message is dropped and only the error is returned.
  if (Result<void> read = StructFromJsonText(text, result); !read) return read.error();
  return result;
}

Result<void> StructFromJsonText(std::string_view text, google::protobuf::Struct& into) {
  json::Reader reader(text, StructReaderOptions());
  if (!reader.Read()) return reader.TakeError();
  // The reader itself has not failed at this point and has no error to take, so one is made here.
  if (reader.token() != json::Token::kBeginObject) {
    return Error::Make(ErrorReason::kInvalid, "Expected a JSON object for a Struct.");
  }
  if (!ReadStruct(reader, into) || !reader.Finish()) return reader.TakeError();
  return {};
}

// The bool form of the read above, for callers with no use for the message.
bool ReadStructFromJsonText(std::string_view text, google::protobuf::Struct& into) {
  json::Reader reader(text, StructReaderOptions());
  return reader.Read() && reader.token() == json::Token::kBeginObject && ReadStruct(reader, into) && reader.Finish();
}

bool ReadValueFromJsonText(std::string_view text, google::protobuf::Value& into) {
  json::Reader reader(text, StructReaderOptions());
  return reader.Read() && ReadValue(reader, into) && reader.Finish();
}

namespace {

// Works like the reader pair above, but carries the depth itself because no reader counts it.
bool ReadNodeValue(const JsonNode& node, google::protobuf::Value& out, int depth);

// `depth` counts the containers open around the object's members, its own
// included, as the text reader counts them under the same limit.
bool ReadNodeStruct(const JsonNode& object, google::protobuf::Struct& out, int depth) {
  if (depth > kStructReadMaxDepth) return false;
  auto& fields = *out.mutable_fields();
  for (const JsonNode::MemberRange::Member member : object.MemberViews()) {
    google::protobuf::Value& slot = fields[std::string(member.name)];
    slot.Clear();  // a repeated name: the last one wins
    if (!ReadNodeValue(member.value, slot, depth)) return false;
  }
  return true;
}

// `depth` counts the containers open around the value.
bool ReadNodeValue(const JsonNode& node, google::protobuf::Value& out, int depth) {
  using Kind = JsonNode::Kind;
  switch (node.kind()) {
    case Kind::kNull:
      out.set_null_value(google::protobuf::NULL_VALUE);
      return true;
    case Kind::kTrue:
      out.set_bool_value(true);
      return true;
    case Kind::kFalse:
      out.set_bool_value(false);
      return true;
    case Kind::kNumber: {
      const std::string_view text = node.source();
      double number = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // Out of range and malformed both end as a plain false here, since this route has no message
      // to give.
      if (ec != std::errc() || ptr != text.data() + text.size()) return false;
      out.set_number_value(number);
      return true;
    }
    case Kind::kString: {
      std::optional<std::string> text = node.StringValue();
      if (!text) return false;
      out.set_string_value(std::move(*text));
      return true;
    }
    case Kind::kObject:
      return ReadNodeStruct(node, *out.mutable_struct_value(), depth + 1);
    case Kind::kArray: {
      // An array counts as a level just as an object does. In `[[1]]` read from depth 0, the outer
      // array is checked as 1 and the inner as 2.
      if (depth + 1 > kStructReadMaxDepth) return false;
      google::protobuf::ListValue& list = *out.mutable_list_value();
      for (const JsonNode element : node.ItemViews()) {
        if (!ReadNodeValue(element, *list.add_values(), depth + 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Starts at 0 because no container is open yet; an object or array at the top adds its own level.
bool ReadValueFromJsonNode(const JsonNode& node, google::protobuf::Value& into) { return ReadNodeValue(node, into, 0); }

// Starts at 1 because the object itself is already open around its members, giving the same count
// as reaching it through ReadValueFromJsonNode.
bool ReadStructFromJsonNode(const JsonNode& object, google::protobuf::Struct& into) {
  return object.kind() == JsonNode::Kind::kObject && ReadNodeStruct(object, into, 1);
}

bool IsStructText(std::string_view text) { return json::IsValidUtf8(text); }

Result<google::protobuf::Value> ValueFromJsonText(std::string_view text) {
  json::Reader reader(text, StructReaderOptions());
  google::protobuf::Value result;
  if (!reader.Read() || !ReadValue(reader, result) || !reader.Finish()) return reader.TakeError();
  return result;
}

}  // namespace drav
