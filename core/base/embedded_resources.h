#pragma once

// Text resources compiled into the core library (core/resources), read by
// file name.

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace drav {

struct EmbeddedResources {
  // The resource's text; "not_found" naming the resource when there is no
  // such resource.
  static Result<std::string> Load(std::string_view name);
};

}  // namespace drav
