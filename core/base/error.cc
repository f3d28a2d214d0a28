#include "core/base/error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace drav {

Error Error::FromErrno(int err, std::string_view what, std::string path) {
  Error error;
  error.system = std::error_code(err, std::generic_category());
  error.code = std::string(ReasonText(IsMissingPath(error.system) ? ErrorReason::kNotFound : ErrorReason::kIo));
  error.message = fmt::format("{} '{}': {}", what, path, std::strerror(err));
  error.subject = std::move(path);
  return error;
}

void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw std::runtime_error(error.code + ": " + error.message);
}

}  // namespace drav
