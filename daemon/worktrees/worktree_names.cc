/*
 * Builds readable worktree names by joining a randomly drawn adjective and noun, and hands back
 * one that the caller's IsTaken check does not report as used. PickFree calls Generate repeatedly;
 * after its plain attempts run out it adds a random suffix to each new draw. The draws go through
 * INameRandom, so a caller can supply its own sequence in place of the shared secure source.
 */
#include "daemon/worktrees/worktree_names.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/fs/secure_random.h"

namespace drav {

namespace {

constexpr std::array<std::string_view, 70> kNameAdjectives = {
    "big",   "blue",  "bold",  "brave", "brisk", "busy",  "calm",  "clean", "clear", "cool",  "crisp", "eager",
    "easy",  "epic",  "fancy", "fast",  "fine",  "fond",  "free",  "fresh", "full",  "fuzzy", "glad",  "good",
    "grand", "green", "happy", "hardy", "jolly", "keen",  "kind",  "lucky", "lush",  "merry", "mild",  "neat",
    "nice",  "pink",  "plush", "proud", "pure",  "quick", "quiet", "rich",  "ripe",  "rosy",  "safe",  "shiny",
    "silky", "sleek", "small", "smart", "snug",  "soft",  "still", "sunny", "sweet", "swift", "tall",  "tidy",
    "tiny",  "true",  "vast",  "warm",  "wavy",  "wild",  "wise",  "witty", "zesty", "zippy"};

constexpr std::array<std::string_view, 84> kNameNouns = {
    "ant",   "apple", "ball",  "bean",  "bell",  "bike",  "boat",  "book",  "bowl", "box",   "bus",   "cake",
    "camel", "car",   "cat",   "chair", "coat",  "coin",  "corn",  "cow",   "crab", "crow",  "cup",   "desk",
    "dog",   "door",  "drum",  "duck",  "egg",   "fan",   "fish",  "fork",  "fox",  "frog",  "goat",  "hat",
    "hen",   "honey", "jam",   "jar",   "jug",   "key",   "kite",  "lamp",  "leaf", "lemon", "lime",  "lion",
    "map",   "mat",   "milk",  "mole",  "moth",  "mouse", "mug",   "nest",  "note", "otter", "owl",   "pan",
    "panda", "pen",   "pig",   "pot",   "ring",  "rope",  "rug",   "sheep", "ship", "shoe",  "sky",   "smile",
    "sock",  "sofa",  "spoon", "star",  "swan",  "table", "tent",  "tiger", "toy",  "tray",  "tree",  "wolf"};

}  // namespace

uint32_t SecureNameRandom::Below(uint32_t bound) {
  // Rejection keeps the draw uniform for bounds that do not divide 2^32.
  const uint64_t span = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
  // For a bound of 70, 2^32 leaves a remainder of 46, so limit is 4294967250 and the top 46 values
  // are drawn again. A bound of 65536 divides evenly, which makes limit 2^32 itself and is why
  // these are 64-bit. A zero bound would divide by zero.
  const uint64_t limit = span - span % bound;
  for (;;) {
    const uint64_t value = std::stoull(RandomHex(8), nullptr, 16);
    if (value < limit) return static_cast<uint32_t>(value % bound);
  }
}

std::string WorktreeNames::Generate(INameRandom& random) {
  const std::string_view adjective = kNameAdjectives[random.Below(kNameAdjectives.size())];
  const std::string_view noun = kNameNouns[random.Below(kNameNouns.size())];
  return std::string(adjective) + "-" + std::string(noun);
}

std::string WorktreeNames::PickFree(INameTaken& taken, INameRandom* random) {
  static SecureNameRandom shared;
  INameRandom& source = random ? *random : shared;
  for (int attempt = 0; attempt < kPlainAttempts; ++attempt) {
    std::string candidate = Generate(source);
    if (!taken.IsTaken(candidate)) return candidate;
  }
  // The 70 by 84 words give 5880 plain names, and draws may repeat, so this stage can start while
  // some are still free. The loop ends only when IsTaken returns false.
  for (;;) {
    std::string candidate = Generate(source);
    // 65536 is 16^4, so the suffix fits four hex digits: a draw of 255 gives "-00ff".
    candidate += fmt::format("-{:04x}", source.Below(65536));
    if (!taken.IsTaken(candidate)) return candidate;
  }
}

}  // namespace drav
