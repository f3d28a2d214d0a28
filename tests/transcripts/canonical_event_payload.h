#pragma once

// The typed payload of a projected canonical event, for tests that read what
// a projection made of a line.

#include <memory>
#include <variant>

#include "transcripts/canonical_event.h"

namespace drav::testing_support {

template <class T>
const T& PayloadOf(const CanonicalEvent& event) {
  return *std::get<std::shared_ptr<T>>(event.payload);
}

}  // namespace drav::testing_support
