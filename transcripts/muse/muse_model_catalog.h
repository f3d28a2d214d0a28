#pragma once

// The models Muse offers, read from its catalog files (model-catalog/*.json
// under its data folder) without running Muse: the visible rows of the
// catalog format this reader knows (schema 2, provider "meta"), merged over
// the files, in display order. Every call reads the files afresh; nothing
// here fails, a missing or malformed file only gives fewer models.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/vendor_model_option.h"

namespace drav {

struct MuseModelCatalog {
  struct Row {
    std::string model_id;
    // "display_label", else the model id.
    std::string label;
    std::optional<std::string> release_date;
    std::optional<int32_t> display_order;

    bool operator==(const Row&) const = default;
  };

  // The "*.json" files directly in `directory`, sorted by path; empty when
  // it is missing or cannot be listed.
  static std::vector<std::string> Files(const std::string& directory);
  // Appends the accepted rows of one file's text, in the file's order;
  // nothing for text that is not strict JSON.
  static void Parse(std::string_view text, std::vector<Row>& rows);
  // The first row of each model id (files in path order), sorted by display
  // order (none last), then newest release date (none last), then id; none
  // when no file gives a row.
  static std::optional<std::vector<VendorModelOption>> Read(const std::string& directory);
};

}  // namespace drav
