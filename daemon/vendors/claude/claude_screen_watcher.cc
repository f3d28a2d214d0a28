/*
 * Turns the rows of a terminal screen into a waiting dialog, a usage-limit notice and a flag for
 * the input box. Observe feeds the screen model, refreshes the facts of the decoded rows and hands
 * rows and facts to the three readers. The dialog reader takes the last row that is not blank as a
 * possible footer and looks upwards for where the dialog begins, trying the most specific layouts
 * first. A tentative reading may leave the earlier dialog in place. Rows and facts must stay
 * aligned, since the readers index both with the same number.
 */
#include "daemon/vendors/claude/claude_screen_watcher.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/base/ascii_text.h"
#include "core/base/utf8.h"

namespace drav {

namespace {

using Rows = std::vector<std::u32string>;
using Facts = std::vector<ClaudeRowFacts>;
using Reading = std::pair<std::optional<TerminalDialogDto>, bool>;

constexpr char32_t kCursor = U'\u276F';
constexpr char32_t kPanelTopChar = U'\u2594';
constexpr std::u32string_view kPartSeparator = U" \u00B7 ";
constexpr std::u32string_view kConfirmFooter = U"Enter to confirm \u00B7 Esc to cancel";
constexpr std::u32string_view kAmendFooter = U"Esc to cancel \u00B7 Tab to amend";
constexpr std::u32string_view kChangeFooter = U"\u2190/\u2192 to change \u00B7 Enter to continue \u00B7 Esc to cancel";
// The separator at the end requires a further part, so a trimmed footer of "Enter to select" alone
// does not match.
constexpr std::u32string_view kSelectFooter = U"Enter to select \u00B7 ";
constexpr std::u32string_view kOfferQuestions[] = {U"Make auto mode your default permission mode?"};

bool IsSpace(char32_t c) {
  // Most characters on a screen are ASCII: two tests for those.
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  // No-break spaces count as white space here, so a row of them is blank, while Indent counts
  // plain spaces only.
  return c == U'\u0085' || c == U'\u00A0' || c == U'\u1680' || (c >= U'\u2000' && c <= U'\u200A') || c == U'\u2028' ||
         c == U'\u2029' || c == U'\u202F' || c == U'\u205F' || c == U'\u3000';
}

// The result is a view into the caller's characters and must not outlive them; the same holds for
// TrimEnd and Trim.
std::u32string_view TrimStart(std::u32string_view text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  return text.substr(at);
}

std::u32string_view TrimEnd(std::u32string_view text) {
  size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  return text.substr(0, end);
}

std::u32string_view Trim(std::u32string_view text) { return TrimEnd(TrimStart(text)); }

bool IsBlank(std::u32string_view row) { return Trim(row).empty(); }

bool Begins(std::u32string_view text, std::u32string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Solid and dashed characters both make a rule. IsHeavyEdge takes only the two solid ones, which
// lets a search pass over dashed rules inside a dialog.
bool IsRuleChar(char32_t c) { return c == U'\u2500' || c == U'\u2501' || c == U'\u2504' || c == U'\u254C'; }
bool IsHeavyEdge(char32_t c) { return c == U'\u2500' || c == U'\u2501'; }

bool BeginsWithTabBarMark(std::u32string_view trimmed) {
  return !trimmed.empty() &&
         std::u32string_view(U"\u2610\u2612\u2714\u2190").find(trimmed[0]) != std::u32string_view::npos;
}

// Compares whole pieces, not substrings: a row cut into "Enter to select" and "Esc to cancel" has
// the part "Esc to cancel", but "Press Esc to cancel" as one piece does not. White space at the
// row's ends would spoil a match, so rows are trimmed first.
bool HasPart(std::u32string_view row, std::u32string_view part) {
  size_t start = 0;
  for (;;) {
    const size_t at = row.find(kPartSeparator, start);
    const std::u32string_view piece =
        row.substr(start, at == std::u32string_view::npos ? std::u32string_view::npos : at - start);
    if (piece == part) return true;
    if (at == std::u32string_view::npos) return false;
    start = at + kPartSeparator.size();
  }
}

// Gives at least one row, even for an empty screen; a line break at the very end adds an empty
// last row.
Rows SplitRows(std::string_view screen) {
  Rows rows;
  size_t start = 0;
  for (;;) {
    const size_t at = screen.find('\n', start);
    rows.push_back(
        json::ToCodePoints(screen.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) return rows;
    start = at + 1;
  }
}

bool IsCursorRow(std::u32string_view row) {
  const std::u32string_view trimmed = TrimStart(row);
  return !trimmed.empty() && trimmed[0] == kCursor;
}

// The column of the label after the cursor: the cursor's column, one, and
// the spaces that follow it.
size_t CursorLabelColumn(std::u32string_view row) {
  // Needs a row that passed IsCursorRow, since a missing cursor is not checked for. In " ❯ 1. Yes"
  // the cursor is at 1 and one space follows, so the label column is 1 + 1 + 1 = 3.
  const size_t n = row.find(kCursor);
  size_t spaces = 0;
  while (n + 1 + spaces < row.size() && row[n + 1 + spaces] == U' ') ++spaces;
  return n + 1 + spaces;
}

// Undoes the terminal's wrapping: neighbouring rows are trimmed and joined by one space, and a
// blank row ends the paragraph. The rows "Do you want", "to go on?", "" and "Yes" give two
// paragraphs. Only the first `count` rows are read.
std::vector<std::u32string> Paragraphs(const Rows& rows, size_t count) {
  std::vector<std::u32string> paragraphs;
  std::u32string current;
  for (size_t i = 0; i < count && i < rows.size(); ++i) {
    const std::u32string_view row = Trim(rows[i]);
    if (row.empty()) {
      if (!current.empty()) paragraphs.push_back(std::move(current));
      // The string may just have been moved from, so it is emptied before it is filled again.
      current.clear();
      continue;
    }
    if (!current.empty()) current += U' ';
    current += row;
  }
  if (!current.empty()) paragraphs.push_back(std::move(current));
  return paragraphs;
}

void SetHeadingAndBody(TerminalDialogDto& dialog, std::vector<std::u32string> paragraphs, bool drop_tab_bar) {
  // A tab bar that is the only paragraph stays, so that the heading is not left empty.
  if (drop_tab_bar && paragraphs.size() >= 2) paragraphs.erase(paragraphs.begin());
  dialog.heading = paragraphs.empty() ? std::string() : json::FromCodePoints(paragraphs[0]);
  std::u32string body;
  for (size_t i = 1; i < paragraphs.size(); ++i) {
    if (i > 1) body += U'\n';
    body += paragraphs[i];
  }
  dialog.body = json::FromCodePoints(body);
}

// Keeps indentation and blank rows in the middle, but drops white space at row ends and blank rows
// at the top and bottom.
std::string ScreenText(const Rows& rows) {
  std::u32string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += U'\n';
    text += TrimEnd(rows[i]);
  }
  const size_t first = text.find_first_not_of(U'\n');
  if (first == std::u32string::npos) return std::string();
  const size_t last = text.find_last_not_of(U'\n');
  return json::FromCodePoints(std::u32string_view(text).substr(first, last - first + 1));
}

Rows Slice(const Rows& rows, size_t from, size_t to_inclusive) {
  // An empty range is normal: a dialog's top directly above its footer gives from = to_inclusive +
  // 1.
  if (from > to_inclusive || from >= rows.size()) return {};
  return Rows(rows.begin() + static_cast<std::ptrdiff_t>(from),
              rows.begin() + static_cast<std::ptrdiff_t>(std::min(to_inclusive + 1, rows.size())));
}

// The answer for a menu whose choices can't be read reliably: heading and body come from the first
// `count` rows of `rows`, the choices stay visible in `screen`, and no option is offered.
TerminalDialogDto ScreenOnly(const Rows& rows, size_t count, const Rows& screen) {
  TerminalDialogDto dialog;
  SetHeadingAndBody(dialog, Paragraphs(rows, count), false);
  dialog.selected = -1;
  dialog.screen = ScreenText(screen);
  return dialog;
}

// What ReadOptions made of a menu. Empty options mean that the choices could not be read, and
// selected is then -1.
struct OptionReading {
  std::vector<std::string> options;
  int32_t selected = -1;
  // The first row of the option block; the rows before it are the dialog's text.
  size_t start = 0;
  // Set when the region did not have exactly one cursor row, as can happen while the screen is
  // being redrawn.
  bool tentative = false;
};

// Grows a block up and down from the single cursor row, then turns its rows into labels. Rows
// indented deeper than the label column continue the label above them. With `descriptions`, the
// first such row is joined by a dash as the option's description. Any doubt gives no options
// rather than wrong ones.
OptionReading ReadOptions(const Rows& rows, int cols, bool descriptions) {
  std::vector<size_t> cursors;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (IsCursorRow(rows[i])) cursors.push_back(i);
  }
  if (cursors.size() != 1) return {{}, -1, rows.size(), true};
  const size_t h = cursors[0];
  const size_t t = CursorLabelColumn(rows[h]);
  // The block takes in neighbours that are not blank and are indented at least to the label
  // column. With " ❯ 1. Yes" that column is 3, so "   2. No" belongs and a question starting at
  // column 1 does not.
  size_t start = h;
  while (start > 0 && !IsBlank(rows[start - 1]) && ClaudeTerminalDialogDetector::Indent(rows[start - 1]) >= t) --start;
  size_t end = h;
  while (end + 1 < rows.size() && !IsBlank(rows[end + 1]) && ClaudeTerminalDialogDetector::Indent(rows[end + 1]) >= t) {
    ++end;
  }
  std::vector<std::u32string> labels;
  std::vector<bool> continued;
  int32_t selected = -1;
  for (size_t i = start; i <= end; ++i) {
    const std::u32string_view row = rows[i];
    if (i != h && ClaudeTerminalDialogDetector::Indent(row) > t && !labels.empty()) {
      const bool first = !continued.back();
      labels.back() += (first && descriptions) ? std::u32string(U" \u2014 ") : std::u32string(U" ");
      labels.back() += Trim(row);
      continued.back() = true;
      continue;
    }
    std::u32string_view text = row;
    if (i == h) {
      text = row.substr(row.find(kCursor) + 1);
    } else if (!descriptions && !labels.empty()) {
      const std::u32string_view previous = TrimEnd(rows[i - 1]);
      const std::u32string_view trimmed = Trim(row);
      const std::u32string_view word = trimmed.substr(0, trimmed.find(U' '));
      // If the first word of this row would not have fitted at the end of the previous one, the
      // row may be a wrapped label rather than a new option. With 40 columns and a previous row of
      // 36, "2." needs 39 and passes, but "always" needs 43 and the reading is given up. A
      // negative cols turns the test off.
      if (cols >= 0 && static_cast<size_t>(cols) < previous.size() + 1 + word.size()) return {{}, -1, start, false};
    }
    // The index is taken before the label is added, so it counts options and not rows;
    // continuation rows don't shift it.
    if (i == h) selected = static_cast<int32_t>(labels.size());
    labels.push_back(ClaudeTerminalDialogDetector::StripNumber(Trim(text)));
    continued.push_back(false);
  }
  const bool checkbox = std::any_of(labels.begin(), labels.end(), [](const std::u32string& label) {
    return ClaudeTerminalDialogDetector::IsCheckbox(label);
  });
  // One label is no choice, and checkbox lists allow several answers, which a single selected
  // index can't express.
  if (labels.size() < 2 || checkbox) return {{}, -1, start, false};
  OptionReading reading;
  for (const std::u32string& label : labels) reading.options.push_back(json::FromCodePoints(label));
  reading.selected = selected;
  reading.start = start;
  return reading;
}

Reading Build(const Rows& region, const OptionReading& read, bool drop_tab_bar) {
  TerminalDialogDto dialog;
  // Without options the whole region becomes text, choices included; ScreenOnly, in contrast, can
  // stop the text before them.
  const size_t text_rows = read.options.empty() ? region.size() : read.start;
  SetHeadingAndBody(dialog, Paragraphs(region, text_rows), drop_tab_bar);
  dialog.options = read.options;
  dialog.selected = read.options.empty() ? -1 : read.selected;
  dialog.screen = ScreenText(region);
  return {std::move(dialog), read.tentative};
}

// Finds a question with a tab bar above it and returns its rows without rules, or none when the
// layout differs. The blank rows stay, because Paragraphs needs them to part the tab bar from the
// question.
std::optional<Rows> QuestionRegion(const Rows& rows, const Facts& facts, size_t e, std::u32string_view footer) {
  const bool select =
      footer.size() >= 18 && Begins(footer, kSelectFooter) && ClaudeTerminalDialogDetector::ClosesWithEsc(footer);
  std::optional<size_t> rule;
  std::optional<size_t> first;
  for (size_t r = e; r-- > 0;) {
    if (!facts[r].rule) continue;
    size_t f = r + 1;
    while (f < rows.size() && facts[f].blank) ++f;
    // A rule directly followed by an option row only divides the choices, so the search goes on
    // upwards to the rule that opens the question.
    if (f < rows.size() && f <= e && !ClaudeTerminalDialogDetector::IsOptionRow(rows[f])) {
      rule = r;
      first = f;
      break;
    }
  }
  if (!rule) return std::nullopt;
  const std::u32string_view head = Trim(rows[*first]);
  if (!BeginsWithTabBarMark(head)) return std::nullopt;
  // Without the select footer the evidence must be stronger: the bar runs from a left arrow to a
  // right arrow and the screen ends with an option.
  if (!select &&
      (head.front() != U'\u2190' || head.back() != U'\u2192' || !ClaudeTerminalDialogDetector::IsOptionRow(rows[e]))) {
    return std::nullopt;
  }
  Rows region;
  // The select footer is left out of the region; without it, row e is itself an option and must
  // stay.
  const size_t last = select ? e - 1 : e;
  for (size_t i = *rule + 1; i <= last && i < rows.size(); ++i) {
    if (!facts[i].rule) region.push_back(rows[i]);
  }
  return region;
}

// Reads a menu that has neither numbers nor a footer, recognised by its known question. The text
// between that question and the end of the screen must look like the menu and nothing else.
Reading OfferReading(const Rows& rows, const Facts& facts, size_t e, int cols) {
  std::optional<size_t> q;
  for (size_t i = e + 1; i-- > 0;) {
    if (facts[i].offer_question) {
      q = i;
      break;
    }
  }
  if (!q) return {std::nullopt, false};
  // A rule below the question means that something else has been drawn since, so the question is
  // old output.
  for (size_t i = *q + 1; i <= e; ++i) {
    if (facts[i].rule) return {std::nullopt, false};
  }
  const Rows region = Slice(rows, *q, e);
  std::vector<size_t> cursors;
  for (size_t i = 0; i < region.size(); ++i) {
    if (IsCursorRow(region[i])) cursors.push_back(i);
  }
  // No cursor at all is tentative without a dialog, which lets Observe keep the one it has.
  if (cursors.empty()) return {std::nullopt, true};
  if (cursors.size() >= 2) return {ScreenOnly(region, cursors[0], region), true};
  const size_t c = cursors[0];
  const size_t t = CursorLabelColumn(region[c]);
  // Rows below the cursor must all belong to the option block; a blank or less indented row shows
  // that the menu is no longer at the end.
  for (size_t i = c + 1; i < region.size(); ++i) {
    if (IsBlank(region[i]) || ClaudeTerminalDialogDetector::Indent(region[i]) < t) return {std::nullopt, false};
  }
  const OptionReading read = ReadOptions(region, cols, false);
  if (read.options.empty()) return {ScreenOnly(region, read.start, region), read.tentative};
  return Build(region, read, false);
}

// Reads a numbered menu that ends the screen without a footer. If the last block of rows has no
// fitting option row, the screen may still show a known offer, so OfferReading gets its turn.
Reading FooterlessReading(const Rows& rows, const Facts& facts, size_t e, int cols) {
  std::optional<size_t> k;
  for (size_t i = e + 1; i-- > 0;) {
    if (facts[i].blank) break;
    if (!ClaudeTerminalDialogDetector::IsOptionRow(rows[i])) continue;
    const size_t label = ClaudeTerminalDialogDetector::LabelColumn(rows[i]);
    bool indented = true;
    for (size_t j = i + 1; j <= e; ++j) {
      // LabelColumn gives the space after the number's period, so for "  1. Yes" it is 4 and the
      // rows below must be indented by at least 5, in line with the label.
      if (ClaudeTerminalDialogDetector::Indent(rows[j]) <= label) indented = false;
    }
    if (indented) k = i;
    break;
  }
  if (!k) return OfferReading(rows, facts, e, cols);
  std::optional<size_t> rule;
  for (size_t r = *k + 1; r-- > 0;) {
    // Dashed rules are passed over, so text framed by them stays part of the dialog.
    if (facts[r].rule && IsHeavyEdge(Trim(rows[r]).front())) {
      rule = r;
      break;
    }
  }
  if (!rule) return {std::nullopt, false};
  const Rows region = Slice(rows, *rule + 1, e);
  for (const std::u32string& row : region) {
    if (IsBlank(row)) continue;
    // A tab bar belongs to QuestionRegion, which has already turned this screen down; it is not
    // read as a plain menu.
    if (BeginsWithTabBarMark(Trim(row))) return {std::nullopt, false};
    break;
  }
  size_t cursors = 0;
  for (const std::u32string& row : region) cursors += IsCursorRow(row) ? 1 : 0;
  if (cursors == 0) return {std::nullopt, true};
  if (cursors >= 2) {
    // With several cursors no option block can be chosen, so the text is cut at the first numbered
    // row instead.
    size_t first_option = 0;
    while (first_option < region.size() && !ClaudeTerminalDialogDetector::IsOptionRow(region[first_option])) {
      ++first_option;
    }
    return {ScreenOnly(region, first_option, region), true};
  }
  const OptionReading read = ReadOptions(region, cols, false);
  if (read.options.empty()) return {ScreenOnly(region, read.start, region), read.tentative};
  return Build(region, read, false);
}

}  // namespace

bool ClaudeTerminalDialogDetector::IsRule(std::u32string_view row) {
  const std::u32string_view trimmed = Trim(row);
  // At least eight characters, indentation aside; shorter runs are taken as ordinary text. Solid
  // and dashed characters may be mixed.
  return trimmed.size() >= 8 && std::all_of(trimmed.begin(), trimmed.end(), IsRuleChar);
}

bool ClaudeTerminalDialogDetector::IsPromptRule(std::u32string_view row) {
  return !row.empty() && !IsSpace(row[0]) && IsRule(row);
}

size_t ClaudeTerminalDialogDetector::Indent(std::u32string_view row) {
  size_t count = 0;
  while (count < row.size() && row[count] == U' ') ++count;
  return count;
}

namespace {

// The row's text after its leading white space and one cursor, and where
// that text begins in the row.
std::pair<std::u32string_view, size_t> OptionText(std::u32string_view row) {
  std::u32string_view text = TrimStart(row);
  if (!text.empty() && text[0] == kCursor) text = TrimStart(text.substr(1));
  // The text is a tail of the row, so the difference in length is its starting column.
  return {text, row.size() - text.size()};
}

// The length of a leading number with its period and space, or 0 when there is none: "10. Yes"
// gives 4, while "1.Yes" and a bare "1." give 0.
size_t NumberPrefix(std::u32string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= U'0' && text[digits] <= U'9') ++digits;
  if (digits == 0 || digits + 1 >= text.size() || text[digits] != U'.' || text[digits + 1] != U' ') return 0;
  return digits + 2;
}

}  // namespace

bool ClaudeTerminalDialogDetector::IsOptionRow(std::u32string_view row) {
  return NumberPrefix(OptionText(row).first) > 0;
}

size_t ClaudeTerminalDialogDetector::LabelColumn(std::u32string_view row) {
  const auto [text, offset] = OptionText(row);
  // Meant for rows that passed IsOptionRow, where the first ". " is the one after the number.
  const size_t period = text.find(U". ");
  return period == std::u32string_view::npos ? 0 : offset + period + 1;
}

std::u32string ClaudeTerminalDialogDetector::StripNumber(std::u32string_view text) {
  const size_t prefix = NumberPrefix(text);
  return std::u32string(prefix > 0 ? TrimStart(text.substr(prefix)) : text);
}

// Looks at the first character alone, so the number must be stripped before the call, as
// ReadOptions does.
bool ClaudeTerminalDialogDetector::IsCheckbox(std::u32string_view text) {
  return !text.empty() &&
         std::u32string_view(U"[\u25C9\u25CB\u25CF\u25EF\u2610\u2611\u2612").find(text[0]) != std::u32string_view::npos;
}

bool ClaudeTerminalDialogDetector::ClosesWithEsc(std::u32string_view row) {
  return HasPart(row, U"Esc to cancel") || HasPart(row, U"Esc to close");
}

bool ClaudeTerminalDialogDetector::ScrolledPastFooter(std::u32string_view row) {
  constexpr std::u32string_view kTail = U"  \u2193";
  // The arrow must be the row's very last character, with text before it, so the row is passed
  // untrimmed and an arrow standing alone does not count.
  return row.size() >= kTail.size() && row.substr(row.size() - kTail.size()) == kTail &&
         !IsBlank(row.substr(0, row.size() - kTail.size()));
}

bool ClaudeTerminalDialogDetector::IsPromptBoxBottom(const std::vector<std::u32string>& rows, size_t index) {
  // `index` is the candidate lower edge: a cursor row must lie directly above it and a rule
  // starting at the first column above that.
  return index >= 2 && index < rows.size() && IsCursorRow(rows[index - 1]) && IsPromptRule(rows[index - 2]);
}

namespace {

// ClaudeTerminalDialogDetector::PanelTop with the rows' facts.
std::optional<size_t> PanelTopOf(const Rows& rows, const Facts& facts, size_t index) {
  // Searches strictly above `index`. A rule at the first column ends the search, since a panel top
  // beyond it belongs to older output.
  for (size_t i = std::min(index, rows.size()); i-- > 0;) {
    // IsPromptRule: a rule that starts at the row's start.
    if (facts[i].rule && !IsSpace(rows[i][0])) return std::nullopt;
    if (facts[i].panel_top) return i;
  }
  return std::nullopt;
}

bool BeginsWithPanelTop(std::u32string_view row) {
  const std::u32string_view trimmed = TrimStart(row);
  return trimmed.size() > 7 &&
         std::all_of(trimmed.begin(), trimmed.begin() + 8, [](char32_t c) { return c == kPanelTopChar; });
}

}  // namespace

std::optional<size_t> ClaudeTerminalDialogDetector::PanelTop(const std::vector<std::u32string>& rows, size_t index) {
  return PanelTopOf(rows, ClaudeRowFacts::OfRows(rows), index);
}

std::pair<std::optional<TerminalDialogDto>, bool> ClaudeTerminalDialogDetector::Read(std::string_view screen,
                                                                                     int cols) {
  return Read(SplitRows(screen), cols);
}

std::pair<std::optional<TerminalDialogDto>, bool> ClaudeTerminalDialogDetector::Read(
    const std::vector<std::u32string>& rows, int cols) {
  return Read(rows, ClaudeRowFacts::OfRows(rows), cols);
}

// Needs one fact per row. The order of the attempts matters, because the later ones accept footers
// that the earlier ones also meet.
std::pair<std::optional<TerminalDialogDto>, bool> ClaudeTerminalDialogDetector::Read(
    const std::vector<std::u32string>& rows, const std::vector<ClaudeRowFacts>& facts, int cols) {
  size_t e = rows.size();
  while (e > 0 && facts[e - 1].blank) --e;
  // A blank screen is a firm reading of no dialog, so Observe clears the one it kept.
  if (e == 0) return {std::nullopt, false};
  --e;
  const std::u32string_view footer = Trim(rows[e]);
  const bool confirm = Begins(footer, kConfirmFooter) || (Begins(footer, U"Enter to ") && ClosesWithEsc(footer));
  const bool amend = Begins(footer, kAmendFooter);

  // Comes first because a footer of "Enter to select" with an Esc part would also pass as a
  // confirm footer and lose the tab bar handling.
  if (std::optional<Rows> region = QuestionRegion(rows, facts, e, footer)) {
    return Build(*region, ReadOptions(*region, cols, true), true);
  }

  if (std::optional<size_t> p = PanelTopOf(rows, facts, e)) {
    const bool esc_footer = ClosesWithEsc(footer);
    if (esc_footer || ScrolledPastFooter(rows[e])) {
      // The Esc footer is cut off, but a row ending in the scroll arrow is panel content and is
      // kept.
      const Rows region = esc_footer ? Slice(rows, *p + 1, e - 1) : Slice(rows, *p + 1, e);
      TerminalDialogDto dialog;
      SetHeadingAndBody(dialog, Paragraphs(region, region.size()), false);
      dialog.selected = -1;
      dialog.screen = ScreenText(region);
      return {std::move(dialog), false};
    }
  }

  const bool change = Begins(footer, kChangeFooter);
  // Esc alone is the weakest sign and counts only when no other footer matched.
  const bool esc = !confirm && !amend && !change && ClosesWithEsc(footer);
  if (!confirm && !amend && !change && !esc) return FooterlessReading(rows, facts, e, cols);

  std::optional<size_t> rule;
  for (size_t r = e + 1; r-- > 0;) {
    if (!facts[r].rule) continue;
    // A prompt that can be amended may hold dashed rules of its own, so only a solid one is taken
    // as its top.
    if (amend && !IsHeavyEdge(Trim(rows[r]).front())) continue;
    rule = r;
    break;
  }
  if (!rule) return {std::nullopt, false};
  const Rows region = e > *rule + 1 ? Slice(rows, *rule + 1, e - 1) : Rows();
  // An Esc hint with nothing above it, or right under the input box, is not a dialog.
  if (esc && (std::all_of(region.begin(), region.end(), [](const std::u32string& row) { return IsBlank(row); }) ||
              IsPromptBoxBottom(rows, *rule))) {
    return {std::nullopt, false};
  }
  // Only confirm dialogs have their options read; for the others the whole region is text and
  // nothing is selected.
  OptionReading read;
  read.start = region.size();
  if (confirm) read = ReadOptions(region, cols, false);
  return Build(region, read, false);
}

namespace {

// The frame characters of the box-drawing block (U+2500 to U+257F), bit
// (c - U+2500): a border row is made of nothing else, one lookup each.
constexpr std::array<uint64_t, 2> kBoxFrameBits = [] {
  std::array<uint64_t, 2> bits{};
  // U+250C is 12 past the start of the block and sets bit 12 of the first word; U+256D is 109 past
  // it and sets bit 45 of the second.
  const auto set = [&bits](char32_t c) { bits[(c - U'\u2500') / 64] |= uint64_t{1} << ((c - U'\u2500') % 64); };
  for (char32_t c = U'\u2500'; c <= U'\u2503'; ++c) set(c);
  for (char32_t c : {U'\u250C', U'\u2510', U'\u2514', U'\u2518', U'\u251C', U'\u2524', U'\u252C', U'\u2534'}) set(c);
  for (char32_t c = U'\u256D'; c <= U'\u2570'; ++c) set(c);
  return bits;
}();

bool IsFrameOrPointer(char32_t c) {
  // The subtraction is unsigned, so a character below U+2500 wraps to a huge number and one
  // comparison covers both ends of the block.
  if (const char32_t k = c - U'\u2500'; k < 0x80) return ((kBoxFrameBits[k / 64] >> (k % 64)) & 1) != 0;
  return c == U'\u203A' || c == kCursor;
}

// Frame and pointer characters become spaces before trimming, so a row inside a box reads like a
// bare one. Other control characters vanish without leaving a gap.
std::u32string NormalizeLimitRow(std::u32string_view row) {
  std::u32string out;
  out.reserve(row.size());
  for (char32_t c : row) {
    if (IsFrameOrPointer(c)) {
      out += U' ';
    } else if (c >= 0x20) {
      out += c;
    }
  }
  return std::u32string(Trim(out));
}

// NormalizeLimitRow(row) == want, without building the normalised row:
// `want` has no white space at either end, and most rows differ from it at
// their first character.
bool NormalizesTo(std::u32string_view row, std::u32string_view want) {
  size_t matched = 0;
  bool started = false;
  for (char32_t c : row) {
    if (IsFrameOrPointer(c)) {
      c = U' ';
    } else if (c < 0x20) {
      continue;
    }
    if (!started) {
      if (IsSpace(c)) continue;
      started = true;
    }
    if (matched < want.size()) {
      if (c != want[matched]) return false;
      ++matched;
    } else if (!IsSpace(c)) {
      // Once the whole text has matched, only white space may follow; a question with more words
      // after it is refused.
      return false;
    }
  }
  // Catches rows that end too early, including those with no text at all.
  return matched == want.size();
}

bool IsKnownLimitLabel(std::u32string_view label) {
  static constexpr std::u32string_view kPrefixes[] = {U"Stop and wait for limit to reset",
                                                      U"Wait here, then continue automatically",
                                                      U"Don't continue automatically",
                                                      U"Don\u2019t continue automatically",
                                                      U"Ask your admin for more usage",
                                                      U"Add funds to continue",
                                                      U"Switch to usage",
                                                      U"Upgrade your plan"};
  // "Stop" must match exactly, since as a prefix it would accept any label starting with those
  // letters.
  if (label == U"Stop") return true;
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::u32string_view prefix) { return Begins(label, prefix); });
}

// Expects a normalised row. "2. Add funds" gives number 2, and the space after the period may be
// missing; "0. X", "12. X" and "3." give none.
std::optional<UsageLimitOptionDto> LimitOption(std::u32string_view row) {
  const std::u32string_view text = TrimStart(row);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= U'0' && text[digits] <= U'9') ++digits;
  if (digits == 0 || digits >= text.size() || text[digits] != U'.') return std::nullopt;
  if (digits > 1) return std::nullopt;  // 1 to 9 only
  const int32_t number = static_cast<int32_t>(text[0] - U'0');
  if (number < 1) return std::nullopt;
  const std::u32string_view label = Trim(text.substr(digits + 1));
  if (label.empty()) return std::nullopt;
  return UsageLimitOptionDto{number, json::FromCodePoints(label)};
}

constexpr std::u32string_view kLimitQuestion = U"What do you want to do?";

bool ContainsIgnoringCase(std::u32string_view text, std::string_view word) {
  std::string lowered;
  // Characters beyond ASCII become a filler that no searched word contains. `word` must be lower
  // case already, as only the text is lowered.
  for (char32_t c : text) lowered += c < 0x80 ? ToLowerAscii(static_cast<char>(c)) : '\x01';
  return lowered.find(word) != std::string::npos;
}

}  // namespace

std::optional<UsageLimitNoticeDto> ClaudeUsageLimitDetector::Parse(std::string_view screen) {
  return Parse(SplitRows(screen));
}

std::optional<UsageLimitNoticeDto> ClaudeUsageLimitDetector::Parse(const std::vector<std::u32string>& rows) {
  return Parse(rows, ClaudeRowFacts::OfRows(rows));
}

std::optional<UsageLimitNoticeDto> ClaudeUsageLimitDetector::Parse(const std::vector<std::u32string>& rows,
                                                                   const std::vector<ClaudeRowFacts>& facts) {
  std::optional<size_t> q;
  // Searches from the bottom, so the newest notice wins over earlier ones still on the screen.
  for (size_t i = rows.size(); i-- > 0;) {
    if (facts[i].limit_question) {
      q = i;
      break;
    }
  }
  if (!q) return std::nullopt;
  std::vector<UsageLimitOptionDto> options;
  size_t known = 0;
  for (size_t i = *q + 1; i < rows.size() && options.size() < 9; ++i) {
    const std::u32string row = NormalizeLimitRow(rows[i]);
    if (row.empty()) continue;
    std::optional<UsageLimitOptionDto> option = LimitOption(row);
    if (!option) {
      // Text between the question and the first option is skipped, but after an option the first
      // other text ends the list. Blank rows are passed over in both places.
      if (!options.empty()) break;
      continue;
    }
    if (IsKnownLimitLabel(json::ToCodePoints(option->label))) ++known;
    options.push_back(std::move(*option));
  }
  // Two familiar labels are needed, so that ordinary output that merely repeats the question with
  // some numbered list is less likely to pass.
  if (known < 2) return std::nullopt;
  std::optional<std::u32string> summary;
  // Looks at up to eight rows above the question and takes the nearest that mentions a limit,
  // usage or a reset; without one there is no notice.
  for (size_t i = *q; i-- > 0 && *q - i <= 8;) {
    std::u32string row = NormalizeLimitRow(rows[i]);
    if (ContainsIgnoringCase(row, "limit") || ContainsIgnoringCase(row, "usage") ||
        ContainsIgnoringCase(row, "reset")) {
      summary = std::move(row);
      break;
    }
  }
  if (!summary) return std::nullopt;
  // The cut counts UTF-16 units, never splitting a surrogate pair.
  std::u32string cut;
  size_t units = 0;
  for (char32_t c : *summary) {
    const size_t width = c > 0xFFFF ? 2 : 1;
    // At 159 units a character that takes two would make 161, so the summary stops at 159.
    if (units + width > kSummaryLimit) break;
    cut += c;
    units += width;
  }
  UsageLimitNoticeDto notice;
  notice.kind = "blocked";
  notice.summary = json::FromCodePoints(cut);
  notice.prompt = "What do you want to do?";
  notice.options = std::move(options);
  return notice;
}

bool ClaudePromptBox::IsEdge(std::u32string_view row) {
  const std::u32string_view trimmed = TrimEnd(row);
  // White space is trimmed only at the end, so an indented line is not an edge, unlike in IsRule.
  return trimmed.size() >= 8 && std::all_of(trimmed.begin(), trimmed.end(), IsHeavyEdge);
}

bool ClaudePromptBox::IsShown(std::string_view screen) { return IsShown(SplitRows(screen)); }

bool ClaudePromptBox::IsShown(const std::vector<std::u32string>& rows) {
  return IsShown(rows, ClaudeRowFacts::OfRows(rows));
}

bool ClaudePromptBox::IsShown(const std::vector<std::u32string>& rows, const std::vector<ClaudeRowFacts>& facts) {
  std::optional<size_t> b;
  std::optional<size_t> a;
  // From the bottom up, the first edge found is the box's lower one (b) and the next its upper one
  // (a).
  for (size_t i = rows.size(); i-- > 0;) {
    if (!facts[i].prompt_edge) continue;
    if (!b) {
      b = i;
    } else {
      a = i;
      break;
    }
  }
  // At most eleven rows may lie between the edges; two lines further apart are not taken as one
  // box.
  if (!a || !b || *b - *a >= 13) return false;
  // The row after a exists because b lies below it. When the edges touch, that row is b itself and
  // has no cursor, so the box is not shown.
  const std::u32string& below = rows[*a + 1];
  return !below.empty() && below[0] == kCursor;
}

void ClaudeScreenWatcher::Write(std::string_view chunk) {
  screen_.Write(chunk);
  // Counts what has arrived since the last Observe, which sets it back to zero; no reading happens
  // here.
  unread_bytes_ += chunk.size();
}

ClaudeRowFacts ClaudeRowFacts::Of(std::u32string_view row) {
  ClaudeRowFacts facts;
  facts.blank = IsBlank(row);
  // The other facts stay false for a blank row, so a row marked as a rule has text and its first
  // character can be read without a check.
  if (facts.blank) return facts;
  facts.rule = ClaudeTerminalDialogDetector::IsRule(row);
  facts.prompt_edge = ClaudePromptBox::IsEdge(row);
  facts.panel_top = BeginsWithPanelTop(row);
  facts.limit_question = NormalizesTo(row, kLimitQuestion);
  const std::u32string_view trimmed = Trim(row);
  facts.offer_question = std::any_of(std::begin(kOfferQuestions), std::end(kOfferQuestions),
                                     [trimmed](std::u32string_view question) { return Begins(trimmed, question); });
  return facts;
}

std::vector<ClaudeRowFacts> ClaudeRowFacts::OfRows(const std::vector<std::u32string>& rows) {
  std::vector<ClaudeRowFacts> facts;
  facts.reserve(rows.size());
  for (const std::u32string& row : rows) facts.push_back(Of(row));
  return facts;
}

ScreenObservation ClaudeScreenWatcher::Observe(std::string_view chunk) {
  screen_.Write(chunk);
  unread_bytes_ = 0;
  // One decoding of the touched rows for the three readers, into the rows
  // of the last one; the same rows read the same.
  if (!screen_.UpdateTouchedRows()) return seen_;
  const Rows& rows = screen_.Reading();
  // The facts of the rows written anew, and of those added past the end.
  const size_t known = facts_.size();
  // Rows that are gone lose their facts here, and new ones get defaults that the loop below
  // replaces.
  facts_.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // A decoded row needs new facts even if its index was known; skipping one would let the
    // readers judge new text by old facts.
    if (i >= known || screen_.RowDecoded(i)) facts_[i] = ClaudeRowFacts::Of(rows[i]);
  }
  auto [dialog, tentative] = ClaudeTerminalDialogDetector::Read(rows, facts_, screen_.Cols());
  std::optional<TerminalDialogDto>& kept = seen_.dialog;
  // A firm reading replaces the dialog, or clears it when there is none. A tentative one without a
  // dialog changes nothing, and one with a dialog gives way to a kept dialog that has options and
  // the same heading, so a half-drawn menu does not lose its choices.
  if (!tentative) {
    kept = std::move(dialog);
  } else if (dialog && !(kept && !kept->options.empty() && kept->heading == dialog->heading)) {
    kept = std::move(dialog);
  }
  // The notice and the input box have no tentative state: each reading replaces the last.
  seen_.limit = ClaudeUsageLimitDetector::Parse(rows, facts_);
  seen_.prompt_shown = ClaudePromptBox::IsShown(rows, facts_);
  return seen_;
}

}  // namespace drav
