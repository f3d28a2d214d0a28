// Sessions the pinned OpenCode and Pi wrote against a scripted model
// (scripts/opencode-job, scripts/record-pi-session): each projected from its
// first line in a fresh context gives the events of the checked-in dump
// beside it, and projecting it again gives the same ids. Refresh a dump with
// DRAV_UPDATE_GOLDEN=NAME (its file name without ".golden") and review the
// difference.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "schema/tolvane/agent/v2/usage.pb.h"
#include "tests/support/build_paths.h"
#include "tests/support/golden_file.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/opencode/opencode_transcript_events.h"
#include "transcripts/pi/pi_transcript_events.h"

namespace drav {
namespace {

struct RecordedVendorSession {
  std::string name;  // under tests/support/fixtures: NAME.jsonl, dumped to NAME.golden
  const ITranscriptProjection* projector;
};

std::vector<std::string> RecordedSessionLines(const std::string& name) {
  std::ifstream in(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/" + name + ".jsonl");
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string RecordedSessionText(const Result<std::string>& written) { return written ? *written : "?"; }

// The session id a recorder gives the context: Pi's header id, none for
// OpenCode (whose projector reads none).
std::optional<std::string> RecordedSessionId(const std::vector<std::string>& lines) {
  boost::system::error_code error;
  const boost::json::value header = boost::json::parse(lines.empty() ? "" : lines.front(), error);
  if (error || !header.is_object()) return std::nullopt;
  const boost::json::value* type = header.as_object().if_contains("type");
  const boost::json::value* id = header.as_object().if_contains("id");
  if (type == nullptr || *type != "session" || id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

// Every line's events as text, their payload, usage and vendor metadata as
// JSON, and every rejection, by line number from 1.
std::string RecordedSessionDump(const RecordedVendorSession& session, const std::vector<std::string>& lines) {
  const json::DateTimeOffset fallback{json::DateTimeOffset::kUnixEpochTicks, 0};
  std::unique_ptr<TranscriptContext> context = session.projector->CreateContext(RecordedSessionId(lines), std::nullopt);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    auto result = session.projector->Project(lines[i], static_cast<int32_t>(i), fallback, *context);
    if (result->rejected()) out += n + " rejected " + *result->rejected() + "\n";
    for (const CanonicalEvent& event : result->events()) {
      out += n + " " + std::string(event.event_type) + " " + event.event_id.ToString() + " " +
             event.timestamp.ToString() + " record " + event.record_timestamp.value_or("-") + "\n";
      out += "  payload " + RecordedSessionText(CanonicalEventJson::Write(event.payload)) + "\n";
      if (event.usage) {
        out += "  usage cache_creation " +
               (event.cache_creation_tokens ? std::to_string(*event.cache_creation_tokens) : "-") + " " +
               RecordedSessionText(CanonicalEventJson::WriteMessage(*event.usage)) + "\n";
      }
      if (event.vendor_metadata || event.vendor_metadata_values) {
        boost::json::object metadata;
        if (event.vendor_metadata) {
          for (const auto& [key, value] : *event.vendor_metadata) metadata[key] = value;
        }
        if (event.vendor_metadata_values) {
          for (const auto& [key, value] : *event.vendor_metadata_values) {
            std::visit([&metadata, &key](auto held) { metadata[key] = held; }, value);
          }
        }
        out += "  vendor " + boost::json::serialize(metadata) + "\n";
      }
    }
  }
  return out;
}

void ExpectSameRecordedDump(const std::string& got, const std::string& want) {
  std::stringstream got_in(got);
  std::stringstream want_in(want);
  std::string got_line;
  std::string want_line;
  size_t number = 0;
  while (true) {
    const bool more_got = static_cast<bool>(std::getline(got_in, got_line));
    const bool more_want = static_cast<bool>(std::getline(want_in, want_line));
    if (!more_got || !more_want) {
      EXPECT_EQ(more_got, more_want) << "the dumps differ in length after line " << number;
      return;
    }
    ++number;
    EXPECT_TRUE(testing_support::SameTextThenJson(want_line, got_line))
        << "dump line " << number << "\n  got:  " << got_line << "\n  want: " << want_line;
  }
}

TEST(RecordedVendorSessionsTest, ProjectionsEqualTheirCheckedInDumps) {
  const std::vector<RecordedVendorSession> sessions = {
      // A prompt, an answer with reasoning, a text, a listing, a subagent's
      // task and a failed read, and the answer from their results, as
      // `opencode export` gave them.
      {"opencode/recorded/list_files", &OpenCodeTranscriptEvents::Instance()},
      // `pi -p`: a text and a tool call, its result and the answer.
      {"pi/recorded/read_and_answer", &PiTranscriptEvents::Instance()},
      // Thinking, a tool call and its result, a shell command, then a branch
      // back to before the first prompt with its summary, and a second
      // prompt there.
      {"pi/recorded/branch_and_shell", &PiTranscriptEvents::Instance()},
  };
  for (const RecordedVendorSession& session : sessions) {
    SCOPED_TRACE(session.name);
    const std::vector<std::string> lines = RecordedSessionLines(session.name);
    ASSERT_FALSE(lines.empty());
    const std::string first = RecordedSessionDump(session, lines);
    const std::string golden_path =
        std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/" + session.name + ".golden";
    testing_support::RefreshGolden(golden_path, first, [](std::string_view golden, std::string_view fresh) {
      return testing_support::SameLines(golden, fresh, testing_support::SameTextThenJson);
    });
    std::ifstream golden(golden_path);
    ASSERT_TRUE(golden) << golden_path << " is missing: make it with DRAV_UPDATE_GOLDEN";
    std::stringstream expected;
    expected << golden.rdbuf();
    ExpectSameRecordedDump(first, expected.str());
    // A second projection in a fresh context: the same events, ids included.
    ExpectSameRecordedDump(RecordedSessionDump(session, lines), first);
  }
}

}  // namespace
}  // namespace drav
