#include "core/control/permission_messages.h"

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(PermissionPendingDto)
DRAV_JSON_INSTANTIATE(PermissionResolvedDto)
DRAV_JSON_INSTANTIATE(PermissionResolveDto)
DRAV_JSON_INSTANTIATE(PermissionAckDto)

namespace drav {

std::optional<std::string> PermissionWire::Canonical(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = TrimAscii(*text);
  if (trimmed.empty()) return std::nullopt;
  return GuidDigitsAnyNotation(trimmed);
}

PermissionWire::BoundedValue PermissionWire::Bound(std::optional<json::JsonElement> value) {
  if (!value || !value->IsDefined() || value->kind() == json::JsonElement::Kind::kNull) return {};
  if (value->text().size() > kMaxValueBytes) return {std::nullopt, true};
  return {std::move(value), false};
}

}  // namespace drav
