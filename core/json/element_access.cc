#include "core/json/element_access.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/json/codec.h"
#include "core/json/json_kind.h"
#include "core/json/json_numbers.h"
#include "core/json/reader.h"
#include "core/json/reader_inline.h"

namespace drav::json {

namespace {

template <class T>
std::optional<T> ReadAs(const JsonElement& element, JsonElement::Kind kind) {
  if (element.kind() != kind) return std::nullopt;
  // The element's text was checked when it was made.
  Reader reader(element);
  T value{};
  if (reader.Read() && internal::ReadFresh(reader, value) && reader.Finish()) return value;
  return std::nullopt;
}

// The text of a string value in checked text (quotes and all): its content
// with the escapes undone; none when the value is no string.
std::optional<std::string> StringOfCheckedText(std::string_view value) {
  if (KindOfJsonText(value) != JsonElement::Kind::kString) return std::nullopt;
  const std::string_view content = value.substr(1, value.size() - 2);
  // A short text (a name, a reference, an id) is looked through in place
  // for an escape; without one it is its text, made in one step.
  constexpr size_t kShort = 32;
  if (content.size() <= kShort) {
    bool escaped = false;
    for (const char c : content) escaped |= c == '\\';
    if (!escaped) return std::string(content);
  }
  std::string text;
  AppendUnescaped(text, content, nullptr);
  return text;
}

// An integer in checked text: a sign and digits, read whole; none for a
// number with a fraction or an exponent (whose digits stop the read before
// the text's end), or out of range.
std::optional<int64_t> Int64OfCheckedText(std::string_view value) {
  if (KindOfJsonText(value) != JsonElement::Kind::kNumber) return std::nullopt;
  int64_t number = 0;
  const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || at != value.data() + value.size()) return std::nullopt;
  return number;
}

// A number in checked text as the nearest double; none for another kind.
std::optional<double> DoubleOfCheckedText(std::string_view value) {
  if (KindOfJsonText(value) != JsonElement::Kind::kNumber) return std::nullopt;
  double number = 0;
  if (!internal::DoubleOfNumberText(value, number)) return std::nullopt;
  return number;
}

// A number of whole value in checked text, in any of its forms, within the
// signed 64-bit range.
std::optional<int64_t> WholeNumberOfCheckedText(std::string_view value) {
  if (std::optional<int64_t> integer = Int64OfCheckedText(value)) return integer;
  std::optional<double> number = DoubleOfCheckedText(value);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!number || !(*number >= -9223372036854775808.0 && *number < 9223372036854775808.0)) return std::nullopt;
  const auto whole = static_cast<int64_t>(*number);
  if (static_cast<double>(whole) != *number) return std::nullopt;
  return whole;
}

// A JSON number's exact decimal value: its significant digits (no leading
// or trailing zeros) and the position of the decimal point before them, so
// that 1, 1.0, 10e-1 and 0.1e1 compare equal and nothing is rounded (a double
// would make 9007199254740993.0 equal 9007199254740992, and from_chars
// leaves an out-of-range 1e400 unset). An exponent too large for 64 bits is
// kept as its text.
struct DecimalValue {
  bool negative = false;
  std::string digits;
  int64_t point = 0;
  std::string huge_exponent;
  bool operator==(const DecimalValue&) const = default;
};

DecimalValue DecimalOf(std::string_view text) {
  DecimalValue value;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    value.negative = true;
    ++i;
  }
  int64_t integer_digits = 0;
  for (; i < text.size() && IsAsciiDigit(text[i]); ++i, ++integer_digits) value.digits.push_back(text[i]);
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsAsciiDigit(text[i]); ++i) value.digits.push_back(text[i]);
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool exponent_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::string_view exponent_digits = text.substr(i);
    while (exponent_digits.size() > 1 && exponent_digits.front() == '0') exponent_digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(exponent_digits.data(), exponent_digits.data() + exponent_digits.size(), exponent);
    if (ec != std::errc() || exponent_digits.size() > 15) {
      value.huge_exponent = (exponent_negative ? "-" : "") + std::string(exponent_digits);
      exponent = 0;
    } else if (exponent_negative) {
      exponent = -exponent;
    }
  }
  const size_t first = value.digits.find_first_not_of('0');
  if (first == std::string::npos) return DecimalValue{};  // zero, whatever its sign or exponent
  const size_t last = value.digits.find_last_not_of('0');
  value.point = integer_digits - static_cast<int64_t>(first) + exponent;
  value.digits = value.digits.substr(first, last - first + 1);
  return value;
}

}  // namespace

bool NumbersEqual(std::string_view a, std::string_view b) { return DecimalOf(a) == DecimalOf(b); }

bool DeepEqual(const JsonElement& a, const JsonElement& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonElement::Kind::kUndefined:
    case JsonElement::Kind::kNull:
    case JsonElement::Kind::kTrue:
    case JsonElement::Kind::kFalse:
      return true;
    case JsonElement::Kind::kNumber:
      return a.text() == b.text() || NumbersEqual(a.text(), b.text());
    case JsonElement::Kind::kString:
      return a.text() == b.text() || StringOf(a) == StringOf(b);
    case JsonElement::Kind::kArray: {
      std::optional<std::vector<JsonElement>> left = ArrayOf(a);
      std::optional<std::vector<JsonElement>> right = ArrayOf(b);
      if (!left || !right || left->size() != right->size()) return false;
      for (size_t i = 0; i < left->size(); ++i) {
        if (!DeepEqual((*left)[i], (*right)[i])) return false;
      }
      return true;
    }
    case JsonElement::Kind::kObject: {
      std::optional<JsonObject> left = ObjectOf(a);
      std::optional<JsonObject> right = ObjectOf(b);
      if (!left || !right || left->size() != right->size()) return false;
      for (const auto& [name, value] : *left) {
        const JsonElement* other = right->Find(name);
        if (other == nullptr || !DeepEqual(value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

std::optional<JsonObject> ObjectOf(const JsonElement& element) {
  return ReadAs<JsonObject>(element, JsonElement::Kind::kObject);
}

std::optional<std::vector<JsonElement>> ArrayOf(const JsonElement& element) {
  return ReadAs<std::vector<JsonElement>>(element, JsonElement::Kind::kArray);
}

std::optional<std::string> StringOf(const JsonElement& element) { return StringOfCheckedText(element.text()); }

std::optional<bool> BoolOf(const JsonElement& element) {
  switch (element.kind()) {
    case JsonElement::Kind::kTrue: return true;
    case JsonElement::Kind::kFalse: return false;
    default: return std::nullopt;
  }
}

std::optional<int64_t> WholeNumberOf(const JsonElement& element) { return WholeNumberOfCheckedText(element.text()); }

std::optional<double> DoubleOf(const JsonElement& element) { return DoubleOfCheckedText(element.text()); }

std::optional<int64_t> Int64Of(const JsonElement& element) { return Int64OfCheckedText(element.text()); }

MemberViews::MemberViews(const JsonElement& object) : MemberViews(&object, object.text()) {}

MemberViews::MemberViews(const JsonElement* element, std::string_view object) : MemberViews(element, object, nullptr) {
  text_ = object;
}

MemberViews::MemberViews(const JsonElement* element, std::string_view object, const char** after) : element_(element) {
  // The element's text is compact and was checked when it was made: its
  // members are found by their quotes, colons, commas and brackets, with no
  // reader and no validation.
  const char* const end = object.data() + object.size();
  const char* p = object.data();
  if (p == end || *p != '{') {
    if (after != nullptr) {
      *after = CheckedValueEnd(p, end);
      if (*after != nullptr) text_ = std::string_view(p, static_cast<size_t>(*after - p));
    }
    return;
  }
  ++p;
  entries_.reserve(16);
  // Whether the members read up to the closing brace.
  const auto read_members = [&]() -> bool {
    if (p < end && *p == '}') return true;
    while (true) {
      if (p == end || *p != '"') return false;
      Entry entry;
      bool escaped = false;
      const char* const close = CheckedStringEnd(p + 1, end, escaped);
      if (close == nullptr) return false;
      entry.name = p + 1;
      entry.name_size = static_cast<uint32_t>(close - p - 1);
      if (escaped) {
        entry.unescaped = static_cast<int32_t>(unescaped_names_.size());
        AppendUnescaped(unescaped_names_.emplace_back(), std::string_view(entry.name, entry.name_size), nullptr);
      }
      p = close + 1;
      if (p == end || *p != ':') return false;
      ++p;
      const char* const value_end = CheckedValueEnd(p, end);
      if (value_end == nullptr || value_end == p) return false;
      entry.value = std::string_view(p, static_cast<size_t>(value_end - p));
      entries_.push_back(entry);
      p = value_end;
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      return p < end && *p == '}';
    }
  };
  is_object_ = read_members();
  if (!is_object_) {
    entries_.clear();
    unescaped_names_.clear();
    if (after != nullptr) *after = nullptr;
    return;
  }
  if (after != nullptr) {
    *after = p + 1;
    text_ = std::string_view(object.data(), static_cast<size_t>(*after - object.data()));
  }
}

std::optional<MemberViews> MemberViews::OfText(std::string_view text) {
  Reader reader(text, ContextOptions());
  MemberViews views;
  views.text_ = text;
  // The value fills the text, with no white space before or after it.
  if (!reader.Read() || reader.TokenSource().data() != text.data() || !views.CheckMembers(reader)) return std::nullopt;
  const std::string_view last = reader.TokenSource();
  if (last.data() + last.size() != text.data() + text.size()) return std::nullopt;
  return views;
}

bool MemberViews::CheckMembers(Reader& r) {
  // As the copy into an element reads a value (string values checked, their
  // escapes left as they are), with each token's place checked against the
  // end of the one before: compact text has a token right after it, or after
  // the comma that follows a value.
  struct Deferral {
    Reader& r;
    bool was = std::exchange(r.defer_value_unescaping_, true);
    ~Deferral() { r.defer_value_unescaping_ = was; }
  } deferral{r};
  is_object_ = r.token_ == Token::kBeginObject;
  if (is_object_) entries_.reserve(16);
  const int target = r.depth();
  const char* prev_end = r.token_start_;
  bool need_comma = false;
  // A member of the object is being read: its name taken, its value from
  // `entry.value`'s start on.
  bool in_value = false;
  const char* value_start = nullptr;
  Entry entry;
  while (true) {
    const bool is_end = r.token_ == Token::kEndObject || r.token_ == Token::kEndArray;
    if (r.token_start_ != prev_end + (need_comma && !is_end ? 1 : 0)) return false;
    if (in_value && value_start == nullptr) value_start = r.token_start_;
    switch (r.token_) {
      case Token::kBeginObject:
      case Token::kBeginArray:
        need_comma = false;
        break;
      case Token::kEndObject:
      case Token::kEndArray:
        need_comma = true;
        break;
      case Token::kPropertyName:
        // The colon must follow the name directly.
        if (r.p_[-2] != '"') return false;
        need_comma = false;
        if (r.nesting_.depth() == target + 1) {
          entry.name = r.token_start_ + 1;
          entry.name_size = static_cast<uint32_t>(r.p_ - 2 - entry.name);
          entry.unescaped = -1;
          if (r.escaped_) {
            entry.unescaped = static_cast<int32_t>(unescaped_names_.size());
            unescaped_names_.emplace_back(r.Text());
          }
          in_value = true;
          value_start = nullptr;
        }
        break;
      default:
        need_comma = true;
        break;
    }
    prev_end = r.p_;
    if (r.token_ != Token::kPropertyName) {
      if (in_value && r.nesting_.depth() == target + 1) {
        entry.value = std::string_view(value_start, static_cast<size_t>(r.p_ - value_start));
        entries_.push_back(entry);
        in_value = false;
      }
      if (r.nesting_.depth() == target) return true;
    }
    if (!r.ReadInlined()) return false;
  }
}

std::optional<std::string_view> MemberViews::Find(std::string_view name) const {
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (NameOf(*entry) == name) return entry->value;
  }
  return std::nullopt;
}

std::optional<std::string> MemberViews::String(std::string_view name) const {
  const std::optional<std::string_view> value = Find(name);
  return value ? StringOfCheckedText(*value) : std::nullopt;
}

std::optional<int64_t> MemberViews::Int64(std::string_view name) const {
  const std::optional<std::string_view> value = Find(name);
  return value ? Int64OfCheckedText(*value) : std::nullopt;
}

std::optional<double> MemberViews::Double(std::string_view name) const {
  const std::optional<std::string_view> value = Find(name);
  return value ? DoubleOfCheckedText(*value) : std::nullopt;
}

std::optional<int64_t> MemberViews::WholeNumber(std::string_view name) const {
  const std::optional<std::string_view> value = Find(name);
  return value ? WholeNumberOfCheckedText(*value) : std::nullopt;
}

std::optional<JsonElement> MemberViews::Element(std::string_view name, JsonElement::Kind kind) const {
  const std::optional<std::string_view> value = Find(name);
  if (!value || KindOfJsonText(*value) != kind) return std::nullopt;
  return CopyOf(*value);
}

std::optional<JsonElement> MemberViews::Element(std::string_view name) const {
  const std::optional<std::string_view> value = Find(name);
  if (!value) return std::nullopt;
  return CopyOf(*value);
}

std::optional<JsonElement> MemberViews::CopyOf(std::string_view value) const {
  // Text without an element is read as it stands: its escapes need not be
  // canonical.
  std::optional<Reader> reader;
  if (element_ != nullptr) {
    reader.emplace(*element_, value);
  } else {
    reader.emplace(value, ContextOptions());
  }
  JsonElement copy;
  if (reader->Read() && ReadElement(*reader, copy)) return copy;
  return std::nullopt;
}

MemberViews MemberViews::Object(std::string_view name) const {
  const std::optional<std::string_view> value = Find(name);
  return MemberViews(element_, value.value_or(std::string_view()));
}

std::optional<std::vector<std::string_view>> MemberViews::Items(std::string_view name) const {
  const std::optional<std::string_view> value = Find(name);
  if (!value) return std::nullopt;
  return ItemsOfValue(*value);
}

namespace {

// Calls `visit` with each element's text of a checked array text, in order;
// false when the text is no array.
template <class Visit>
bool WalkArrayText(std::string_view value, Visit&& visit) {
  if (value.empty() || value.front() != '[') return false;
  // Checked compact text, as for the members: elements end at their commas.
  const char* const end = value.data() + value.size();
  const char* p = value.data() + 1;
  if (p < end && *p == ']') return true;
  while (p < end) {
    const char* const element_end = CheckedValueEnd(p, end);
    if (element_end == nullptr || element_end == p) return false;
    visit(std::string_view(p, static_cast<size_t>(element_end - p)));
    p = element_end;
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    return p < end && *p == ']';
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string_view>> MemberViews::ItemsOfValue(std::string_view array) {
  std::vector<std::string_view> items;
  if (!WalkArrayText(array, [&](std::string_view item) { items.push_back(item); })) return std::nullopt;
  return items;
}

std::optional<size_t> MemberViews::LeadingItemsOfValue(std::string_view array, std::span<std::string_view> out) {
  size_t count = 0;
  if (!WalkArrayText(array, [&](std::string_view item) {
        if (count < out.size()) out[count] = item;
        ++count;
      })) {
    return std::nullopt;
  }
  return count;
}

bool MemberViews::FindMembersOfValue(std::string_view object, std::span<const std::string_view> names,
                                     std::span<std::optional<std::string_view>> values) {
  for (std::optional<std::string_view>& value : values) value.reset();
  if (object.empty() || object.front() != '{') return false;
  const char* const end = object.data() + object.size();
  const char* p = object.data() + 1;
  if (p < end && *p == '}') return true;
  std::string unescaped;
  while (p < end && *p == '"') {
    bool escaped = false;
    const char* const close = CheckedStringEnd(p + 1, end, escaped);
    if (close == nullptr) return false;
    std::string_view name(p + 1, static_cast<size_t>(close - p - 1));
    if (escaped) {
      unescaped.clear();
      AppendUnescaped(unescaped, name, nullptr);
      name = unescaped;
    }
    p = close + 1;
    if (p == end || *p != ':') return false;
    ++p;
    const char* const value_end = CheckedValueEnd(p, end);
    if (value_end == nullptr || value_end == p) return false;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (names[i] == name) values[i] = std::string_view(p, static_cast<size_t>(value_end - p));
    }
    p = value_end;
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    return p < end && *p == '}';
  }
  return false;
}

std::optional<std::vector<MemberViews>> MemberViews::Elements(std::string_view name) const {
  const std::optional<std::string_view> value = Find(name);
  if (!value) return std::nullopt;
  return ElementsOf(*value);
}

std::optional<std::vector<MemberViews>> MemberViews::ElementsOf(std::string_view array) const {
  if (array.empty() || array.front() != '[') return std::nullopt;
  std::vector<MemberViews> elements;
  const char* const end = array.data() + array.size();
  const char* p = array.data() + 1;
  if (p < end && *p == ']') return elements;
  while (p < end) {
    const char* element_end = nullptr;
    MemberViews element(element_, std::string_view(p, static_cast<size_t>(end - p)), &element_end);
    if (element_end == nullptr || element_end == p) return std::nullopt;
    elements.push_back(std::move(element));
    p = element_end;
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == ']') return elements;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> MemberViews::Members() const {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  members.reserve(entries_.size());
  for (const Entry& entry : entries_) members.emplace_back(NameOf(entry), entry.value);
  return members;
}

std::optional<std::string> MemberViews::StringOfValue(std::string_view value) { return StringOfCheckedText(value); }

std::optional<int64_t> MemberViews::Int64OfValue(std::string_view value) { return Int64OfCheckedText(value); }

JsonElement::Kind MemberViews::KindOfValue(std::string_view value) { return KindOfJsonText(value); }

std::optional<JsonElement> MemberOf(const JsonElement& element, std::string_view name) {
  // One pass over the object, and only the member asked for copied.
  return MemberViews(element).Element(name);
}

std::optional<std::string> StringMemberOf(const JsonElement& element, std::string_view name) {
  std::optional<JsonElement> member = MemberOf(element, name);
  return member ? StringOf(*member) : std::nullopt;
}

Result<JsonObject> ParseObject(std::string_view json, const Options& options) {
  Reader reader(json, options);
  if (!reader.Read()) return reader.TakeError();
  if (reader.token() != Token::kBeginObject) {
    reader.FailConvert("JsonObject");
    return reader.TakeError();
  }
  JsonObject object;
  if (!internal::ReadFresh(reader, object) || !reader.Finish()) return reader.TakeError();
  return object;
}

std::optional<JsonElement> ElementOf(const JsonObject& object) {
  std::string text;
  Writer writer(ContextOptions(), text);
  internal::Codec<JsonObject>::Write(writer, object);
  if (!writer.ok()) return std::nullopt;
  Result<JsonElement> element = ParseElement(writer.text());
  if (!element) return std::nullopt;
  return std::move(*element);
}

}  // namespace drav::json
