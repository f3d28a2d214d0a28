#include "recording/redaction/patterns/command_password_pattern.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;
using testing_support::PatternRunner;

TEST(CommandPasswordPatternTest, PasswordsOnCommandLines) {
  ExpectReplaced(
      SecretFamily::kCommandPassword,
      {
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
          // A quoted value runs to its unescaped closing quote, as JSON text too.
          {R"(curl -u u:"p\"q" h)", "curl -u u:[REDACTED] h"},
          {R"(curl -u u:\"p\\\"q\" h)", "curl -u u:[REDACTED] h"},
          {R"(curl -u u:"p\" h)", "curl -u u:[REDACTED] h"},
          // Quoted from before the user name, up to the unescaped closing quote.
          {R"(curl -u "u:p\"q" h)", R"(curl -u "u:[REDACTED]" h)"},
          {R"(curl -u 'u:p\'q' h)", "curl -u 'u:[REDACTED]' h"},
          {R"(curl -u 'u:p\\'q' h)", "curl -u 'u:[REDACTED]' h"},
          {R"(curl -u u:p\ h)", R"(curl -u u:[REDACTED] h)"},
          // wget, docker login and redis-cli take the next word.
          {"wget -q --password pw https://h", "wget -q --password [REDACTED] https://h"},
          {"wget --http-password \"p w\" https://h", "wget --http-password [REDACTED] https://h"},
          {"wget --password-file=f https://h", "wget --password-file=f https://h"},
          {"wget --password $PW https://h; wget --password pw",
           "wget --password $PW https://h; wget --password [REDACTED]"},
          {"docker  login -u bob -p pw r.io", "docker  login -u bob -p [REDACTED] r.io"},
          {"docker login --password pw r.io", "docker login --password [REDACTED] r.io"},
          {"docker login --password-stdin r.io", "docker login --password-stdin r.io"},
          {"docker run -p 8080:80 nginx", "docker run -p 8080:80 nginx"},
          {"redis-cli -a pw ping", "redis-cli -a [REDACTED] ping"},
          {"redis-cli -h h -a 'p w' ping", "redis-cli -h h -a [REDACTED] ping"},
          {"ls -a; redis-cli ping", "ls -a; redis-cli ping"},
          // httpie and xh: the user name stays.
          {"http -a bob:pw https://h", "http -a bob:[REDACTED] https://h"},
          {"https --auth bob:pw h", "https --auth bob:[REDACTED] h"},
          {"xh --auth=bob:pw h", "xh --auth=bob:[REDACTED] h"},
          {"xhs -a 'bob:p w' h", "xhs -a 'bob:[REDACTED] w' h"},
          {"http -a bob h", "http -a bob h"},
          {"http --auth-type digest -a bob:pw h", "http --auth-type digest -a bob:[REDACTED] h"},
          {"curl https://h -a x:y", "curl https://h -a x:y"},
          {"ssh -p 2222 h; git log -p; ps -p 1", "ssh -p 2222 h; git log -p; ps -p 1"},
      });
  const PatternRunner run;
  EXPECT_FALSE(run.Matches(SecretFamily::kCommandPassword, "mysql shop"));  // no "-p": not run
}

}  // namespace
}  // namespace drav
