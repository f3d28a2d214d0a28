/*
 * Joins fixed file names onto one root directory and walks the dated sessions tree below it for
 * rollout files. Discover goes down three levels of number-named directories with
 * NumberedSubdirectories, then keeps the files of each day whose name yields an id through
 * ExtractSessionIdFromFileName. Nothing but the root is stored, so a later call looks at the disk
 * afresh. A missing tree gives an empty list, while a directory that cannot be listed gives an
 * error.
 */
#include "core/harness/codex/codex_paths.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "core/base/guid_text.h"
#include "core/base/unicode_space.h"
#include "core/fs/path_text.h"
#include "core/harness/vendor_process.h"

namespace drav {

namespace fs = std::filesystem;

namespace {

// A whole number name ("7" as "07"); none otherwise.
std::optional<int64_t> NumberedName(const std::string& name) {
  int64_t value = 0;
  if (name.empty() || name.size() > 9) return std::nullopt;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  // from_chars stops at the first non-digit without reporting an error, so "07a" parses as 7 and
  // only the end test rejects it. It also accepts a minus sign, hence the test for a negative
  // value.
  if (error != std::errc() || end != name.data() + name.size() || value < 0) return std::nullopt;
  return value;
}

// The number is for comparing with a date, the path keeps the name as spelt: "7" and "07" side by
// side are two entries with the number 7.
struct NumberedDirectory {
  int64_t number;
  std::string path;
};

// Entries come in the order the file system lists them, not sorted by number.
Result<std::vector<NumberedDirectory>> NumberedSubdirectories(const std::string& directory) {
  std::vector<NumberedDirectory> found;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    // A failed type query has its own error code, so it only skips this entry; written to `error`,
    // it would end the loop and fail the whole listing.
    if (!it->is_directory(kind_error)) continue;
    if (std::optional<int64_t> number = NumberedName(it->path().filename().string())) {
      found.push_back({*number, it->path().string()});
    }
  }
  if (error) return Error::FromErrno(error.value(), "cannot list", directory);
  return found;
}

}  // namespace

CodexPaths::CodexPaths(const std::string& home, const std::optional<std::string>& codex_home)
    : root_(codex_home && !IsBlankText(*codex_home) ? *codex_home : JoinPath(home, ".codex")) {}

// When both name the same directory, the default layout's own spelling is returned, so that
// operator==, which compares the root text, finds the two layouts equal.
CodexPaths CodexPaths::OfAccount(const std::string& home, const std::string& account_directory) {
  CodexPaths default_layout(home, std::nullopt);
  if (AccountDirectory::Same(account_directory, default_layout.Root())) return default_layout;
  return CodexPaths(home, account_directory);
}

std::string CodexPaths::Sessions() const { return JoinPath(root_, "sessions"); }
std::string CodexPaths::UserHooksJson() const { return JoinPath(root_, "hooks.json"); }
std::string CodexPaths::ConfigToml() const { return JoinPath(root_, "config.toml"); }
std::string CodexPaths::ModelsCache() const { return JoinPath(root_, "models_cache.json"); }
std::string CodexPaths::AuthJson() const { return JoinPath(root_, "auth.json"); }

// One hit is enough, and a query that fails counts as not found. hooks.json and config.toml are
// not among the names, so a home with only these two gives false.
bool CodexPaths::HasUserData() const {
  static constexpr std::string_view kDirectories[] = {"sessions", "archived_sessions"};
  static constexpr std::string_view kFiles[] = {"auth.json",       "models_cache.json", "history.jsonl",
                                                "installation_id", "version.json",      ".codex-global-state.json"};
  std::error_code error;
  for (std::string_view name : kDirectories) {
    if (fs::is_directory(JoinPath(root_, name), error)) return true;
  }
  for (std::string_view name : kFiles) {
    if (fs::is_regular_file(JoinPath(root_, name), error)) return true;
  }
  return false;
}

std::string CodexPaths::NormalizeProjectKey(std::string_view path) { return FullPath(path); }

std::optional<std::string> CodexPaths::ExtractSessionIdFromFileName(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  // The last five "-"-separated parts, empty parts kept.
  size_t start = name.size();
  for (int dashes = 0; dashes < 5; ++dashes) {
    // Each search begins just left of the hyphen found before. At start 0 nothing is left to
    // search, and start - 1 would wrap round to a search of the whole name.
    const size_t dash = start == 0 ? std::string_view::npos : name.rfind('-', start - 1);
    if (dash == std::string_view::npos) {
      // Four hyphens are enough: a bare "<guid>.jsonl" has no fifth one, and the whole name is
      // then the candidate.
      if (dashes < 4) return std::nullopt;
      start = 0;
      break;
    }
    start = dash;
  }
  const std::string_view candidate = start == 0 && name.front() != '-' ? name : name.substr(start + 1);
  return GuidDigits(candidate);
}

Result<std::vector<CodexRollout>> CodexPaths::Discover(const std::string& sessions,
                                                       std::optional<std::chrono::year_month_day> since) {
  std::vector<CodexRollout> rollouts;
  std::error_code exists_error;
  // An existence check that fails with an error also ends here with an empty list.
  if (!fs::exists(sessions, exists_error)) return rollouts;
  const int64_t since_year = since ? static_cast<int>(since->year()) : 0;
  const int64_t since_month = since ? static_cast<unsigned>(since->month()) : 0;
  const int64_t since_day = since ? static_cast<unsigned>(since->day()) : 0;
  Result<std::vector<NumberedDirectory>> years = NumberedSubdirectories(sessions);
  if (!years) return years.error();
  for (const NumberedDirectory& year : *years) {
    if (since && year.number < since_year) continue;
    Result<std::vector<NumberedDirectory>> months = NumberedSubdirectories(year.path);
    if (!months) return months.error();
    for (const NumberedDirectory& month : *months) {
      const bool same_year = since && year.number == since_year;
      if (same_year && month.number < since_month) continue;
      Result<std::vector<NumberedDirectory>> days = NumberedSubdirectories(month.path);
      if (!days) return days.error();
      for (const NumberedDirectory& day : *days) {
        // The day bound holds only inside the bound's own year and month. With a `since` of
        // 2025-03-10, 2025/02 and 2025/03/09 are passed over, but 2025/04/01 is listed.
        if (same_year && month.number == since_month && day.number < since_day) continue;
        std::error_code error;
        fs::directory_iterator it(day.path, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
          const std::string name = it->path().filename().string();
          if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
          std::error_code kind_error;
          if (it->is_directory(kind_error)) continue;
          if (std::optional<std::string> id = ExtractSessionIdFromFileName(name)) {
            rollouts.push_back({std::move(*id), it->path().string()});
          }
        }
        // A failure at any level discards the rollouts gathered so far, so the caller never takes
        // a partial list for a full one.
        if (error) return Error::FromErrno(error.value(), "cannot list", day.path);
      }
    }
  }
  return rollouts;
}

}  // namespace drav
