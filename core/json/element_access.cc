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
