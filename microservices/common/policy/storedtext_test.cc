/*
 * Tests the width check on its own and then through the calls that add accounts, policies and
 * agents. The second part is driven by a table: each case names a field, its column width, the
 * table it is stored in and a function that writes one text to that field. For each case the text
 * one character too long goes first and must leave no trace, then the text of exact width must add
 * one row. Loopback fakes stand in for the data service and Kafka.
 */
#include "microservices/common/policy/storedtext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal/keys.h"
#include "microservices/common/db/wyrsql/columns.h"
#include "microservices/common/policy/agents.h"
#include "microservices/common/policy/cloudaccounts.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/policies.h"
#include "microservices/common/policy/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

namespace columns = wyrsql::columns;
using wyrtest::HasCode;

constexpr char kRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.tmp"},)"
    R"("operator":""}],"operator":""}]})";

TEST(CheckStoredTexts, CountsCharactersAndNamesTheField) {
  const std::string e4 = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // four characters, eight bytes
  // Eight bytes against a width of 4 get past the byte shortcut, so this passes only if characters
  // are counted. An empty text fits even a width of 0.
  EXPECT_EQ(CheckStoredTexts({{"name", e4, 4}, {"other", "", 0}}), nullptr);
  // The first text fits and the second has 5 characters, so the error must name the second.
  wyrerr::Err err = CheckStoredTexts({{"name", e4, 4}, {"region", e4 + "x", 4}});
  EXPECT_THAT(err, HasCode(wyrerr::ErrInputError));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("region is too long: 5 characters, at most 4"), std::string::npos)
      << err->Error();
}

// Every stored text of the write routes at its column's width is stored;
// one character more is the input error naming the field, before the
// database (and the data service) is asked, and nothing is stored.
class StoredTextsTest : public test::EngineDBTest {
 protected:
  void SetUp() override {
    wyrcrypt::ResetForTest();
    wyrcrypt::internal::SetMasterKey(std::string(32, 'K'));
    pol2data::SetForTest(data_.URL(), {.timeout = std::chrono::seconds(10)});
    cluster_.CreateTopic(pol2data::kCloudAccountsTopic);
    pol2data::SetProducerOptionsForTest(cluster_.ProducerOptions());
    // Comes last because the base setup already adds a cloud account, and by then the key and the
    // fakes are in place.
    test::EngineDBTest::SetUp();
  }
  void TearDown() override {
    // The engine and database go first, while the overrides they may use are still set.
    test::EngineDBTest::TearDown();
    pol2data::SetProducerOptionsForTest(mq::Options{});
    pol2data::ResetForTest();
    wyrcrypt::ResetForTest();
  }
  std::int64_t Rows(const std::string& table) {
    // Starts at -1 so that a failed query cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow("SELECT COUNT(*) FROM " + table).Scan(&n), nullptr);
    return n;
  }

  // As members, the fakes exist before SetUp hands out their addresses and last until TearDown has
  // withdrawn them.
  fakepeer::FakeDataService data_;
  mockcluster::MockCluster cluster_;
};

TEST_F(StoredTextsTest, AtTheColumnsWidthStoredOneMoreRefused) {
  int made = 0;
  // A text of `n` characters, unique per call so that names stay free.
  auto text = [&](std::size_t n) {
    std::string t = std::to_string(++made) + "-";
    // Pads or cuts to exactly n: the first call with n = 5 gives "1-xxx". The text stays unique
    // only while n has room for the number.
    t.resize(n, 'x');
    return t;
  };
  using Write = std::function<wyrerr::Err(const std::string&)>;
  auto account = [&](int field) -> Write {
    // The field number is copied because the parameter is gone by the time the write runs; the
    // counter is shared by reference and outlives the cases.
    return [&, field](const std::string& t) {
      qalmsg::NewCloudAccountT a{
          "a-" + std::to_string(++made), "AWS", "", "r1", "", "kid", "secret", "", ""};
      // The position here is the number passed to account() in the table below, so the two must be
      // changed together: 4 is StorageAccountName.
      std::string* fields[] = {&a.Name,     &a.Type,     &a.URI, &a.Region, &a.StorageAccountName,
                               &a.SecKeyID, &a.ProjectID};
      *fields[field] = t;
      return AddNewCloudAccount(*engine_, a).err();
    };
  };
  auto policy = [&](bool name) -> Write {
    return [&, name](const std::string& t) {
      policyrules::PolicyNotNested rules;
      EXPECT_EQ(jsoncodec::Decode(kRules, rules), nullptr);
      // When the description is under test the name is a fresh short one, so a refusal cannot come
      // from the name.
      qalmsg::CreatePolicyRequestT req{
          name ? t : "p-" + std::to_string(++made), name ? "d" : t, rules, 1, 0, 1};
      return AddNewPolicy(*engine_, nullptr, req).err();
    };
  };
  auto agent = [&](bool name) -> Write {
    return [&, name](const std::string& t) {
      qalmsg::RegisterAgentReqT req{
          name ? t : "g-" + std::to_string(++made), false, "h1:8000", name ? "f" : t, {}};
      return AddNewAgent(*engine_, req).err();
    };
  };
  // The field is spelled as the error message must spell it, and the width comes from the column
  // constants, so the cases follow a changed column.
  struct Case {
    const char* field;
    std::size_t width;
    const char* table;
    Write write;
  } cases[] = {
      {"name", columns::kAccountName, "policy_cloudaccounts", account(0)},
      {"type", columns::kAccountType, "policy_cloudaccounts", account(1)},
      {"uri", columns::kAccountURI, "policy_cloudaccounts", account(2)},
      {"region", columns::kAccountRegion, "policy_cloudaccounts", account(3)},
      {"storageaccountname", columns::kAccountStorageName, "policy_cloudaccounts", account(4)},
      {"seckeyid", columns::kAccountSecKeyID, "policy_cloudaccounts", account(5)},
      {"projectId", columns::kAccountProjectID, "policy_cloudaccounts", account(6)},
      {"name", columns::kPolicyName, "policy_policies", policy(true)},
      {"description", columns::kPolicyDescription, "policy_policies", policy(false)},
      {"name", columns::kAgentName, "policy_agents", agent(true)},
      {"fdn", columns::kAgentFdn, "policy_agents", agent(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.field);
    // A URI has a form of its own: "host:name:port".
    const bool uri = std::string_view(c.field) == "uri";
    // The fixed parts "h:" and ":443" take 6 characters, so a wanted length of 20 leaves 14 for
    // the host and the whole is 20.
    auto make = [&](std::size_t n) { return uri ? "h:" + text(n - 6) + ":443" : text(n); };
    const std::int64_t before = Rows(c.table);
    // Taken before the refused write, so a request sent ahead of the width check would show as a
    // higher count.
    const auto asked = data_.server().Requests().size();
    wyrerr::Err longer = c.write(make(c.width + 1));
    EXPECT_THAT(longer, HasCode(wyrerr::ErrInputError));
    if (longer != nullptr) {
      EXPECT_NE(longer->Error().find(std::string(c.field) + " is too long"), std::string::npos)
          << longer->Error();
    }
    EXPECT_EQ(Rows(c.table), before);
    EXPECT_EQ(data_.server().Requests().size(), asked);
    // The same write with one character less must succeed, which shows that the width itself is
    // allowed and that the refusal came from the length alone.
    EXPECT_THAT(c.write(make(c.width)), wyrtest::IsOk());
    EXPECT_EQ(Rows(c.table), before + 1);
  }
}

}  // namespace
}  // namespace policy
