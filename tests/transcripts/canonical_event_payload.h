#pragma once

// The typed payload of a projected canonical event, for tests that read what
// a projection made of a line.

#include <google/protobuf/struct.pb.h>

#include <memory>
#include <string_view>
#include <variant>

#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event.h"
#include "transcripts/canonical_event_json.h"

namespace drav::testing_support {

template <class T>
const T& PayloadOf(const CanonicalEvent& event) {
  return *std::get<std::shared_ptr<T>>(event.payload);
}

// A call's arguments read back as a Struct, for tests that look members up
// by name.
inline google::protobuf::Struct ArgumentsStruct(const schema::ToolCallInfo& call) {
  const std::string& text = call.arguments().json();
  return *StructFromJsonText(text.empty() ? std::string_view("{}") : std::string_view(text));
}

}  // namespace drav::testing_support
