#include "core/http/http_message.h"

#include <algorithm>

#include "core/base/ascii_text.h"

namespace drav {

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::GetAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreAsciiCase(n, name)) values.push_back(v);
  }
  return values;
}

void HttpHeaders::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreAsciiCase(f.first, name); });
}

const ResendGuard* HttpRequest::Guard() const {
  auto it = options.find(kResendGuardOption);
  return it != options.end() && it->second ? &it->second : nullptr;
}

}  // namespace drav
