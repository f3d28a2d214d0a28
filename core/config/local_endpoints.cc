/*
 * Decides whether a URL points at the active local installation, a removed one, neither, or cannot
 * be told, and turns the bad cases into refusal texts. Classify narrows a URL to a loopback port
 * and looks that port up in the registry state held by the object. LocalDestination builds on it:
 * one Refusal words a classification, the other derives the classification from a request target,
 * and Check wraps that text as an error.
 */
#include "core/config/local_endpoints.h"

#include "core/config/server_uri.h"
#include "core/base/ascii_text.h"

namespace drav {
std::optional<LocalInstallation> LocalEndpoints::Active() const {
  // A registry in any other state, unreadable included, gives no active installation.
  if (const auto* present = std::get_if<StatePresent<InstallRegistry>>(&registry_)) return present->value.active;
  return std::nullopt;
}

std::optional<int32_t> LocalEndpoints::LoopbackPort(const std::optional<std::string>& url) {
  if (!url || TrimAscii(*url).empty()) return std::nullopt;
  const auto uri = ServerUri::Parse(*url);
  // Only a bare http URL qualifies; credentials, a query or a fragment make it an ordinary
  // endpoint to Classify.
  if (!uri || uri->scheme != "http" || !uri->user_info.empty() || uri->query || uri->fragment) return std::nullopt;
  if (uri->host != "localhost" && uri->host != "127.0.0.1" && uri->host != "[::1]") return std::nullopt;
  return uri->EffectivePort();
}

LocalEndpointClass LocalEndpoints::Classify(const std::optional<std::string>& url) const {
  const auto port = LoopbackPort(url);
  // Tested before the registry state, so an unreadable registry does not affect URLs that are not
  // loopback ones.
  if (!port) return OrdinaryEndpoint{};
  if (const auto* unreadable = std::get_if<StateUnreadable>(&registry_)) {
    return UndeterminedEndpoint{"the local installation registry " + unreadable->path + " cannot be read (" +
                                unreadable->reason + ")"};
  }
  if (const auto* present = std::get_if<StatePresent<InstallRegistry>>(&registry_)) {
    const InstallRegistry& registry = present->value;
    // The active installation is tested first: a port that a retired installation also used counts
    // as local.
    if (registry.active && registry.active->port == *port) return LocalEndpoint{*registry.active};
    for (const RetiredInstallation& retired : registry.retired) {
      if (retired.port == *port) return RetiredEndpoint{retired};
    }
  }
  return OrdinaryEndpoint{};
}

std::string LocalEndpoints::Canonicalize(const std::string& url) const {
  const LocalEndpointClass endpoint = Classify(url);
  const auto* local = std::get_if<LocalEndpoint>(&endpoint);
  if (local == nullptr) return url;
  return WithoutTrailingSlashes(local->installation.server_url) + WithoutTrailingSlashes(ServerUri::Parse(url)->path);
}

std::optional<std::string> LocalDestination::Refusal(const std::optional<std::string>& server_url,
                                                     const std::optional<LocalEndpointClass>& endpoint_class) {
  // Without a classification there is nothing to refuse; local and ordinary endpoints fall through
  // to the same answer at the end.
  if (!endpoint_class) return std::nullopt;
  if (const auto* retired = std::get_if<RetiredEndpoint>(&*endpoint_class)) {
    return server_url.value_or(retired->installation.server_url) + " belonged to the local installation " +
           retired->installation.id +
           ", which was removed with drav local uninstall --purge; nothing is sent to it. Point the profile at a "
           "server with drav setup.";
  }
  // Not knowing is refused as well, because the port might belong to a removed installation.
  if (const auto* undetermined = std::get_if<UndeterminedEndpoint>(&*endpoint_class)) {
    return "Cannot tell whether " + server_url.value_or("") +
           " is the local installation, so nothing is sent to it: " + undetermined->reason + ".";
  }
  return std::nullopt;
}

std::optional<std::string> LocalDestination::Refusal(std::string_view target, const std::optional<LocalRoot>& root,
                                                     const std::optional<std::string>& refused_server_url,
                                                     const std::optional<std::string>& refusal) {
  auto uri = ServerUri::Parse(target);
  if (!uri) return std::nullopt;  // relative targets go to the server already checked
  const std::string authority = uri->Authority(false);
  // Web socket targets are judged as their http counterparts, since LoopbackPort accepts only
  // "http".
  if (uri->scheme == "ws") uri->scheme = "http";
  if (uri->scheme == "wss") uri->scheme = "https";
  // Leaves out the path and query; with a query, Classify would call a loopback target ordinary.
  const std::string origin = uri->scheme + "://" + authority;
  if (root) {
    // Returns before the registry file is read, which other hosts do not need.
    if (!IsLoopbackHost(uri->host)) return std::nullopt;
    // Read afresh on each call, so an installation removed in the meantime is noticed. The refusal
    // passed in is not consulted on this branch.
    const LocalEndpoints endpoints(LocalStateFiles::ReadRegistryAt(root->RegistryPath()));
    return Refusal(origin, endpoints.Classify(origin));
  }
  // Without a root the earlier refusal is reused, and only for a target with the same origin as
  // the refused server.
  if (!refusal || !refused_server_url) return std::nullopt;
  const auto refused = ServerUri::Parse(*refused_server_url);
  if (!refused) return std::nullopt;
  const std::string refused_origin = refused->scheme + "://" + refused->Authority(true);
  return EqualsIgnoreAsciiCase(refused_origin, origin) ? refusal : std::nullopt;
}

Result<void> LocalDestination::Check(std::string_view target, const std::optional<LocalRoot>& root,
                                     const std::optional<std::string>& refused_server_url,
                                     const std::optional<std::string>& refusal) {
  // A refusal text becomes a kRefused error; no text means success.
  if (auto text = Refusal(target, root, refused_server_url, refusal)) return Error::Make(kRefused, std::move(*text));
  return {};
}

}  // namespace drav
