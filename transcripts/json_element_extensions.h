#pragma once

// The tolerant JSON accessors that every transcript reader uses. A parsed
// line is a JsonDocument; a JsonNode is a read-only view of one value inside
// it, kept as the value's source text exactly as written (white space and
// escapes included), valid while its document lives. Each accessor answers
// none unless the node is an object, the member exists (its name compared
// exactly after unescaping; a later duplicate wins) and its value has the
// kind asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/json/values.h"

namespace drav {

class JsonNode {
 public:
  using Kind = json::JsonElement::Kind;

  // An undefined node: it belongs to no document.
  JsonNode() = default;

  Kind kind() const;
  bool IsDefined() const { return !source_.empty(); }
  // The value's text as the source line has it.
  std::string_view source() const { return source_; }
  // The elements of an array, in order; empty for any other kind.
  std::vector<JsonNode> Items() const;
  // The members of an object in order, names unescaped (duplicates kept);
  // empty for any other kind.
  std::vector<std::pair<std::string, JsonNode>> Members() const;
  // The unescaped text of a string; none for any other kind.
  std::optional<std::string> StringValue() const;
  // An owned compact copy, independent of the document.
  json::JsonElement ToElement() const;

 private:
  friend class JsonDocument;
  friend struct JsonElementExtensions;
  explicit JsonNode(std::string_view source) : source_(source) {}
  std::string_view source_;
};

// One parsed JSON text, validated once by the contract reader (strict
// grammar, depth 64); its nodes view its own copy of the text.
class JsonDocument {
 public:
  // The reader's error (reason "invalid") when the text is not JSON.
  static Result<JsonDocument> Parse(std::string text);

  JsonNode Root() const;
  // The members of an object root, read while the text was checked (so a
  // reader of many root members need not read the line again); empty for
  // any other root.
  const std::vector<std::pair<std::string, JsonNode>>& RootMembers() const { return root_members_; }

  JsonDocument(JsonDocument&&) = default;
  JsonDocument& operator=(JsonDocument&&) = default;

 private:
  JsonDocument() = default;
  // Heap-held so that nodes stay valid when the document moves.
  std::unique_ptr<std::string> text_;
  std::string_view root_;
  std::vector<std::pair<std::string, JsonNode>> root_members_;
};

// The members of one object read once, for a reader that asks many of them
// (each accessor on a bare node reads the object anew). Valid while the
// node's document lives; not an object gives no members.
class JsonMembers {
 public:
  explicit JsonMembers(const JsonNode& object);
  // The root's members as the document read them.
  explicit JsonMembers(const JsonDocument& document);
  const JsonNode& node() const { return node_; }
  // The last member called `name` (names compared after unescaping).
  std::optional<JsonNode> Find(std::string_view name) const;

 private:
  JsonNode node_;
  std::vector<std::pair<std::string, JsonNode>> members_;
};

struct JsonElementExtensions {
  // The same accessors over members read once.
  static std::optional<std::string> Str(const JsonMembers& element, std::string_view name);
  static std::optional<int64_t> Num(const JsonMembers& element, std::string_view name);
  static std::optional<bool> Bool(const JsonMembers& element, std::string_view name);
  static std::optional<JsonNode> Obj(const JsonMembers& element, std::string_view name);
  static std::optional<JsonNode> Arr(const JsonMembers& element, std::string_view name);
  static std::optional<JsonNode> Prop(const JsonMembers& element, std::string_view name);

  static std::optional<std::string> Str(const JsonNode& element, std::string_view name);
  // An integer literal (no fraction, no exponent) that fits int64.
  static std::optional<int64_t> Num(const JsonNode& element, std::string_view name);
  static std::optional<bool> Bool(const JsonNode& element, std::string_view name);
  static std::optional<JsonNode> Obj(const JsonNode& element, std::string_view name);
  static std::optional<JsonNode> Arr(const JsonNode& element, std::string_view name);
  // Any kind, null included.
  static std::optional<JsonNode> Prop(const JsonNode& element, std::string_view name);
};

}  // namespace drav
