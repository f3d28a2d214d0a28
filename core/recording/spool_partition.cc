#include "core/recording/spool_partition.h"

#include "core/base/sha256_hex.h"
#include "core/http/server_identity.h"

namespace drav {

SpoolPartition SpoolPartition::Server(const std::string& root, std::optional<std::string_view> server_url) {
  std::string directory = root;
  if (!directory.empty() && directory.back() != '/') directory.push_back('/');
  directory += DirectoryName(server_url);
  return SpoolPartition{std::move(directory), root};
}

std::string SpoolPartition::DirectoryName(std::optional<std::string_view> server_url) {
  if (!server_url || server_url->empty()) return "none";
  std::optional<std::string> canonical = ServerIdentity::Canonicalize(server_url);
  return Sha256Hex(canonical ? *canonical : std::string(*server_url)).substr(0, 16);
}

}  // namespace drav
