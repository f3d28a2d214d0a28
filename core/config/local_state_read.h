#pragma once

// The one reader of local-state documents, shared by the registry and the
// local-intelligence record.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/config/local_state.h"
#include "core/json/json.h"

namespace drav {

// The file's text, or why there is none: Absent when the file or its
// directory is missing, Unreadable with the system's message otherwise, or
// with "it is empty" for the literal null.
using StateText = std::variant<StateAbsent, std::string, StateUnreadable>;
StateText ReadStateText(const std::string& path);

// Reads `path` as `Wire` (strict, nothing required) and converts it; a
// refused document is Unreadable with `describe`'s reason.
template <class Wire, class T>
StateRead<T> ReadState(const std::string& path, const std::function<std::optional<T>(const Wire&)>& convert,
                       const std::function<std::string(const Wire&)>& describe) {
  StateText text = ReadStateText(path);
  if (auto* absent = std::get_if<StateAbsent>(&text)) return *absent;
  if (auto* unreadable = std::get_if<StateUnreadable>(&text)) return *unreadable;
  auto wire = json::Read<Wire>(std::get<std::string>(text), json::ContextOptions());
  if (!wire) return StateUnreadable{path, wire.error().message};
  std::optional<T> value = convert(*wire);
  if (!value) return StateUnreadable{path, describe(*wire)};
  return StatePresent<T>{std::move(*value)};
}

}  // namespace drav
