#include "recording/redaction/patterns/command_password_pattern.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;
using testing_support::PatternRunner;

TEST(CommandPasswordPatternTest, PasswordsOnCommandLines) {
  ExpectReplaced(SecretFamily::kCommandPassword, {
      {"sshpass -p 'Ssh-Pass-Word-9' ssh deploy@host", "sshpass -p [REDACTED] ssh deploy@host"},
      {"sshpass -p\"pw 2\" ssh h", "sshpass -p[REDACTED] ssh h"},
      {"sshpass -pBare ssh h", "sshpass -p[REDACTED] ssh h"},
      {"sshpass -f ~/.pw ssh h", "sshpass -f ~/.pw ssh h"},
      {"mysql -u root -pS3cretMysqlPw shop", "mysql -u root -p[REDACTED] shop"},
      {"/usr/bin/mysqldump -h db -p'a b' shop > x.sql", "/usr/bin/mysqldump -h db -p[REDACTED] shop > x.sql"},
      {"mariadb --port 3306 -pPw", "mariadb --port 3306 -p[REDACTED]"},
      // `-p` alone asks for the password: the next joined one is taken.
      {"mysql -p shop; mysql -pLater", "mysql -p shop; mysql -p[REDACTED]"},
      // Only up to the end of the command, and only these programs.
      {"mysql -u root; ls -pX", "mysql -u root; ls -pX"},
      {"mysqlx -pX", "mysqlx -pX"},
      {"mymysql -pX", "mymysql -pX"},
      {"mysql\t-pTab", "mysql\t-p[REDACTED]"},
      {"mysql --password=x", "mysql --password=x"},
      {"sshpass -p 'unclosed", "sshpass -p 'unclosed"},
      // curl's user and password: the user name stays.
      {"curl -u admin:Curl-Pass-9 https://api.example.com", "curl -u admin:[REDACTED] https://api.example.com"},
      {"curl -s --user 'deploy:p4ss w0rd' https://h", "curl -s --user 'deploy:[REDACTED] w0rd' https://h"},
      {"curl --user deploy:'p4ss w0rd' https://h", "curl --user deploy:[REDACTED] https://h"},
      {"curl -uadmin:pw https://h", "curl -uadmin:[REDACTED] https://h"},
      {"curl -X POST -H 'a: b' -u bob:hunter2 h", "curl -X POST -H 'a: b' -u bob:[REDACTED] h"},
      {"curl -u admin https://h", "curl -u admin https://h"},
      {"curl -u admin: https://h", "curl -u admin: https://h"},
      {"curl https://h; ls -u a:b", "curl https://h; ls -u a:b"},
      {"libcurl -u a:b", "libcurl -u a:b"},
      {"curl -H 'X-User: a' https://h", "curl -H 'X-User: a' https://h"},
  });
  const PatternRunner run;
  EXPECT_FALSE(run.Matches(SecretFamily::kCommandPassword, "mysql shop"));  // no "-p": not run
}

}  // namespace
}  // namespace drav
