/*
 * Turns the text of a model listing into options and names the configuration file on which that
 * listing depends. Parse walks the trimmed lines and hands each one after the heading to Entry,
 * which splits it into identifier and label. Its result has three meanings: a filled list, an
 * empty list for an account without models, and none for text it does not recognise.
 */
#include "daemon/vendors/cursor/cursor_model_list.h"

#include <utility>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/base/text_pattern.h"

namespace drav {

namespace {

constexpr std::string_view kHeading = "Available models";
constexpr std::string_view kNoModels = "No models available for this account.";
constexpr std::string_view kTipPrefix = "Tip:";
constexpr std::string_view kLabelSeparator = " - ";

// White space and a parenthesised, comma-separated list of "current" and
// "default" closing the line.
const TextPattern& MarkersPattern() {
  static const TextPattern pattern(R"(\s+\((?:current|default)(?:,\s*(?:current|default))*\)$)");
  return pattern;
}

bool IsTip(std::string_view line) { return line.size() > 3 && line.starts_with(kTipPrefix); }

}  // namespace

CursorModelList::CursorModelList(CursorPaths paths, Shared<const IEnvironmentLookup> environment)
    : paths_(std::move(paths)), environment_(std::move(environment)) {}

std::string CursorModelList::ConfigDir() const {
  // Trimming only decides whether the value is blank; the path itself is returned as it was set.
  if (std::optional<std::string> dir = environment_->Find("CURSOR_CONFIG_DIR"); dir && !TrimAscii(*dir).empty())
    return *dir;
  if (std::optional<std::string> xdg = environment_->Find("XDG_CONFIG_HOME"); xdg && !TrimAscii(*xdg).empty()) {
    return JoinPath(*xdg, "cursor");
  }
  return JoinPath(paths_.Home(), ".cursor");
}

std::vector<std::string> CursorModelList::FingerprintPaths() const {
  return {JoinPath(ConfigDir(), "cli-config.json")};
}

std::optional<std::vector<VendorModelOption>> CursorModelList::Parse(std::string_view text) const {
  const std::vector<std::string_view> lines = TrimmedListingLines(text);
  // Searched before the heading, because this message gives an empty list even when no heading was
  // printed.
  for (std::string_view line : lines) {
    if (line == kNoModels) return std::vector<VendorModelOption>{};
  }
  size_t index = 0;
  while (index < lines.size() && lines[index] != kHeading) ++index;
  if (index == lines.size()) return std::nullopt;
  std::vector<VendorModelOption> entries;
  for (++index; index < lines.size() && !IsTip(lines[index]); ++index) {
    if (std::optional<VendorModelOption> entry = Entry(lines[index])) entries.push_back(std::move(*entry));
  }
  // A heading without usable entries counts as unrecognised, which keeps it apart from the
  // explicit "no models" answer.
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::optional<VendorModelOption> CursorModelList::Entry(std::string_view line) {
  // Markers are cut before the split, or they would end up in the label: "m1 - Fast - v2 (current,
  // default)" becomes "m1 - Fast - v2", then identifier "m1" and label "Fast - v2".
  if (std::optional<TextPattern::Match> markers = MarkersPattern().Find(line)) {
    line = line.substr(0, markers->groups[0]->begin);
  }
  std::string_view identifier = line;
  std::string_view label;
  if (const size_t separator = line.find(kLabelSeparator); separator != std::string_view::npos) {
    identifier = line.substr(0, separator);
    label = TrimAscii(line.substr(separator + kLabelSeparator.size()));
  }
  identifier = TrimAscii(identifier);
  if (identifier.empty()) return std::nullopt;
  if (label.empty()) label = identifier;
  return VendorModelOption{std::string(identifier), std::string(label)};
}

}  // namespace drav
