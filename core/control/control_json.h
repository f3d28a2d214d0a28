#pragma once

// JSON messages of the control socket: exact member names, unknown members
// skipped, every member written (null as null) unless its table leaves it
// out, compact output with conservative escaping. A document that is the
// literal null reads as no record.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace drav {

// True when the text is one JSON null, white space aside.
bool IsJsonNullDocument(std::string_view text);

// The record of a message, none for a null document, or the reader's error
// (reason "invalid") for anything that is not one valid document of it.
template <class T>
Result<std::optional<T>> ReadControlMessage(std::string_view text) {
  auto value = json::Read<T>(text, json::ControlSocketOptions());
  if (!value) return value.error();
  if (IsJsonNullDocument(text)) return std::optional<T>();
  return std::optional<T>(std::move(*value));
}

// Writing a record cannot fail for the control socket's records (no doubles,
// no raw values), so the text is returned directly.
template <class T>
std::string WriteControlMessage(const T& value) {
  auto text = json::Write(value, json::ControlSocketOptions());
  return text ? std::move(*text) : std::string("null");
}

}  // namespace drav
