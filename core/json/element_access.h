#pragma once

// Reading the parts of a raw element (a member kept as text, such as an ACP
// message's params) with the contract's own reader, under the rules of every
// record read: strict grammar, paired surrogate escapes, the nesting limit.
// A message is decoded once into records with raw members; what a caller
// needs of a raw member it reads here, never through a second parser.
//
//   if (std::optional<std::string> title = json::StringMemberOf(tool_call, "title")) ...

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/json/values.h"

namespace drav::json {

class Reader;

// Each none when the element is undefined or not of that kind.
std::optional<JsonObject> ObjectOf(const JsonElement& element);
std::optional<std::vector<JsonElement>> ArrayOf(const JsonElement& element);
std::optional<std::string> StringOf(const JsonElement& element);
std::optional<bool> BoolOf(const JsonElement& element);
// A number in any form, as the nearest double.
std::optional<double> DoubleOf(const JsonElement& element);
// A number without fraction or exponent within the signed 64-bit range.
std::optional<int64_t> Int64Of(const JsonElement& element);
// A number of whole value within the signed 64-bit range, in any of its
// forms (5, 5.0, 5e0): what a count given by an outside program may look like.
std::optional<int64_t> WholeNumberOf(const JsonElement& element);

// The member `name` of an object element (the last, when repeated); none
// when the element is no object or has no such member.
std::optional<JsonElement> MemberOf(const JsonElement& element, std::string_view name);
// The member's value when it is a string.
std::optional<std::string> StringMemberOf(const JsonElement& element, std::string_view name);

// The members of an object element (the last of a repeated name counts),
// found in one pass of the reader with nothing copied: names and values stay
// views of the element's text, and a value is read only when it is asked
// for, so a few look-ups in a large object cost no copy of the rest. Empty
// when the element (or the member given) is no object. The element must
// outlive the views.
class MemberViews {
 public:
  explicit MemberViews(const JsonElement& object);
  // The views of `text` itself, one JSON value read as ParseElement reads
  // it (the context options), found in the one pass that checks it: nothing
  // is copied. None when `text` is no JSON value, or when white space stands
  // between its tokens (ParseElement's compact element then gives the
  // views). Views made so have no element: element() is not theirs to give,
  // and a copy of a value (Element) reads it again. `text` must outlive them.
  static std::optional<MemberViews> OfText(std::string_view text);

  // The value of member `name` as its JSON text; none when absent.
  std::optional<std::string_view> Find(std::string_view name) const;
  // The member's value read as StringOf, Int64Of or a copy would read it;
  // none when absent or not of that kind.
  std::optional<std::string> String(std::string_view name) const;
  std::optional<int64_t> Int64(std::string_view name) const;
  // As DoubleOf and WholeNumberOf would read the member, with nothing copied.
  std::optional<double> Double(std::string_view name) const;
  std::optional<int64_t> WholeNumber(std::string_view name) const;
  std::optional<JsonElement> Element(std::string_view name, JsonElement::Kind kind) const;
  // A copy of the member's value, whatever its kind.
  std::optional<JsonElement> Element(std::string_view name) const;
  // The members of the member `name`, an object.
  MemberViews Object(std::string_view name) const;
  // The elements of the member `name`, an array, in order, each as the
  // views of its members (an element that is no object gives views that are
  // no object); none when the member is absent or no array. Nothing is
  // copied: a large array of objects is walked in one pass.
  std::optional<std::vector<MemberViews>> Elements(std::string_view name) const;
  // The same for an array value text these views gave (Find, Items,
  // Members), in one pass over it: each element's members are found as the
  // element is.
  std::optional<std::vector<MemberViews>> ElementsOf(std::string_view array) const;
  // The elements of the member `name`, an array, in order, each as its JSON
  // text; none when the member is absent or no array.
  std::optional<std::vector<std::string_view>> Items(std::string_view name) const;
  // Every member in document order, repeats included: its name (escapes
  // undone) and its value's JSON text, views into these views and their
  // element.
  std::vector<std::pair<std::string_view, std::string_view>> Members() const;
  // The same members, each given to `visit(name, value)`, with nothing
  // allocated.
  template <class Visit>
  void VisitMembers(Visit&& visit) const {
    for (const Entry& entry : entries_) visit(NameOf(entry), entry.value);
  }
  // The views of a value text these views gave (Find, Items, Members): its
  // members when it is an object.
  MemberViews At(std::string_view value) const { return MemberViews(element_, value); }
  // Whether the element (or the member given) is an object.
  bool IsObject() const { return is_object_; }
  // The JSON text of the element (or the member, or array element, given).
  std::string_view text() const { return text_; }
  // The element the views' texts are parts of (views made by OfText have
  // none).
  const JsonElement& element() const {
    assert(element_ != nullptr);
    return *element_;
  }

  // A value text given by these views (Find, Items, Members) read as String
  // and Int64 read a member; its kind.
  static std::optional<std::string> StringOfValue(std::string_view value);
  static std::optional<int64_t> Int64OfValue(std::string_view value);
  static JsonElement::Kind KindOfValue(std::string_view value);
  // The elements of such a value text, an array; none when it is no array.
  static std::optional<std::vector<std::string_view>> ItemsOfValue(std::string_view value);
  // The values of the members `names` of such a value text, an object,
  // into `values` (the last of a repeated name; none for an absent one), in
  // one pass with nothing allocated but the text of a name with escapes;
  // false when it is no object.
  static bool FindMembersOfValue(std::string_view object, std::span<const std::string_view> names,
                                 std::span<std::optional<std::string_view>> values);
  // The first out.size() elements of such an array into `out`, with nothing
  // allocated; the number of elements, or none when it is no array.
  static std::optional<size_t> LeadingItemsOfValue(std::string_view value, std::span<std::string_view> out);

 private:
  MemberViews() = default;
  MemberViews(const JsonElement* element, std::string_view object);
  // The views of the value at the start of `rest` (an object's members,
  // when it is one); `after`, when given, is set to the byte after the
  // value, or null when the text ends first or the object is cut.
  MemberViews(const JsonElement* element, std::string_view rest, const char** after);
  // OfText's pass over the value of the reader's current token; false when
  // it is no JSON value or not compact.
  bool CheckMembers(Reader& reader);
  std::optional<JsonElement> CopyOf(std::string_view value) const;
  // Small, so that the members of a record fit a block the allocator
  // keeps at hand: a name with escapes is kept, unescaped, beside them.
  struct Entry {
    const char* name;  // as the text has it when it has no escapes
    uint32_t name_size = 0;
    int32_t unescaped = -1;  // the index of its unescaped text, if it has escapes
    std::string_view value;
  };
  std::string_view NameOf(const Entry& entry) const {
    return entry.unescaped < 0 ? std::string_view(entry.name, entry.name_size)
                               : std::string_view(unescaped_names_[static_cast<size_t>(entry.unescaped)]);
  }
  const JsonElement* element_ = nullptr;
  std::string_view text_;
  bool is_object_ = false;
  std::vector<Entry> entries_;
  std::vector<std::string> unescaped_names_;
};

// JSON deep equality: objects equal whatever the order of their members
// (the last of a repeated name counts), arrays element by element in order,
// numbers by numeric value (1, 1.0 and 1e0 are equal), strings by their
// unescaped text. Two undefined elements are equal.
bool DeepEqual(const JsonElement& a, const JsonElement& b);

// Parses a JSON text that must hold an object (one pass of the reader): the
// reader's error, or one that says the value is no object.
Result<JsonObject> ParseObject(std::string_view json, const Options& options = ContextOptions());

// The element of an object built or edited in memory; none only when a
// member cannot be written.
std::optional<JsonElement> ElementOf(const JsonObject& object);

}  // namespace drav::json
