#include "core/http/machine_auth.h"

#include "core/base/ascii_text.h"
#include "core/config/server_uri.h"

namespace drav {

MachineAuth MachineAuth::FromEnvironment(const Read& read) {
  return MachineAuth{read("DRAV_CLIENT_ID"), read("DRAV_CLIENT_SECRET"), read("DRAV_WORKOS_TOKEN_URL")};
}

MachineAuth MachineAuth::TakeFromEnvironment(const Read& read, const Remove& remove) {
  MachineAuth auth = FromEnvironment(read);
  remove("DRAV_CLIENT_SECRET");
  return auth;
}

std::pair<std::optional<MachineCredential>, std::optional<std::string>> MachineAuth::TryRead() const {
  const bool id_blank = IsBlankOrMissing(client_id);
  const bool secret_blank = IsBlankOrMissing(client_secret);
  if (id_blank && secret_blank) return {std::nullopt, std::nullopt};
  if (id_blank) {
    return {std::nullopt, "DRAV_CLIENT_SECRET is set but DRAV_CLIENT_ID is not \u2014 a machine needs both."};
  }
  if (secret_blank) {
    return {std::nullopt, "DRAV_CLIENT_ID is set but DRAV_CLIENT_SECRET is not \u2014 a machine needs both."};
  }
  return {MachineCredential{std::string(TrimAscii(*client_id)), std::string(TrimAscii(*client_secret))},
          std::nullopt};
}

std::string MachineAuth::TokenUrlFor(const std::optional<std::string>& advertised) const {
  if (token_url) return std::string(TrimAscii(*token_url));
  if (!IsBlankOrMissing(advertised)) return std::string(TrimAscii(*advertised));
  return std::string(kDefaultMachineTokenUrl);
}

std::pair<std::optional<std::string>, std::optional<std::string>> MachineAuth::TryResolveTokenUrl(
    const std::optional<std::string>& advertised) const {
  const std::string chosen = TokenUrlFor(advertised);
  const std::string label =
      token_url || IsBlankOrMissing(advertised) ? "DRAV_WORKOS_TOKEN_URL" : "The server's machine_token_url";
  const std::optional<ServerUri> uri = ServerUri::Parse(chosen);
  if (!uri) return {std::nullopt, label + " is not a valid absolute URL (" + chosen + ")."};
  if (uri->scheme == "https" || (uri->scheme == "http" && IsLoopbackHost(uri->host))) {
    return {chosen, std::nullopt};
  }
  return {std::nullopt, label +
                            " must be https (or http on loopback for testing) \u2014 refusing to send a "
                            "machine credential to " +
                            uri->scheme + "://" + uri->host + "."};
}

std::string_view MachineAuth::Presence(const std::optional<std::string>& value) {
  return IsBlankOrMissing(value) ? "unset" : "set";
}

std::string MachineAuth::ToString() const {
  std::string text = "MachineAuth { ClientId = ";
  text += Presence(client_id);
  text += ", ClientSecret = ";
  text += Presence(client_secret);
  text += ", TokenUrlOverride = ";
  text += Presence(token_url);
  text += " }";
  return text;
}

std::ostream& operator<<(std::ostream& out, const MachineAuth& auth) { return out << auth.ToString(); }

}  // namespace drav
