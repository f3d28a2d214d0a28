#pragma once

#include <string>
#include <system_error>

#include <boost/assert/source_location.hpp>

#include "core/base/error.h"

namespace drav {

// A failure of the configuration layer that crosses its boundary: the kind
// lets callers branch, the message is the text shown to the user.
struct ConfigError {
  enum class Kind {
    kTimeout,   // the file lock was not acquired within the wait time
    kIo,        // the file system refused an operation
    kInvalid,   // a document exists but cannot be used
  };
  Kind kind = Kind::kIo;
  std::string message;

  bool operator==(const ConfigError&) const = default;
};


// Lets boost::system::result<T, ConfigError>::value() throw on an error.
[[noreturn]] void throw_exception_from_error(const ConfigError& error, const boost::source_location& location);

}  // namespace drav
