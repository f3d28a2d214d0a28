#include "core/harness/codex_toml.h"

namespace drav {

std::string CodexToml::Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\b': quoted += "\\b"; break;
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\f': quoted += "\\f"; break;
      case '\r': quoted += "\\r"; break;
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      default: {
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || code == 127) {
          quoted += "\\u00";
          quoted.push_back(kHex[code >> 4]);
          quoted.push_back(kHex[code & 0xF]);
        } else {
          quoted.push_back(c);
        }
      }
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace drav
