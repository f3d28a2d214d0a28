#pragma once

#include <string>
#include <typeinfo>

namespace drav {

// The readable (demangled) name of a type, for messages; the raw name when
// it cannot be demangled.
std::string TypeName(const std::type_info& type);

}  // namespace drav
