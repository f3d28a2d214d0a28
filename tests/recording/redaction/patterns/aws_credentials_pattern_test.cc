#include "recording/redaction/patterns/aws_credentials_pattern.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;

TEST(AwsCredentialsPatternTest, SecretLinesOfTheSharedCredentialsFile) {
  ExpectReplaced(
      SecretFamily::kAwsCredentialsFile,
      {
          {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws_secret_access_key = [REDACTED]"},
          {"[default]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key=wJalrXUtnFEMI+K7MDENG==\nregion = eu",
           "[default]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key=[REDACTED]\nregion = eu"},
          {"AWS_SESSION_TOKEN\t=\tIQoJb3JpZ2luX2VjEJr//////////wEaCXVz", "AWS_SESSION_TOKEN\t=\t[REDACTED]"},
          {"aws_session_token = FwoGZXIvYXdzEBYaDH", "aws_session_token = [REDACTED]"},
          // A value too short to be one, a name inside a longer one, another
          // key of the file, and a value the line does not give.
          {"aws_secret_access_key = short", "aws_secret_access_key = short"},
          {"my_aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
           "my_aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
          {"aws_access_key_id = AKIDEXAMPLEAKIDEXAMPLE", "aws_access_key_id = AKIDEXAMPLEAKIDEXAMPLE"},
          {"aws_secret_access_key = <your secret key here>", "aws_secret_access_key = <your secret key here>"},
          {"aws_secret_access_key: wJalrXUtnFEMI/K7MDENG", "aws_secret_access_key: wJalrXUtnFEMI/K7MDENG"},
      });
}

}  // namespace
}  // namespace drav
