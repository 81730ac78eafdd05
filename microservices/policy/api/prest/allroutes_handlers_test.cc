// Every route of the two tables through the server with a token its role
// admits: each reaches a handler that does its own work.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/policy/api/prest/internal/routes.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qzk/testing.h"

namespace prest {
namespace {

// The store's test support, held by a handler test instead of being one.
struct Store : qzk::test::StoreTest {
  void TestBody() override {}
  using StoreTest::SetUp;
  using StoreTest::TearDown;
};

struct RestError {
  std::string code, message, detail;
  WYR_RECORD(RestError, WYR_KEY(code, "code"), WYR_KEY(message, "message"),
             WYR_KEY(detail, "detail"));
};
struct ErrorBody {
  RestError error;
  WYR_RECORD(ErrorBody, WYR_KEY(error, "error"));
};

// The first role the permission table admits on `path`; "" for none.
std::string RoleFor(std::string_view path) {
  for (const char* role : {"readadmin", "executeadmin", "rootadmin", "server"}) {
    const qjwt::MapClaims claims = {{"roles", jsoncodec::Value::String(role)}};
    if (qjwtclient::ValidateAuthorization(path, claims)) return role;
  }
  return "";
}

class AllRoutesTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_.SetUp();
    if (IsSkipped()) return;
    ready_ = true;
    qor2agent::SetForTest(qor2agent::MakeClient(nullptr, std::chrono::seconds(1)));
  }
  void TearDown() override {
    HandlerTest::TearDown();
    if (ready_) store_.TearDown();
    qor2agent::SetForTest(nullptr);
  }

  Store store_;
  bool ready_ = false;
};

// A route whose handler is missing or unfinished answers 500 with a
// handler name in its detail: "<handler> is not built yet" from a
// stand-in, the frame's preset "Bug in <handler>, error code not updated
// properly" from a handler that ends without an answer or an error of its
// own. Bodies that every handler must decode or refuse itself.
TEST_F(AllRoutesTest, EveryRouteAnswersFromARealHandler) {
  std::vector<internal::RouteRow> rows;
  for (const auto& row : internal::UserRoutes()) rows.push_back(row);
  for (const auto& row : internal::ServerRoutes()) rows.push_back(row);
  ASSERT_EQ(rows.size(), 51u);
  for (const internal::RouteRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path(row.pattern);
    const bool checked = row.chain == internal::Chain::A || row.chain == internal::Chain::B;
    const std::string role = checked ? RoleFor(path) : "";
    ASSERT_TRUE(!checked || !role.empty()) << "no role admitted on " << path;
    for (const char* body : {"{}", ""}) {
      SCOPED_TRACE(body);
      auto reply = Client().Post(path, body, checked ? Auth(role) : restclient::Headers{});
      ASSERT_TRUE(reply.ok()) << reply.error();
      // Reached the handler: neither refused by the chain nor unrouted.
      EXPECT_NE(reply->status, 401) << reply->body;
      EXPECT_NE(reply->status, 403) << reply->body;
      EXPECT_NE(reply->status, 404) << reply->body;
      ErrorBody err;
      if (reply->status != 500 || jsoncodec::Decode(reply->body, err) != nullptr) continue;
      EXPECT_FALSE(err.error.detail.ends_with(" is not built yet")) << reply->body;
      EXPECT_FALSE(err.error.detail.starts_with("Bug in ")) << reply->body;
    }
  }
}

}  // namespace
}  // namespace prest
