#include "core/base/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace drav {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string Describe(const std::exception_ptr& failure, bool with_type) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return with_type ? TypeName(typeid(e)) + ": " + e.what() : std::string(e.what());
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace drav
