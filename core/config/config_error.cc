/*
 * Turns a ConfigError into a std::runtime_error that carries only its message.
 */
#include "core/config/config_error.h"

#include <stdexcept>

namespace drav {

void throw_exception_from_error(const ConfigError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

}  // namespace drav
