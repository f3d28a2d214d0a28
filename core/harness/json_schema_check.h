#pragma once

// A fixed subset of JSON Schema that a model's structured reply is checked
// against: which schemas it can judge, and whether a value matches one. The
// values are kept as the text had them: members in order with repeated names
// kept, numbers in their written form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct JsonSchemaCheck {
  static constexpr int kMaxDepth = 64;

  struct Member;
  struct Value {
    enum class Kind { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    // A number's text as written, or a string's unescaped text.
    std::string text;
    std::vector<Member> members;
    std::vector<Value> items;
  };
  struct Member {
    std::string name;
    Value value;
  };

  // Strict JSON (no comments, no trailing commas, 64 levels at most); none
  // when the text is not that.
  static std::optional<Value> Parse(std::string_view json);
  // Compact JSON of the value: members and elements in their order, numbers
  // as written, strings with only the quote, the backslash and control
  // characters escaped (besides what the relaxed writer always escapes).
  static std::string Write(const Value& value);

  // An object, true or false.
  static bool IsSchema(const Value& value);
  // The first keyword of `schema` (or a schema inside it) that cannot be
  // judged, "schema" when it nests too deep, or none.
  static std::optional<std::string> Unsupported(const Value& root, const Value& schema, int depth);
  static bool Validate(const Value& root, const Value& schema, const Value& value, int depth);
  static bool Equal(const Value& a, const Value& b);
};

}  // namespace drav
