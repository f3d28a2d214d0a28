#pragma once

// The tolerant JSON accessors that every transcript reader uses. A parsed
// line is a JsonDocument; a JsonNode is a read-only view of one value inside
// it, whose source text is the value exactly as written (white space and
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

class JsonDocument;
struct JsonTape;

class JsonNode {
 public:
  using Kind = json::JsonElement::Kind;

  // An undefined node: it belongs to no document.
  JsonNode() = default;

  Kind kind() const;
  bool IsDefined() const { return tape_ != nullptr; }
  // The value's text as the source line has it.
  std::string_view source() const;
  // The elements of an array, in order; empty for any other kind.
  std::vector<JsonNode> Items() const;
  // The members of an object in order, names unescaped (duplicates kept);
  // empty for any other kind.
  std::vector<std::pair<std::string, JsonNode>> Members() const;
  // The unescaped text of a string; none for any other kind.
  std::optional<std::string> StringValue() const;
  // The same as a view, where the document keeps it (valid while the
  // document lives): the line's own text when the string has no escapes,
  // else the text the one reading unescaped.
  std::optional<std::string_view> StringView() const;
  // An owned compact copy, independent of the document.
  json::JsonElement ToElement() const;
  class ItemRange;
  class MemberRange;
  // The elements of an array, and the members of an object (names
  // unescaped, duplicates kept), walked in place in order with no list made;
  // valid while the document lives, empty for any other kind.
  ItemRange ItemViews() const;
  MemberRange MemberViews() const;

 private:
  friend class JsonDocument;
  friend class JsonMembers;
  JsonNode(const JsonTape* tape, uint32_t index) : tape_(tape), index_(index) {}
  // The entry after the value at `index` and everything inside it.
  static uint32_t After(const JsonTape* tape, uint32_t index);
  // The unescaped name at `index`.
  static std::string_view NameAt(const JsonTape* tape, uint32_t index);
  // The entries of a container's children, [first, stop); none for another kind.
  std::pair<uint32_t, uint32_t> Children() const;
  // The last member called `name` of an object (names compared after
  // unescaping), or none.
  std::optional<JsonNode> LastMember(std::string_view name) const;

  const JsonTape* tape_ = nullptr;  // none only in a node no document made
  uint32_t index_ = 0;
};

class JsonNode::ItemRange {
 public:
  class iterator {
   public:
    JsonNode operator*() const { return JsonNode(tape_, index_); }
    iterator& operator++() {
      index_ = After(tape_, index_);
      return *this;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class ItemRange;
    iterator(const JsonTape* tape, uint32_t index) : tape_(tape), index_(index) {}
    const JsonTape* tape_;
    uint32_t index_;
  };

  iterator begin() const { return iterator(tape_, first_); }
  iterator end() const { return iterator(tape_, stop_); }
  bool empty() const { return first_ == stop_; }

 private:
  friend class JsonNode;
  ItemRange(const JsonTape* tape, std::pair<uint32_t, uint32_t> children)
      : tape_(tape), first_(children.first), stop_(children.second) {}
  const JsonTape* tape_;
  uint32_t first_;
  uint32_t stop_;
};

class JsonNode::MemberRange {
 public:
  struct Member {
    std::string_view name;
    JsonNode value;
  };
  class iterator {
   public:
    Member operator*() const { return {NameAt(tape_, index_), JsonNode(tape_, index_ + 1)}; }
    iterator& operator++() {
      index_ = After(tape_, index_ + 1);
      return *this;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class MemberRange;
    iterator(const JsonTape* tape, uint32_t index) : tape_(tape), index_(index) {}
    const JsonTape* tape_;
    uint32_t index_;
  };

  iterator begin() const { return iterator(tape_, first_); }
  iterator end() const { return iterator(tape_, stop_); }
  bool empty() const { return first_ == stop_; }

 private:
  friend class JsonNode;
  MemberRange(const JsonTape* tape, std::pair<uint32_t, uint32_t> children)
      : tape_(tape), first_(children.first), stop_(children.second) {}
  const JsonTape* tape_;
  uint32_t first_;
  uint32_t stop_;
};

// One parsed JSON text, validated once by the contract reader (strict
// grammar, depth 64). The one reading also notes where every value lies, so
// that looking a member or an element up reads no text again.
class JsonDocument {
 public:
  // The reader's error (reason "invalid") when the text is not JSON. The
  // nodes view the document's own copy of the text.
  static Result<JsonDocument> Parse(std::string text);
  // The same over text the caller keeps alive, unchanged, while the
  // document lives (a line parsed and dropped within one call).
  static Result<JsonDocument> View(std::string_view text);

  JsonNode Root() const;

  // Moves and the end are unique_ptr's, inline: a document passed along as
  // a result leaves a moved-from one at each step, whose end then costs no
  // call; only a document that holds a tape calls out to keep or free it.

 private:
  // Keeps the tape for the thread's next document, or frees it. Declared
  // here and defined with the tape, so the tape's type need not be complete.
  struct TapeRelease {
    void operator()(JsonTape* tape) const;
  };

  JsonDocument();
  static Result<JsonDocument> Read(JsonDocument document);
  // Heap-held so that nodes stay valid when the document moves; none once
  // moved from.
  std::unique_ptr<JsonTape, TapeRelease> tape_;
};

// An object whose members a reader asks by name. Valid while the node's
// document lives; not an object gives no members.
class JsonMembers {
 public:
  explicit JsonMembers(const JsonNode& object) : node_(object) {}
  explicit JsonMembers(const JsonDocument& document) : node_(document.Root()) {}
  const JsonNode& node() const { return node_; }
  // The last member called `name` (names compared after unescaping).
  std::optional<JsonNode> Find(std::string_view name) const { return node_.LastMember(name); }

 private:
  JsonNode node_;
};

struct JsonElementExtensions {
  // The same accessors over an object asked many times.
  static std::optional<std::string> Str(const JsonMembers& element, std::string_view name);
  // The same as a view (JsonNode::StringView).
  static std::optional<std::string_view> StrView(const JsonMembers& element, std::string_view name);
  static std::optional<int64_t> Num(const JsonMembers& element, std::string_view name);
  static std::optional<double> Dbl(const JsonMembers& element, std::string_view name);
  static std::optional<bool> Bool(const JsonMembers& element, std::string_view name);
  static std::optional<JsonNode> Obj(const JsonMembers& element, std::string_view name);
  static std::optional<JsonNode> Arr(const JsonMembers& element, std::string_view name);
  static std::optional<JsonNode> Prop(const JsonMembers& element, std::string_view name);

  static std::optional<std::string> Str(const JsonNode& element, std::string_view name);
  static std::optional<std::string_view> StrView(const JsonNode& element, std::string_view name);
  // An integer literal (no fraction, no exponent) that fits int64.
  static std::optional<int64_t> Num(const JsonNode& element, std::string_view name);
  // Any JSON number within a double's range.
  static std::optional<double> Dbl(const JsonNode& element, std::string_view name);
  static std::optional<bool> Bool(const JsonNode& element, std::string_view name);
  static std::optional<JsonNode> Obj(const JsonNode& element, std::string_view name);
  static std::optional<JsonNode> Arr(const JsonNode& element, std::string_view name);
  // Any kind, null included.
  static std::optional<JsonNode> Prop(const JsonNode& element, std::string_view name);

  // The same readings of a member already found (none gives none), for a
  // reader that walks an object's members once itself.
  static std::optional<std::string> StrOf(const std::optional<JsonNode>& value);
  static std::optional<std::string_view> StrViewOf(const std::optional<JsonNode>& value);
  static std::optional<int64_t> NumOf(const std::optional<JsonNode>& value);
  static std::optional<double> DblOf(const std::optional<JsonNode>& value);
  static std::optional<bool> BoolOf(const std::optional<JsonNode>& value);
  static std::optional<JsonNode> OfKind(const std::optional<JsonNode>& value, JsonNode::Kind kind);
};

}  // namespace drav
