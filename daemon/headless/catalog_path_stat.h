#pragma once

// Fingerprints of the files in which vendors keep their model catalogs, so a
// changed catalog is noticed with one stat per file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct CatalogPathStat {
  std::string path;
  bool exists = false;
  int64_t length = 0;
  int64_t last_write_ticks = 0;  // UTC, 100 ns ticks since 0001-01-01
  // Upper-case hex SHA-256 of the canonical content; none when unreadable.
  std::optional<std::string> digest;

  bool operator==(const CatalogPathStat&) const = default;

  // Whether new content of a catalog file was written by the probed program.
  using WrittenByProbedProgram = std::function<bool(const std::string& path, const std::string& content)>;

  static CatalogPathStat Of(const std::string& path, const std::optional<CatalogPathStat>& previous = std::nullopt,
                            const WrittenByProbedProgram& written_by_probed = nullptr);
  static bool SameCatalog(const std::vector<CatalogPathStat>& a, const std::vector<CatalogPathStat>& b);
};

// The digest of a catalog file's content, blind to refreshed credentials and
// time stamps inside it.
class CatalogContentDigest {
 public:
  static std::string Of(std::string_view bytes);
};

}  // namespace drav
