// The forms a secret takes in a tool's output that the families must take
// whole (quoted values up to their unescaped closing quote, in the decoded
// text and as a JSON string's text holds them; blanks around a key's colon
// or equals sign; credential files; passwords on command lines), and the
// near-misses beside them that stay as they are.

#include <gtest/gtest.h>

#include <string>

#include "recording/redaction/secret_redactor.h"
#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::Escaped;
using testing_support::PatternRunner;
using testing_support::RedactLine;
using testing_support::ReplaceCase;

const ReplaceCase kForms[] = {
    // Quoted values of assignments, double and single.
    {R"(export DB_PASSWORD="Db-Pass-Word-9")", "export DB_PASSWORD=[REDACTED]"},
    {R"(API_KEY="abc123def456" next)", "API_KEY=[REDACTED] next"},
    {R"(AWS_SECRET_ACCESS_KEY="wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")", "AWS_SECRET_ACCESS_KEY=[REDACTED]"},
    {"export DB_PASSWORD='two words'", "export DB_PASSWORD=[REDACTED]"},
    {R"(export GITHUB_TOKEN="a b c" && make)", "export GITHUB_TOKEN=[REDACTED] && make"},
    {R"(aws_secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")", "aws_secret_access_key = [REDACTED]"},
    {R"(Endpoint=sb://x/;SharedAccessKey="abc def==";)", "Endpoint=sb://x/;SharedAccessKey=[REDACTED];"},
    // Key names with blanks on both sides of the colon, quoted values too.
    {"AWS_SECRET_ACCESS_KEY : wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "AWS_SECRET_ACCESS_KEY : [REDACTED]"},
    {"db_password  :  hunter2hunter2", "db_password  :  [REDACTED]"},
    {R"(password: "correct horse battery")", "password: [REDACTED]"},
    {"api_token : 'correct horse battery'", "api_token : [REDACTED]"},
    // curl's -u last of bundled short options.
    {"curl -su deploy:Curl-Pass-9 https://h", "curl -su deploy:[REDACTED] https://h"},
    {"curl -vu deploy:Curl-Pass-9 https://h", "curl -vu deploy:[REDACTED] https://h"},
    {"curl -sSu 'deploy:Curl-Pass-9' https://h", "curl -sSu 'deploy:[REDACTED]' https://h"},
    {"curl -fsSLudeploy:Curl-Pass-9 https://h", "curl -fsSLudeploy:[REDACTED] https://h"},
    // Assignments with blanks around the equals sign, as TOML and INI write them.
    {R"(api_key = "Toml-Api-Key-9")", "api_key = [REDACTED]"},
    {"API_KEY = Ini-Api-Key-9", "API_KEY = [REDACTED]"},
    {R"(SECRET_KEY = "Django-Secret-9" # settings)", "SECRET_KEY = [REDACTED] # settings"},
    {R"(client_secret = "Client-Secret-9")", "client_secret = [REDACTED]"},
    {"token = 'Toml-Token-9'", "token = [REDACTED]"},
    {"[smtp]\npass = Ini-Pass-9\nport = 25", "[smtp]\npass = [REDACTED]\nport = 25"},
    {"[ftp]\npasswd = two words here\nhost = h", "[ftp]\npasswd = [REDACTED]\nhost = h"},
    {"github.token= Gh-Token-9 next", "github.token= [REDACTED]"},
    // .netrc: one line, three lines, the default entry, a quoted password.
    {"machine api.example.com login deploy password Netrc-Pass-9",
     "machine api.example.com login deploy password [REDACTED]"},
    {"machine git.example.com\n  login deploy\n  password Netrc-Pass-9\n",
     "machine git.example.com\n  login deploy\n  password [REDACTED]\n"},
    {"default login anonymous password Netrc-Pass-9", "default login anonymous password [REDACTED]"},
    {R"(machine h login deploy password "Netrc \"Pass\" 9" macdef x)",
     "machine h login deploy password [REDACTED] macdef x"},
    // .pgpass lines.
    {"db.example.com:5432:shop:deploy:Pgpass-Pass-9", "db.example.com:5432:shop:deploy:[REDACTED]"},
    {"localhost:*:*:postgres:Pgpass-Pass-9\n*:5432:*:app:Other-Pass-9",
     "localhost:*:*:postgres:[REDACTED]\n*:5432:*:app:[REDACTED]"},
    // A command's password as the next word, or httpie's and xh's user:password.
    {"wget --password Wget-Pass-9 https://h/f", "wget --password [REDACTED] https://h/f"},
    {"wget --user=bob --http-password 'Wget Pass 9' https://h/f",
     "wget --user=bob --http-password [REDACTED] https://h/f"},
    {"docker login -u bob -p Docker-Pass-9 registry.example.com",
     "docker login -u bob -p [REDACTED] registry.example.com"},
    {"docker login --password Docker-Pass-9 registry.example.com",
     "docker login --password [REDACTED] registry.example.com"},
    {"redis-cli -h cache -a Redis-Pass-9 ping", "redis-cli -h cache -a [REDACTED] ping"},
    {"http -a deploy:Httpie-Pass-9 https://h", "http -a deploy:[REDACTED] https://h"},
    {"xh --auth deploy:Xh-Pass-9 https://h", "xh --auth deploy:[REDACTED] https://h"},
    {"http --auth=deploy:Httpie-Pass-9 POST https://h", "http --auth=deploy:[REDACTED] POST https://h"},
    // A Python dictionary, and Digest's quoted parameters.
    {"{'user': 'bob', 'password': 'Py-Dict-Pass-9'}", "{'user': 'bob', 'password': '[REDACTED]'}"},
    {"{'api_key': 'Py\\'Key-9', 'n': 1}", "{'api_key': '[REDACTED]', 'n': 1}"},
    {R"(Authorization: Digest username="bob", realm="api", nonce="dcd98b71", uri="/x", response="6629fae4")"
     "\nnext",
     "Authorization: [REDACTED]\nnext"},
    // A quoted value runs to its unescaped closing quote.
    {R"(export API_TOKEN="ab\"cd" next)", "export API_TOKEN=[REDACTED] next"},
    {R"(export API_TOKEN=$'ab\'cd' next)", "export API_TOKEN=[REDACTED] next"},
    {R"(curl -u user:"p\"q" https://h)", "curl -u user:[REDACTED] https://h"},
    {R"(sshpass -p 'a\'b' ssh h)", "sshpass -p [REDACTED] ssh h"},
    {R"(token: "Escaped \" quote value" next)", "token: [REDACTED] next"},
    // JSON and dictionary values, and Digest's parameters, with escapes
    // inside (an escaped quote, an escaped backslash before one, other JSON
    // escapes).
    {R"({"password": "ab\"cd"})", R"({"password": "[REDACTED]"})"},
    {R"({"api_key":"ab\"cd","n":1})", R"({"api_key":"[REDACTED]","n":1})"},
    {R"({"SSH_KEY": "x\\y\"z", "n": 1})", R"({"SSH_KEY": "[REDACTED]", "n": 1})"},
    {R"({"auth": "ab\ncd\u0041ef", "n": 1})", R"({"auth": "[REDACTED]", "n": 1})"},
    {R"(Authorization: Digest username="b\"ob", response="6629fae4")", "Authorization: [REDACTED]"},
    // The other families that take a quoted value, with an escaped quote.
    {R"(aws_secret_access_key = "wJalrXUtnFEMI\"K7MDENG/bPxRfiCYEXAMPLEKEY" next)",
     "aws_secret_access_key = [REDACTED] next"},
    {R"(Server=db;Password="ab\"cd";Database=x)", "Server=db;Password=[REDACTED];Database=x"},
    {R"(api_key = "ab\"cd" next)", "api_key = [REDACTED] next"},
    {R"(db_password: "ab\"cdefgh" next)", "db_password: [REDACTED] next"},
    {R"(wget --password "ab\"cd" https://h)", "wget --password [REDACTED] https://h"},
    {R"(docker login -p 'a\'b' registry.example.com)", "docker login -p [REDACTED] registry.example.com"},
    {R"(redis-cli -a "a\"b" ping)", "redis-cli -a [REDACTED] ping"},
    {R"(http -a 'deploy:p\'q' https://h)", "http -a 'deploy:[REDACTED]' https://h"},
    {R"(machine h login u password 'a\'b' macdef x)", "machine h login u password [REDACTED] macdef x"},
    // Last, since a password assignment takes the rest of its text as a
    // connection string's password does.
    {R"(DB_PASSWORD="ab\"cd")", "DB_PASSWORD=[REDACTED]"},
    {R"(export DB_PASSWORD=$'ab\'cd')", "export DB_PASSWORD=[REDACTED]"},
    {"[db]\npassword = Ini-Db-Pass-9", "[db]\npassword = [REDACTED]"},
};

const std::string_view kNearMisses[] = {
    "sort -u names.txt",
    "ps -u root",
    "docker run -u 1000:1000 alpine id",
    "curl --upload-file ./notes.txt https://h",
    "aws_secret_access_key = os.environ['AWS_SECRET_ACCESS_KEY']",
    R"(curl -u "$CI_USER:$CI_PASS" https://h)",
    R"(curl -su "${CI_USER}:${CI_PASS}" https://h)",
    "curl -u deploy:$DEPLOY_PASS https://h",
    R"(API_KEY="" and API_KEY=\"\")",
    R"(password : "short")",
    "token ? a : b",
    R"(API_KEY="unclosed)",
    // Comparisons are not assignments.
    "if password == confirm:",
    "if token != expected: raise",
    "assert api_key <= limit and SECRET_KEY >= floor",
    "if PASSWORD==confirm",
    // A value that refers to a secret kept elsewhere.
    "password = $DB_PASSWORD",
    "api_key = ${API_KEY}",
    R"(token = "{{ vault_token }}")",
    "password = os.environ['DB_PASSWORD']",
    "password = None",
    "Password = None;",
    "http -a $HTTP_USER:$HTTP_PASS https://h",
    // Flags that only look like a password's.
    "ssh -p 2222 deploy@h",
    "docker run -p 8080:80 nginx",
    "git log -p",
    "ps -p 1234 -o pid",
    "redis-cli -h cache ping",
    "docker login --password-stdin registry.example.com",
    "wget --password-file=pw https://h",
    "ls -a /tmp && http GET https://h",
    // Lines that are neither .netrc nor .pgpass.
    "machine learning needs a login and a password policy",
    "root:x:0:0:root:/root:/bin/bash",
    "at 2027-01-03T10:20:30Z",
    "postgres://db.example.com:5432/shop",
};

TEST(SecretFormsTest, QuotedBlankedAndBundledFormsAreRedacted) {
  const PatternRunner run;
  for (const ReplaceCase& c : kForms) {
    // The decoded text, as the walk hands a string value over.
    EXPECT_EQ(run.RedactSecrets(c.input), c.expected) << c.input;
    // The text as a JSON string holds it, as a line that is not JSON (or a
    // JSON document inside a string) gives it.
    EXPECT_EQ(run.RedactSecrets(Escaped(c.input)), Escaped(c.expected)) << Escaped(c.input);
    // A whole transcript line holding the text as a tool's output.
    const std::string line = R"({"type":"tool_result","content":")" + Escaped(c.input) + R"("})";
    EXPECT_EQ(RedactLine(line), R"({"type":"tool_result","content":")" + Escaped(c.expected) + R"("})") << line;
  }
}

TEST(SecretFormsTest, NearMissesStayAsTheyAre) {
  const PatternRunner run;
  for (const std::string_view text : kNearMisses) {
    EXPECT_EQ(run.RedactSecrets(text), text);
    EXPECT_EQ(run.RedactSecrets(Escaped(text)), Escaped(text));
  }
}

}  // namespace
}  // namespace drav
