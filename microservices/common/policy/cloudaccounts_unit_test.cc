/*
 * Checks the cloud account validators from their inputs alone. Describe flattens each result to
 * one string of code and message, so a table row pins both and a change to either breaks it. The
 * ID test also looks beneath the coded error, to tell a text that failed to parse from a number
 * that is out of range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/policy/cloudaccounts.h"

namespace policy {
namespace {

// "code|message" or "ok".
std::string Describe(const wyrerr::Err& err) {
  if (!err) return "ok";
  // An error without the coded type gives its plain text instead, which then has no "|" in it.
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e == nullptr ? err->Error() : e->Code().String() + "|" + e->Message();
}

TEST(CloudAccountChecks, URIFormat) {
  struct Case {
    const char* uri;
    const char* want;
  };
  // Two message forms tell where a URI failed: a port that was split off but is unusable is quoted
  // after "port: ", while a URI of the wrong shape is quoted alone. The port's upper bound is
  // pinned from both sides, 65535 passing and 65536 not.
  const std::vector<Case> cases = {
      {"", "ok"},
      {"https://s3.example:443", "ok"},
      {"https://s3.example:0", "ok"},
      {"https://s3.example:65535", "ok"},
      {"https://s3.example:65536",
       "ErrIncorrectClAccount|Incorrect cloud account URI, URI: https://s3.example:65536, port: "
       "65536"},
      {"https://s3.example:443/bucket",
       "ErrIncorrectClAccount|Incorrect cloud account URI, URI: https://s3.example:443/bucket, "
       "port: 443/bucket"},
      {"https://s3.example:",
       "ErrIncorrectClAccount|Incorrect cloud account URI, URI: "
       "https://s3.example:, port: "},
      {"https://s3.example:+80",
       "ErrIncorrectClAccount|Incorrect cloud account URI, URI: https://s3.example:+80, port: +80"},
      {"s3.example:443", "ErrIncorrectClAccount|Incorrect cloud account URI: s3.example:443"},
      {"https://s3.example",
       "ErrIncorrectClAccount|Incorrect cloud account URI: https://s3.example"},
      {"https://[::1]:443", "ErrIncorrectClAccount|Incorrect cloud account URI: https://[::1]:443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ValidateCloudAccountURIFormat(c.uri)), c.want) << c.uri;
  }
}

TEST(CloudAccountChecks, AddRequestJudgesTheURIBeforeTheName) {
  qalmsg::NewCloudAccountT a;
  // The name is still empty, so both checks would fail and the message shows which one runs first.
  a.URI = "host:443";
  EXPECT_EQ(Describe(ValidateAddCloudAcountRequest(a)),
            "ErrIncorrectClAccount|Incorrect cloud account URI: host:443");
  // An empty URI passes the format check, which leaves the name as the only fault.
  a.URI = "";
  EXPECT_EQ(Describe(ValidateAddCloudAcountRequest(a)),
            "ErrInputError|Cloud account name can't be empty");
  a.Name = "n";
  a.URI = "https://h:1";
  EXPECT_EQ(Describe(ValidateAddCloudAcountRequest(a)), "ok");
}

TEST(CloudAccountChecks, IDText) {
  struct Case {
    const char* text;
    const char* want;  // the id, or the error
    bool cause;        // the parse failure underneath
  };
  // The limits come in pairs. 2147483647 is the largest ID taken; 18446744073709551615 still
  // parses as 64 bits unsigned and is refused only for its size, with no cause underneath, while
  // one more fails the parse itself and carries that failure.
  const std::vector<Case> cases = {
      {"0", "0", false},
      {"2147483647", "2147483647", false},
      {"2147483648", "ErrUnknownClAccount|Cloud account ID too big, incorrect ID: 2147483648",
       false},
      {"18446744073709551615",
       "ErrUnknownClAccount|Cloud account ID too big, incorrect ID: 18446744073709551615", false},
      {"18446744073709551616",
       "ErrUnknownClAccount|Incorrect input for cloud account ID: 18446744073709551616", true},
      {"12a", "ErrUnknownClAccount|Incorrect input for cloud account ID: 12a", true},
      {"-1", "ErrUnknownClAccount|Incorrect input for cloud account ID: -1", true},
      {" 1", "ErrUnknownClAccount|Incorrect input for cloud account ID:  1", true},
      {"", "ErrUnknownClAccount|Incorrect input for cloud account ID: ", true},
  };
  for (const Case& c : cases) {
    auto id = ConvertCloudAccountIDFromStr(c.text);
    if (id.ok()) {
      EXPECT_EQ(std::to_string(*id), c.want) << c.text;
      continue;
    }
    EXPECT_EQ(Describe(id.err()), c.want) << c.text;
    EXPECT_EQ(wyrerr::AsErrorT(id.err())->OrigErrs().size(), c.cause ? 1u : 0u) << c.text;
  }
}

}  // namespace
}  // namespace policy
