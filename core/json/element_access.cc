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

}  // namespace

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
