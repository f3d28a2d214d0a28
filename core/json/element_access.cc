#include "core/json/element_access.h"

#include "core/json/codec.h"

namespace drav::json {

namespace {

template <class T>
std::optional<T> ReadAs(const JsonElement& element, JsonElement::Kind kind) {
  if (element.kind() != kind) return std::nullopt;
  Reader reader(element.text(), ContextOptions());
  T value{};
  if (reader.Read() && internal::ReadFresh(reader, value) && reader.Finish()) return value;
  return std::nullopt;
}

// A number's value as sign, significant digits without leading or trailing
// zeros, and the exponent of its last digit: equal values give equal forms.
struct DecimalForm {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
  bool operator==(const DecimalForm&) const = default;
};

DecimalForm DecimalFormOf(std::string_view text) {
  DecimalForm form;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    form.negative = true;
    ++i;
  }
  int64_t fraction_digits = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
      continue;
    }
    form.digits += text[i];
    if (in_fraction) ++fraction_digits;
  }
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    // Past this the value is out of any range a caller compares.
    for (; i < text.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (text[i] - '0');
    if (negative_exponent) exponent = -exponent;
  }
  form.exponent = exponent - fraction_digits;
  const size_t first = form.digits.find_first_not_of('0');
  if (first == std::string::npos) return DecimalForm{};  // zero, whatever its sign
  form.digits.erase(0, first);
  while (form.digits.back() == '0') {
    form.digits.pop_back();
    ++form.exponent;
  }
  return form;
}

}  // namespace

bool DeepEqual(const JsonElement& a, const JsonElement& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonElement::Kind::kUndefined:
    case JsonElement::Kind::kNull:
    case JsonElement::Kind::kTrue:
    case JsonElement::Kind::kFalse:
      return true;
    case JsonElement::Kind::kNumber:
      return a.text() == b.text() || DecimalFormOf(a.text()) == DecimalFormOf(b.text());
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

std::optional<std::string> StringOf(const JsonElement& element) {
  return ReadAs<std::string>(element, JsonElement::Kind::kString);
}

std::optional<bool> BoolOf(const JsonElement& element) {
  switch (element.kind()) {
    case JsonElement::Kind::kTrue: return true;
    case JsonElement::Kind::kFalse: return false;
    default: return std::nullopt;
  }
}

std::optional<int64_t> WholeNumberOf(const JsonElement& element) {
  if (std::optional<int64_t> integer = Int64Of(element)) return integer;
  std::optional<double> number = ReadAs<double>(element, JsonElement::Kind::kNumber);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!number || !(*number >= -9223372036854775808.0 && *number < 9223372036854775808.0)) return std::nullopt;
  const auto whole = static_cast<int64_t>(*number);
  if (static_cast<double>(whole) != *number) return std::nullopt;
  return whole;
}

std::optional<int64_t> Int64Of(const JsonElement& element) {
  if (element.text().find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  return ReadAs<int64_t>(element, JsonElement::Kind::kNumber);
}

std::optional<JsonElement> MemberOf(const JsonElement& element, std::string_view name) {
  std::optional<JsonObject> object = ObjectOf(element);
  if (!object) return std::nullopt;
  const JsonElement* member = object->Find(name);
  if (member == nullptr) return std::nullopt;
  return *member;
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
