#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace drav {

// The readable (demangled) name of a type, for messages; the raw name when
// it cannot be demangled.
std::string TypeName(const std::type_info& type);

// The text of a caught failure for a log line: its what(), led by the
// exception's type name when `with_type` ("std::runtime_error: broken");
// "unknown failure" for a throw of something that is no std::exception.
std::string Describe(const std::exception_ptr& failure, bool with_type = false);

}  // namespace drav
