#pragma once

// The tool's User-Agent text: "drav/<version> (<os>-<architecture>; <surface>)".

#include <string>
#include <string_view>

namespace drav {

enum class ClientSurface { kCli = 0, kDesktop = 1 };

class ClientAgent {
 public:
  explicit ClientAgent(ClientSurface surface);

  // The shared instance of each surface, built on first use.
  static const ClientAgent& For(ClientSurface surface);

  ClientSurface Surface() const { return surface_; }
  const std::string& UserAgent() const { return user_agent_; }

  static std::string Format(std::string_view version, std::string_view os, std::string_view architecture,
                            ClientSurface surface);
  // "windows", "macos", "linux" or "other".
  static std::string_view OsName();
  // The processor architecture in lower case: "x64", "arm64", "x86", "arm", ...
  static std::string_view Architecture();

  bool operator==(const ClientAgent&) const = default;

 private:
  ClientSurface surface_;
  std::string user_agent_;
};

}  // namespace drav
