/*
 * Builds the list of selectable models from the JSON files of a catalog directory. Read takes the
 * paths from Files, lets Parse add the rows of each one, drops repeated model ids, sorts the rest
 * and returns only ids and labels. Files are read in name order, and this decides which row of a
 * repeated id is kept. A file that cannot be read or does not fit adds no rows and does not stop
 * the others.
 */
#include "transcripts/muse/muse_model_catalog.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs/shared_read.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

namespace fs = std::filesystem;
using Ext = JsonElementExtensions;

std::vector<std::string> MuseModelCatalog::Files(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code error;
  if (!fs::is_directory(directory, error)) return files;
  fs::directory_iterator it(directory, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->path().extension() == ".json" && it->is_regular_file(kind_error)) {
      files.push_back((fs::path(directory) / it->path().filename()).string());
    }
  }
  // A walk that broke off gives no files at all, since a partial list could let another row of a
  // repeated id win.
  if (error) return {};
  // Directory order is unspecified; sorting makes the choice among repeated ids repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

void MuseModelCatalog::Parse(std::string_view text, std::vector<Row>& rows) {
  auto document = JsonDocument::View(text);
  if (!document) return;
  const JsonNode root = document->Root();
  // An empty optional equals no value, so a file that lacks either member is refused too.
  if (Ext::Num(root, "schema_version") != 2 || Ext::Str(root, "provider_id") != "meta") return;
  const std::optional<JsonNode> listed = Ext::Arr(root, "rows");
  if (!listed) return;
  for (const JsonNode& row : listed->Items()) {
    if (row.kind() != JsonNode::Kind::kObject) continue;
    std::optional<std::string> id = Ext::Str(row, "model_id");
    if (!id || id->empty() || Ext::Str(row, "visibility") != "visible") continue;
    // A number outside int32 counts as no order. Narrowed instead, 4'294'967'296 would become 0
    // and move its row forward.
    std::optional<int32_t> order;
    if (const std::optional<int64_t> number = Ext::Num(row, "display_order");
        number && *number >= std::numeric_limits<int32_t>::min() && *number <= std::numeric_limits<int32_t>::max()) {
      order = static_cast<int32_t>(*number);
    }
    std::optional<std::string> label = Ext::Str(row, "display_label");
    // Copies the id, which has to happen before the id is moved into the row.
    if (!label || label->empty()) label = *id;
    rows.push_back(Row{.model_id = std::move(*id),
                       .label = std::move(*label),
                       .release_date = Ext::Str(row, "release_date"),
                       .display_order = order});
  }
}

std::optional<std::vector<VendorModelOption>> MuseModelCatalog::Read(const std::string& directory) {
  std::vector<Row> rows;
  for (const std::string& path : Files(directory)) {
    Result<std::string> text = SharedFileText::ReadAllTextShared(path);
    if (text) Parse(*text, rows);
  }
  if (rows.empty()) return std::nullopt;
  std::vector<Row> kept;
  std::set<std::string> seen;
  for (Row& row : rows) {
    // The set copies the id before the row is moved, and the first row with an id wins.
    if (seen.insert(row.model_id).second) kept.push_back(std::move(row));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Row& a, const Row& b) {
    // A row without an order goes behind those with a lower one.
    const int32_t a_order = a.display_order.value_or(std::numeric_limits<int32_t>::max());
    const int32_t b_order = b.display_order.value_or(std::numeric_limits<int32_t>::max());
    if (a_order != b_order) return a_order < b_order;
    const std::string_view a_date = a.release_date ? std::string_view(*a.release_date) : std::string_view();
    const std::string_view b_date = b.release_date ? std::string_view(*b.release_date) : std::string_view();
    // Dates compare as text, later first: "2025-02-01" comes before "2024-11-30", and a missing
    // date, being empty, comes last.
    if (a_date != b_date) return a_date > b_date;
    // Ids are unique by now, so this settles every remaining tie.
    return a.model_id < b.model_id;
  });
  std::vector<VendorModelOption> options;
  options.reserve(kept.size());
  for (Row& row : kept)
    options.push_back(VendorModelOption{.value = std::move(row.model_id), .label = std::move(row.label)});
  return options;
}

}  // namespace drav
