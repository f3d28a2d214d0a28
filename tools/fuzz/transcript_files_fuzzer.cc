// Arbitrary bytes as the files a recorder reads while others write them:
//  - as a transcript: a read pass never fails on the content, its line
//    numbers rise, the line index changes nothing in the result, and a
//    second pass from the cursor with the learnt index agrees with a pass
//    without one;
//  - as a side file read by JsonlTail: only whole lines are consumed;
//  - as a stored numbering file: it reads as none or as a map that writes
//    back and reads again to the same segments and pins.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "core/recording/jsonl_tail.h"
#include "core/recording/transcript_line_index.h"
#include "core/recording/transcript_renumbering.h"
#include "recording/transcript_reader.h"
#include "tools/process_scratch.h"

namespace {

const std::string& Path() {
  static const std::string path = std::string(drav::tools::ScratchDirectory()) + "/t.jsonl";
  return path;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  if (size == 0) return 0;
  const int32_t start_line = data[0] % 8;
  const auto policy = (data[0] & 0x80) ? IncompleteFinalLinePolicy::kAcceptCompleteRecord
                                       : IncompleteFinalLinePolicy::kHoldBack;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!WriteFileAtomic(Path(), input, AtomicWriteOptions{.sync = false})) std::abort();

  auto fd = OpenRegularFileForRead(Path());
  Check(static_cast<bool>(fd));
  auto plain = TranscriptReader::ReadNewCompleteLines(fd->get(), start_line, policy);
  Check(static_cast<bool>(plain));
  Check(plain->lines.size() == plain->line_numbers.size());
  for (size_t i = 0; i < plain->line_numbers.size(); ++i) {
    Check(plain->line_numbers[i] >= start_line);
    Check(i == 0 || plain->line_numbers[i - 1] < plain->line_numbers[i]);
    Check(plain->line_numbers[i] < std::max(plain->next_position, start_line) + 1);
  }
  TranscriptLineIndex index;
  auto indexed = TranscriptReader::ReadNewCompleteLines(fd->get(), 0, policy, std::nullopt, &index);
  auto again = TranscriptReader::ReadNewCompleteLines(fd->get(), start_line, policy, std::nullopt, &index);
  Check(indexed && again);
  Check(*again == *plain);
  const int64_t offset = TranscriptReader::ByteOffsetForAckedLines(input, 10, start_line);
  Check(offset >= 10 && offset <= 10 + static_cast<int64_t>(input.size()));
  (void)TranscriptReader::IsFinalLineComplete(input);

  size_t consumed = 0;
  std::vector<int64_t> offsets;
  auto lines = JsonlTail::SplitCompleteLines(input, consumed, offsets, 0);
  Check(lines.size() == offsets.size());
  Check(consumed <= input.size() && (consumed == 0 || input[consumed - 1] == '\n'));
  JsonlTail tail(Path());
  TailRead read = tail.ReadAppended();
  Check(read.status == TailStatus::kOk && read.lines == lines);

  if (auto map = TranscriptRenumbering::ParseNumbering(input)) {
    auto back = TranscriptRenumbering::ParseNumbering(TranscriptRenumbering::FormatNumbering(*map));
    Check(back && back->Segments() == map->Segments() && back->Pins() == map->Pins());
    Check(map->Segments().front().start == 0);
    (void)map->ToFile(static_cast<int32_t>(data[0]) * 1000);
  }
  (void)TranscriptRenumbering::ParseHashes(input);
  return 0;
}
