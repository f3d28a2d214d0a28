/*
 * Checks how a vendor's version is obtained: a program is found by name, run, and its output
 * searched for a dotted number. The first test covers the text search alone; the second runs shell
 * scripts written to a scratch directory.
 */
#include "daemon/vendors/probing/vendor_version_resolver.h"

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::WriteFakeProgram;

TEST(VendorVersionResolverTest, VersionTokenIsTheFirstDottedNumber) {
  struct Case {
    std::string text;
    std::optional<std::string> token;
  };
  // A whole word must be a dotted number once a leading v is dropped. Thus 1.2.3-beta and (1.2.3)
  // are passed over for the next word, and a lone 7 gives nothing.
  const Case cases[] = {
      {"codex-cli 0.47.0", "0.47.0"},
      {"Vv1.2.3", "1.2.3"},
      {"tool 1.2.3-beta 2.0.0", "2.0.0"},
      {"(1.2.3) 4.5", "4.5"},
      {"build 7", std::nullopt},
      {"gemini 0.9.1\n1.0.0", "0.9.1"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(VendorVersionResolver::ExtractVersionToken(c.text), c.token) << c.text;
}

class VendorVersionResolverProgramTest : public testing_support::ScratchDirTest {
 protected:
  VendorVersionResolver Resolver() const {
    // The search covers just the scratch bin directory, where the scripts are written.
    return VendorVersionResolver(std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()}));
  }
};

TEST_F(VendorVersionResolverProgramTest, ResolvesTheInstalledVersionOverTheSearch) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> version;
  };
  // Output on stderr counts as well as stdout, but a non-zero exit discards a version that was
  // printed.
  const Case cases[] = {
      {"agy", "echo 'agy 1.4.0'", "1.4.0"},
      {"kiro-cli", "echo 'kiro-cli v1.19.3' >&2", "1.19.3"},
      {"banner", "echo 'Muse CLI'; echo 'unstable' >&2; echo 'v0.8.2'", "0.8.2"},
      {"failing", "echo 'grok 0.2.0'; exit 1", std::nullopt},
      {"no-version", "echo 'usage: tool [options]'", std::nullopt},
  };
  const VendorVersionResolver resolver = Resolver();
  for (const Case& c : cases) {
    WriteFakeProgram(root_ / "bin" / c.name, c.body);
    EXPECT_EQ(resolver.Resolve(c.name), c.version) << c.name;
  }
  EXPECT_EQ(resolver.Resolve("not-installed"), std::nullopt);
}

}  // namespace
}  // namespace drav
