#pragma once

// The part of a spool root that belongs to one server: a folder named after
// the server's canonical URL, so that each server's files are kept apart and
// the ways of writing one server share a folder.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct SpoolPartition {
  std::string directory;    // the root joined with DirectoryName(url)
  std::string legacy_root;  // the root itself

  static SpoolPartition Server(const std::string& root, std::optional<std::string_view> server_url);
  // "none" without a URL; else the first 16 lower-case hexadecimal digits of
  // the SHA-256 of the canonical URL (the URL as given when it has none).
  static std::string DirectoryName(std::optional<std::string_view> server_url);
};

}  // namespace drav
