/*
 * Checks where the download clients look for their files: built-in addresses, environment
 * overrides and the npm registry of a profile. Each override case sets the variables, builds the
 * clients and reads the addresses back within one loop pass. The registry cases need no
 * environment, since the profile is passed in directly.
 */
#include "core/http/download_clients.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace drav {
namespace {

// Sets (or with none, unsets) one variable for the test's duration.
class EnvironmentVariable {
 public:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (value == nullptr) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, value, 1);
    }
  }
  ~EnvironmentVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(DownloadClientsTest, OverridesWinUnlessEmptyAndLoseEveryTrailingSlash) {
  struct Case {
    // A raw pointer keeps "unset" (null) distinct from "set but empty", two cases that must give
    // the same result.
    const char* value;
    std::string install_base;
  };
  const Case cases[] = {
      {"https://mirror.example/", "https://mirror.example"},
      {"https://mirror.example/drav///", "https://mirror.example/drav"},
      {"https://mirror.example", "https://mirror.example"},
      {"", std::string(kDefaultInstallBaseUrl)},  // set but empty counts as unset
      {nullptr, std::string(kDefaultInstallBaseUrl)},
  };
  for (const Case& c : cases) {
    // These live until the end of the loop body, so the variables are in place both when the
    // clients are built and when their addresses are read.
    const EnvironmentVariable install("DRAV_INSTALL_BASE_URL", c.value);
    const EnvironmentVariable releases("DRAV_INSTALL_RELEASES_URL", c.value);
    const EnvironmentVariable bundle("DRAV_LOCAL_BUNDLE_BASE_URL", c.value);
    const DravReleaseClient release({}, nullptr);
    const LocalBundleClient local({}, nullptr);
    // When a value is set, all three variables hold it and install_base is its trimmed form, so it
    // serves as the expected result for each client. Otherwise every address has its own default.
    const bool overridden = c.value != nullptr && c.value[0] != '\0';
    const std::string label = c.value == nullptr ? "unset" : c.value;
    EXPECT_EQ(release.install_base_url(), c.install_base) << label;
    EXPECT_EQ(release.releases_url(), overridden ? c.install_base : std::string(kDefaultReleasesUrl)) << label;
    EXPECT_EQ(local.bundle_base_url(), overridden ? c.install_base : std::string(kDefaultBundleBaseUrl)) << label;
  }
  EXPECT_TRUE(std::string_view(kDefaultReleasesUrl).ends_with("/releases/download"));
  EXPECT_TRUE(std::string_view(kDefaultBundleBaseUrl).ends_with("/download/local"));
}

TEST(DownloadClientsTest, NpmRegistryFallsBackToThePublicOneUnlessAbsolute) {
  struct Case {
    std::optional<std::string> registry;  // in the effective profile
    std::string expected;
  };
  const std::string public_registry(HostsSettings::kPublicNpmRegistry);
  // Unlike the overrides above, an accepted registry keeps its trailing slash. A bare host name or
  // a path alone is not absolute and gives way to the public registry.
  const Case cases[] = {
      {"https://npm.corp.example/", "https://npm.corp.example/"},
      {"npm.corp.example", public_registry},  // not absolute
      {"/registry/", public_registry},
      {std::nullopt, public_registry},
  };
  for (const Case& c : cases) {
    Profile profile;
    // With no registry the hosts section is left out altogether, so that case covers a profile
    // without one.
    if (c.registry) profile.hosts = HostsSettings{.npm_registry = c.registry};
    EXPECT_EQ(NpmRegistryClient::RegistryUrl(profile), c.expected) << c.registry.value_or("none");
  }
  EXPECT_EQ(NpmRegistryClient::RegistryUrl(std::nullopt), public_registry) << "no effective profile";
}

}  // namespace
}  // namespace drav
