/*
 * Parses JSON into a plain Value tree and checks one such tree against another used as a schema,
 * for a fixed subset of JSON Schema. Unsupported walks a schema and names the first keyword that
 * cannot be honoured, while Validate walks schema and value together and only answers yes or no.
 * Validate skips names it does not know, so a caller that must not miss a constraint has to ask
 * Unsupported first. The root schema is passed along everywhere because references are looked up
 * from it, and a depth count is passed along to bound the recursion.
 */
#include "core/harness/json_schema_check.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/base/text_pattern.h"
#include "core/base/text_rewrite.h"
#include "core/base/unicode_normalization.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace drav {
namespace {

using Value = JsonSchemaCheck::Value;
using SchemaKind = Value::Kind;

// A keyword added here also needs a branch in UnsupportedValue, or it is reported as unsupported,
// and one in PassesKeyword, or it passes any value. The array size must match the list: spare
// entries would be empty names and would match a member called "".
constexpr std::array<std::string_view, 20> kKeywords = {
    "type",      "properties", "required",  "additionalProperties", "items",         "enum",
    "const",     "anyOf",      "oneOf",     "allOf",                "minimum",       "maximum",
    "exclusiveMinimum",        "exclusiveMaximum",                  "minLength",     "maxLength",
    "minItems",  "maxItems",   "pattern",   "$ref",
};
// Kept apart from kKeywords because definitions are checked by Unsupported but put no limit on a
// value; Validate skips them.
constexpr std::array<std::string_view, 2> kDefinitionKeywords = {"$defs", "definitions"};
// These are accepted and have no effect, "format" and "default" included.
constexpr std::array<std::string_view, 11> kAnnotationKeywords = {
    "description", "title", "default", "examples", "format", "$schema", "$id", "$comment", "readOnly", "writeOnly",
    "deprecated",
};
constexpr std::array<std::string_view, 7> kTypeNames = {"string", "number", "integer", "boolean",
                                                        "object", "array",  "null"};

template <size_t N>
bool IsOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// Reads the value whose first token is current and leaves the reader on its last token. On false,
// `out` may be half filled, so Parse throws the whole tree away.
bool ReadInto(json::Reader& reader, Value& out) {
  switch (reader.token()) {
    case json::Token::kNull:
      out.kind = SchemaKind::kNull;
      return true;
    case json::Token::kTrue:
      out.kind = SchemaKind::kTrue;
      return true;
    case json::Token::kFalse:
      out.kind = SchemaKind::kFalse;
      return true;
    case json::Token::kNumber:
      out.kind = SchemaKind::kNumber;
      // The number stays as written, so 1.0 is not turned into 1 and no digits are lost before a
      // comparison needs them.
      out.text = std::string(reader.number_text());
      return true;
    case json::Token::kString:
      out.kind = SchemaKind::kString;
      out.text = std::string(reader.Text());
      return true;
    case json::Token::kBeginArray:
      out.kind = SchemaKind::kArray;
      while (reader.Read()) {
        if (reader.token() == json::Token::kEndArray) return true;
        // The reference to the new element stays valid during the call, since the nested read adds
        // only to that element's own vectors and never to out.items.
        if (!ReadInto(reader, out.items.emplace_back())) return false;
      }
      return false;
    case json::Token::kBeginObject:
      out.kind = SchemaKind::kObject;
      while (reader.Read()) {
        if (reader.token() == json::Token::kEndObject) return true;
        if (reader.token() != json::Token::kPropertyName) return false;
        std::string name(reader.Text());
        if (!reader.Read()) return false;
        // Repeated names are all stored, in input order; lookups through Member pick the last one.
        JsonSchemaCheck::Member& member = out.members.emplace_back(JsonSchemaCheck::Member{std::move(name), Value{}});
        if (!ReadInto(reader, member.value)) return false;
      }
      return false;
    default:
      return false;
  }
}

void WriteTo(json::Writer& writer, const Value& value) {
  switch (value.kind) {
    case SchemaKind::kNull:
      writer.Null();
      return;
    case SchemaKind::kTrue:
      writer.Bool(true);
      return;
    case SchemaKind::kFalse:
      writer.Bool(false);
      return;
    case SchemaKind::kNumber:
      writer.NumberText(value.text);
      return;
    case SchemaKind::kString:
      writer.String(value.text);
      return;
    case SchemaKind::kArray:
      writer.BeginArray();
      for (const Value& item : value.items) WriteTo(writer, item);
      writer.EndArray();
      return;
    case SchemaKind::kObject:
      writer.BeginObject();
      for (const auto& [name, member] : value.members) {
        writer.Name(name);
        WriteTo(writer, member);
      }
      writer.EndObject();
      return;
  }
}

// The value of member `name` (the last, when repeated).
const Value* Member(const Value& object, std::string_view name) {
  if (object.kind != SchemaKind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const auto& [member_name, member] : object.members) {
    // The loop does not stop at the first match, so that a later duplicate replaces an earlier
    // one.
    if (member_name == name) found = &member;
  }
  return found;
}

std::optional<double> NumberOf(const Value& value) {
  if (value.kind != SchemaKind::kNumber) return std::nullopt;
  double number = 0;
  auto [end, error] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), number);
  // The whole text must be consumed and the result finite: "1e999" is out of range and gives none,
  // not infinity.
  if (error != std::errc() || end != value.text.data() + value.text.size() || !std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

// A count written as a 32-bit integer, zero or more.
std::optional<int32_t> CountOf(const Value& value) {
  if (value.kind != SchemaKind::kNumber) return std::nullopt;
  int32_t count = 0;
  auto [end, error] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), count);
  // Only plain integer digits count: parsing "3.0" stops at the dot and is refused, as are "-1"
  // and 2147483648, which is one above the 32-bit maximum.
  if (error != std::errc() || end != value.text.data() + value.text.size() || count < 0) return std::nullopt;
  return count;
}

bool IsInteger(const Value& value) {
  if (value.kind != SchemaKind::kNumber) return false;
  int64_t whole = 0;
  auto [end, error] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), whole);
  // Plain digits that fit 64 bits are settled here without rounding. Others go through double, so
  // "5.0" and "1e3" are integers, "5.5" is not, and 9223372036854775808, too large for int64_t,
  // still is.
  if (error == std::errc() && end == value.text.data() + value.text.size()) return true;
  std::optional<double> number = NumberOf(value);
  return number && std::trunc(*number) == *number;
}

bool IsType(const Value& value, std::string_view type) {
  if (type == "null") return value.kind == SchemaKind::kNull;
  if (type == "boolean") return value.kind == SchemaKind::kTrue || value.kind == SchemaKind::kFalse;
  if (type == "object") return value.kind == SchemaKind::kObject;
  if (type == "array") return value.kind == SchemaKind::kArray;
  if (type == "string") return value.kind == SchemaKind::kString;
  if (type == "number") return value.kind == SchemaKind::kNumber;
  if (type == "integer") return IsInteger(value);
  return false;
}

// The schema a reference names, or none.
const Value* Lookup(const Value& root, std::string_view reference) {
  if (reference == "#") return &root;
  // Only references within the same document are resolved; one that names another document gives
  // none.
  if (!reference.starts_with("#/")) return nullptr;
  std::string_view rest = reference.substr(2);
  const size_t slash = rest.find('/');
  // Exactly two segments are allowed, a definitions container and a name: "#/$defs/Item" is found,
  // while "#/$defs/a/b" and "#/$defs" are not.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return nullptr;
  const std::string_view container = rest.substr(0, slash);
  if (!IsOneOf(container, kDefinitionKeywords)) return nullptr;
  // JSON Pointer escapes: "~1" must be undone before "~0". "a~01b" then correctly becomes "a~1b";
  // in the other order the new "~1" would be taken for a slash and give "a/b".
  std::string name = ReplaceAll(ReplaceAll(rest.substr(slash + 1), "~1", "/"), "~0", "~");
  const Value* definitions = Member(root, container);
  if (definitions == nullptr || definitions->kind != SchemaKind::kObject) return nullptr;
  return Member(*definitions, name);
}

bool IsSchemaArray(const Value& value) {
  // An empty list is refused, because a combination of no schemas states no usable condition.
  if (value.kind != SchemaKind::kArray || value.items.empty()) return false;
  for (const Value& item : value.items) {
    if (!JsonSchemaCheck::IsSchema(item)) return false;
  }
  return true;
}

// Why the keyword's value cannot be used: the keyword, a nested answer, or
// none.
std::optional<std::string> UnsupportedValue(const Value& root, std::string_view keyword, const Value& value,
                                            int depth) {
  const std::optional<std::string> bad = std::string(keyword);
  if (keyword == "$ref") {
    // The target only has to exist and is not entered, so a schema that refers to itself does not
    // send this check round in a circle. The definitions themselves are checked when the walk from
    // the root reaches their container.
    return value.kind == SchemaKind::kString && Lookup(root, value.text) != nullptr ? std::nullopt : bad;
  }
  if (keyword == "type") {
    if (value.kind == SchemaKind::kString) return IsOneOf(value.text, kTypeNames) ? std::nullopt : bad;
    // A list of types must have at least one entry, and each must be a known name; one bad entry
    // refuses the whole keyword.
    if (value.kind != SchemaKind::kArray || value.items.empty()) return bad;
    for (const Value& item : value.items) {
      if (item.kind != SchemaKind::kString || !IsOneOf(item.text, kTypeNames)) return bad;
    }
    return std::nullopt;
  }
  if (keyword == "enum") return value.kind == SchemaKind::kArray && !value.items.empty() ? std::nullopt : bad;
  // Any JSON value can be a constant, so there is nothing to check.
  if (keyword == "const") return std::nullopt;
  if (keyword == "anyOf" || keyword == "allOf" || keyword == "oneOf") {
    if (!IsSchemaArray(value)) return bad;
    for (const Value& item : value.items) {
      // The nested answer is returned as it is, so the caller learns the inner keyword, such as
      // "format2" within an "anyOf", and not the combination around it.
      if (auto nested = JsonSchemaCheck::Unsupported(root, item, depth + 1)) return nested;
    }
    return std::nullopt;
  }
  if (keyword == "items" || keyword == "additionalProperties") {
    if (!JsonSchemaCheck::IsSchema(value)) return bad;
    return JsonSchemaCheck::Unsupported(root, value, depth + 1);
  }
  if (keyword == "properties" || IsOneOf(keyword, kDefinitionKeywords)) {
    if (value.kind != SchemaKind::kObject) return bad;
    // Two passes: a member that is no schema at all is reported as this keyword, before any
    // problem inside a sibling is looked for. The member names are free text and are not compared
    // with the keyword lists.
    for (const auto& [name, member] : value.members) {
      if (!JsonSchemaCheck::IsSchema(member)) return bad;
    }
    for (const auto& [name, member] : value.members) {
      if (auto nested = JsonSchemaCheck::Unsupported(root, member, depth + 1)) return nested;
    }
    return std::nullopt;
  }
  if (keyword == "pattern") {
    // The pattern is compiled just to see whether it can be; the compiled form is dropped and
    // MatchesPattern builds it again.
    return value.kind == SchemaKind::kString && TextPattern::TryCompile(value.text) != nullptr ? std::nullopt : bad;
  }
  if (keyword == "minimum" || keyword == "maximum" || keyword == "exclusiveMinimum" || keyword == "exclusiveMaximum") {
    return NumberOf(value) ? std::nullopt : bad;
  }
  if (keyword == "minLength" || keyword == "maxLength" || keyword == "minItems" || keyword == "maxItems") {
    return CountOf(value) ? std::nullopt : bad;
  }
  if (keyword == "required") {
    if (value.kind != SchemaKind::kArray) return bad;
    for (const Value& item : value.items) {
      if (item.kind != SchemaKind::kString) return bad;
    }
    return std::nullopt;
  }
  return bad;
}

bool MatchesPattern(const Value& pattern, const std::string& text) {
  if (pattern.kind != SchemaKind::kString) return false;
  // Compiled anew for each string tested. A pattern that does not compile makes the value fail
  // instead of being ignored.
  std::unique_ptr<TextPattern> compiled = TextPattern::TryCompile(pattern.text);
  // A match that runs out of its budget is a mismatch.
  return compiled != nullptr && compiled->Find(text).has_value();
}

// "type" and "enum": the value is of one of the limit's types, or equals one
// of its items.
bool IsOneOfLimit(std::string_view keyword, const Value& limit, const Value& value) {
  if (keyword == "type") {
    if (limit.kind == SchemaKind::kString) return IsType(value, limit.text);
    if (limit.kind != SchemaKind::kArray) return false;
    for (const Value& type : limit.items) {
      // One matching type is enough: ["string", "null"] accepts both "a" and null.
      if (type.kind == SchemaKind::kString && IsType(value, type.text)) return true;
    }
    return false;
  }
  if (limit.kind != SchemaKind::kArray) return false;
  for (const Value& item : limit.items) {
    // Equal compares numbers by value, so an enum of [1] also accepts 1.0.
    if (JsonSchemaCheck::Equal(item, value)) return true;
  }
  return false;
}

// "anyOf", "allOf" and "oneOf": how many of the limit's schemas the value
// passes.
bool PassesCombination(const Value& root, std::string_view keyword, const Value& limit, const Value& value, int depth) {
  if (limit.kind != SchemaKind::kArray) return false;
  size_t passed = 0;
  // All the schemas are tried even when the answer is already certain, because one count serves
  // the three keywords. If two of three pass, "anyOf" holds while "allOf" and "oneOf" fail. A
  // schema that goes beyond the depth limit counts as not passed.
  for (const Value& item : limit.items) passed += JsonSchemaCheck::Validate(root, item, value, depth + 1) ? 1 : 0;
  if (keyword == "anyOf") return passed > 0;
  if (keyword == "allOf") return passed == limit.items.size();
  return passed == 1;
}

// "properties", "additionalProperties" and "required": the members of an
// object; any other value passes them.
bool PassesMembers(const Value& root, const Value& schema, std::string_view keyword, const Value& limit,
                   const Value& value, int depth) {
  if (value.kind != SchemaKind::kObject) return true;
  if (keyword == "properties") {
    if (limit.kind != SchemaKind::kObject) return true;
    for (const auto& [name, sub_schema] : limit.members) {
      // An absent member passes here; demanding its presence is the task of "required".
      if (const Value* member = Member(value, name)) {
        if (!JsonSchemaCheck::Validate(root, sub_schema, *member, depth + 1)) return false;
      }
    }
    return true;
  }
  if (keyword == "additionalProperties") {
    // This keyword depends on its sibling: members named in "properties" of the same schema are
    // exempt, whatever their value. With properties {"a": ...} and additionalProperties false,
    // {"a": 1} passes this step and {"a": 1, "b": 2} fails on "b". Without "properties" every
    // member is tested.
    const Value* properties = Member(schema, "properties");
    for (const auto& [name, member] : value.members) {
      if (properties != nullptr && properties->kind == SchemaKind::kObject && Member(*properties, name) != nullptr)
        continue;
      if (!JsonSchemaCheck::Validate(root, limit, member, depth + 1)) return false;
    }
    return true;
  }
  if (limit.kind != SchemaKind::kArray) return false;
  for (const Value& name : limit.items) {
    // A member that is present with the value null counts as present, since only the name is
    // looked up.
    if (name.kind != SchemaKind::kString || Member(value, name.text) == nullptr) return false;
  }
  return true;
}

// The bounds: of a number, a string's length in graphemes and an array's
// count; a value of another kind passes them.
bool PassesBound(std::string_view keyword, const Value& limit, const Value& value) {
  if (keyword == "minimum" || keyword == "maximum" || keyword == "exclusiveMinimum" || keyword == "exclusiveMaximum") {
    if (value.kind != SchemaKind::kNumber) return true;
    const std::optional<double> number = NumberOf(value);
    const std::optional<double> bound = NumberOf(limit);
    // A number or bound that double cannot hold fails the value, so an unreadable limit is never
    // taken as no limit.
    if (!number || !bound) return false;
    if (keyword == "minimum") return *number >= *bound;
    if (keyword == "maximum") return *number <= *bound;
    if (keyword == "exclusiveMinimum") return *number > *bound;
    return *number < *bound;
  }
  if (keyword == "minLength" || keyword == "maxLength") {
    if (value.kind != SchemaKind::kString) return true;
    const std::optional<int32_t> bound = CountOf(limit);
    if (!bound) return false;
    // The length is counted in graphemes, not in bytes or code points, so a letter with a
    // combining accent counts as one.
    const size_t length = GraphemeCount(value.text);
    // The cast cannot wrap, because CountOf refuses negative numbers.
    return keyword == "minLength" ? length >= static_cast<size_t>(*bound) : length <= static_cast<size_t>(*bound);
  }
  if (value.kind != SchemaKind::kArray) return true;
  const std::optional<int32_t> bound = CountOf(limit);
  if (!bound) return false;
  const size_t count = value.items.size();
  return keyword == "minItems" ? count >= static_cast<size_t>(*bound) : count <= static_cast<size_t>(*bound);
}

bool PassesKeyword(const Value& root, const Value& schema, std::string_view keyword, const Value& limit,
                   const Value& value, int depth) {
  if (keyword == "type" || keyword == "enum") return IsOneOfLimit(keyword, limit, value);
  if (keyword == "const") return JsonSchemaCheck::Equal(limit, value);
  if (keyword == "$ref") {
    // Adds a level of depth even though the value stays the same. That is what ends a schema such
    // as {"$ref": "#"}: each round goes one deeper until Validate gives up and answers false.
    const Value* target = limit.kind == SchemaKind::kString ? Lookup(root, limit.text) : nullptr;
    return target != nullptr && JsonSchemaCheck::Validate(root, *target, value, depth + 1);
  }
  if (keyword == "anyOf" || keyword == "allOf" || keyword == "oneOf") {
    return PassesCombination(root, keyword, limit, value, depth);
  }
  if (keyword == "properties" || keyword == "additionalProperties" || keyword == "required") {
    return PassesMembers(root, schema, keyword, limit, value, depth);
  }
  if (keyword == "items") {
    if (value.kind != SchemaKind::kArray) return true;
    // One schema applies to all items; an empty array passes.
    for (const Value& item : value.items) {
      if (!JsonSchemaCheck::Validate(root, limit, item, depth + 1)) return false;
    }
    return true;
  }
  if (keyword == "minimum" || keyword == "maximum" || keyword == "exclusiveMinimum" || keyword == "exclusiveMaximum" ||
      keyword == "minLength" || keyword == "maxLength" || keyword == "minItems" || keyword == "maxItems") {
    return PassesBound(keyword, limit, value);
  }
  // A value that is not a string passes, as with the other keywords bound to one kind; "type" has
  // to exclude it.
  if (keyword == "pattern") return value.kind != SchemaKind::kString || MatchesPattern(limit, value.text);
  return true;
}

}  // namespace

std::optional<Value> JsonSchemaCheck::Parse(std::string_view json) {
  json::Reader reader(json, json::ContextOptions());
  Value value;
  // All three steps must succeed: there is a first token, a complete value follows it, and the
  // reader accepts the end of the input.
  if (!reader.Read() || !ReadInto(reader, value) || !reader.Finish()) return std::nullopt;
  return value;
}

std::string JsonSchemaCheck::Write(const Value& value) {
  json::Options options;
  options.escaping = json::Escaping::kRelaxed;
  json::Writer writer(options);
  // Members go out in their stored order and numbers as their original text.
  WriteTo(writer, value);
  return std::string(writer.text());
}

bool JsonSchemaCheck::IsSchema(const Value& value) {
  // The booleans are complete schemas: true accepts any value, false accepts none.
  return value.kind == SchemaKind::kObject || value.kind == SchemaKind::kTrue || value.kind == SchemaKind::kFalse;
}

std::optional<std::string> JsonSchemaCheck::Unsupported(const Value& root, const Value& schema, int depth) {
  // A boolean schema has no keywords to refuse. Other kinds also get "none" here, which is why the
  // nested calls test IsSchema beforehand.
  if (schema.kind != SchemaKind::kObject) return std::nullopt;
  // Nesting beyond the limit is reported under the name "schema", as no single keyword is to
  // blame.
  if (depth > kMaxDepth) return "schema";
  for (const auto& [name, value] : schema.members) {
    if (IsOneOf(name, kAnnotationKeywords)) continue;
    // An unknown name is returned itself, so a misspelt "minimun" is reported and not silently
    // passed over.
    if (!IsOneOf(name, kKeywords) && !IsOneOf(name, kDefinitionKeywords)) return name;
    if (auto unsupported = UnsupportedValue(root, name, value, depth)) return unsupported;
  }
  return std::nullopt;
}

bool JsonSchemaCheck::Validate(const Value& root, const Value& schema, const Value& value, int depth) {
  // Running out of depth is a failure, so a value is never accepted on the strength of a check
  // that was not finished.
  if (depth > kMaxDepth) return false;
  if (schema.kind == SchemaKind::kTrue) return true;
  // A false schema ends here and refuses the value, together with anything that is no schema.
  if (schema.kind != SchemaKind::kObject) return false;
  for (const auto& [name, limit] : schema.members) {
    if (!IsOneOf(name, kKeywords)) continue;
    // The keywords are joined by "and", so their order in the schema changes only how soon a
    // failure is found.
    if (!PassesKeyword(root, schema, name, limit, value, depth)) return false;
  }
  return true;
}

bool JsonSchemaCheck::Equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case SchemaKind::kNull:
    case SchemaKind::kTrue:
    case SchemaKind::kFalse:
      return true;
    case SchemaKind::kString:
      return a.text == b.text;
    case SchemaKind::kNumber: {
      const std::optional<double> x = NumberOf(a);
      const std::optional<double> y = NumberOf(b);
      // Compares by value, so 1, 1.0 and 1e0 are equal. If either number does not fit a double,
      // the texts must be identical.
      return x && y ? *x == *y : a.text == b.text;
    }
    case SchemaKind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!Equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case SchemaKind::kObject:
      if (a.members.size() != b.members.size()) return false;
      // Member order does not matter: {"a":1,"b":2} equals {"b":2,"a":1}. Each member is searched
      // for in the whole of the other object, so the cost grows with the product of the two sizes.
      for (const auto& [name, member] : a.members) {
        bool found = false;
        for (const auto& [other_name, other] : b.members) {
          if (other_name == name && Equal(member, other)) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
  }
  return false;
}

}  // namespace drav
