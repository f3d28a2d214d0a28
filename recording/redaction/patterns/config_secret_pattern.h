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

  // Whether `text` holds what each kind cannot match without, so that most
  // texts (which hold a `.` or a `<` in prose and code alike) are turned away
  // by a byte search or two: an element's `</`; a blank and `key=` or
  // `name=`, and a `<`; a dot and a last key part with a secret name; or a
  // `-data` key and a colon. The caller tells whether the text holds a
  // `-data` and a colon, and an equals sign, which it seeks once for several
  // families.
  static bool CanMatch(Text16 text, bool has_data_key_and_colon, bool has_equals);
};

}  // namespace drav
