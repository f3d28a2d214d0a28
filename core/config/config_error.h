#pragma once

#include <string>
#include <system_error>

#include <boost/assert/source_location.hpp>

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

// True for the errors of a path whose file or directory does not exist.
inline bool IsMissingPath(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// Lets boost::system::result<T, ConfigError>::value() throw on an error.
[[noreturn]] void throw_exception_from_error(const ConfigError& error, const boost::source_location& location);

}  // namespace drav
