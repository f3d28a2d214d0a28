#include "core/http/client_agent.h"

#include "core/base/brindaval_version.h"

namespace drav {

ClientAgent::ClientAgent(ClientSurface surface)
    : surface_(surface),
      user_agent_(Format(BrindavalVersion::Display(BrindavalVersion::Current()), OsName(), Architecture(), surface)) {}

const ClientAgent& ClientAgent::For(ClientSurface surface) {
  static const ClientAgent kCli(ClientSurface::kCli);
  static const ClientAgent kDesktop(ClientSurface::kDesktop);
  return surface == ClientSurface::kDesktop ? kDesktop : kCli;
}

std::string ClientAgent::Format(std::string_view version, std::string_view os, std::string_view architecture,
                                ClientSurface surface) {
  std::string text = "drav/";
  text += version;
  text += " (";
  text += os;
  text += '-';
  text += architecture;
  text += "; ";
  text += surface == ClientSurface::kDesktop ? "desktop" : "cli";
  text += ')';
  return text;
}

std::string_view ClientAgent::OsName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

std::string_view ClientAgent::Architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "other";
#endif
}

}  // namespace drav
