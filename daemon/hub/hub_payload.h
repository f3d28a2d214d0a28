#pragma once

// Hub arguments and answers through the JSON codec, for the connection's
// .cc files only (the codec is heavy to compile).

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/json/codec.h"
#include "core/signalr/hub_error.h"

namespace drav::hub_payload {

// One hub argument as JSON text.
template <typename T>
Result<std::string> Arg(const T& value) {
  return json::Write(value, json::HubOptions());
}

// An answer that does not read as T is the server's protocol fault.
template <typename T>
Result<T> Answer(std::string_view raw) {
  Result<T> read = json::Read<T>(raw, json::HubOptions());
  if (!read) return Error::Make(signalr::HubReason::kProtocol, "the server's answer does not read: " + read.error().message);
  return read;
}

}  // namespace drav::hub_payload
