#pragma once

// Secrets in configuration files, where the key-name family
// (KeyNameLooksSecret) decides from the name what is secret:
//   - an XML element with a secret name and its text (`<password>v</password>`,
//     `<db:Password>v</db:Password>`);
//   - an element whose `key` or `name` attribute holds a secret name, and
//     the `value` attribute right after it (`<add key="ApiKey" value="v"/>`,
//     `<entry name="token" value="v"/>`);
//   - a Java properties line: at the start of a line, a dotted key whose
//     last part has a secret name and its value after `=`, `:` or blanks
//     (`db.password=v`, `db.password: v`, `db.password v`, but not
//     `db.password.file /run/pw`);
//   - a kubeconfig `-data` key, which holds inline the file its stem names:
//     a key (`client-key-data`) or a stem the key-name family calls secret
//     is, a certificate (`client-certificate-data`,
//     `certificate-authority-data`) is not.
// The name stays, the value goes; a value that only names a secret kept
// elsewhere stays (NamesReferenceAt). An attribute with a secret name
// (`password="v"`) is an assignment, which the shell-style family takes.

#include <string>

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class ConfigSecretRx : public SecretPattern {
 public:
  static const std::string& Pattern();
  explicit ConfigSecretRx(std::chrono::milliseconds timeout) : SecretPattern(Pattern(), true, 4, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
