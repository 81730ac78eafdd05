/*
 * Runs the encryption policy operations against a test database and a mock message cluster, and
 * checks what each setting leaves behind: pool rows, stored policy, notices, backup tables and log
 * lines. The fixture points the notice producer at its own cluster and resets the process-wide
 * hooks afterwards. Failures are provoked by dropped tables, planted rows and a replaced key
 * source. Since the backup refresh runs on its own thread, tests call WaitBackupTasks before they
 * read the backup tables.
 */
#include "microservices/common/policy/encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testing.h"
#include "microservices/common/policy/internal/encryption.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/testing.h"
#include "shared/mq/mq.h"
#include "shared/vfmt/vfmt.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::Describe;
using wyrsql::CryptPolicy;

constexpr char kInvalid[] = "ErrInvalidInput|Invalid Policy";

// The id as the data service reads it, written out independently.
std::uint64_t ID(std::uint64_t version, std::uint64_t index) {
  // Adding equals the or-ing in EncryptKeyID as long as version and index stay below 65536. ID(2,
  // 5) is 0x0200020005000000.
  return (std::uint64_t{2} << 56) + (version << 40) + (index << 24);
}

class EncryptionTest : public test::EngineDBTest {
 protected:
  void SetUp() override {
    // The topic and the options must be in place before a test sets a policy, because that sends a
    // notice at once.
    mc_.CreateTopic(pol2data::kEncryptionPolicyTopic);
    pol2data::SetProducerOptionsForTest(mc_.ProducerOptions());
    test::EngineDBTest::SetUp();
  }
  void TearDown() override {
    // Comes first because a running refresh still uses the database, which the base class tears
    // down below, and its connection would show up in in_use.
    WaitBackupTasks();
    EXPECT_EQ(db_.db().Stats().in_use, 0);
    test::EngineDBTest::TearDown();
    // Sources set by the tests capture locals by reference, so none may stay behind for the next
    // test.
    internal::SetKeySourceForTest(nullptr);
    pol2data::SetProducerOptionsForTest(mq::Options{});
  }

  // One text per row of `sql`'s single column.
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_.db().Query(sql);
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string s;
      EXPECT_EQ(rows->Scan(&s), nullptr);
      out.push_back(s);
    }
    return out;
  }
  // Ordering by id means by version and then by index, as the version sits in the higher bits.
  std::vector<std::uint64_t> PoolIDs() {
    std::vector<std::uint64_t> out;
    for (const std::string& s : Texts("SELECT CAST(encryptid AS CHAR) FROM encrypt_pool ORDER BY "
                                      "encryptid")) {
      out.push_back(std::stoull(s));
    }
    return out;
  }
  std::int64_t Count(const std::string& sql) {
    // No COUNT(*) gives -1, so a failed query cannot pass for an expected number.
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow(sql).Scan(&n), nullptr) << sql;
    return n;
  }
  std::optional<CryptPolicy> Stored() {
    auto p = GetEncryptPolicy(*engine_);
    EXPECT_THAT(p, wyrtest::IsOk());
    return p.ok() ? *p : std::nullopt;
  }

  // The "EncryptionPolicy" notices since the last call: a keyed sentinel is
  // sent behind them and read back, so that no wait is needed.
  std::size_t NewNotices() {
    if (!sentinel_) {
      auto p = mq::NewProducer(mc_.ProducerOptions());
      EXPECT_TRUE(p.ok());
      if (!p.ok()) return 0;
      sentinel_ = *p;
    }
    EXPECT_EQ(sentinel_->Send({mq::Topic(pol2data::kEncryptionPolicyTopic), "sentinel", "s"}),
              nullptr);
    std::size_t notices = 0;
    // Asks for one message more each round and looks only at the last. After one notice, with
    // seen_ at 0, round 1 finds the notice and round 2 the sentinel; seen_ becomes 2, 1 is
    // returned and the next call starts at message 3.
    for (std::size_t want = seen_ + 1;; ++want) {
      auto all = mc_.ReadBack(pol2data::kEncryptionPolicyTopic, want);
      // Fewer messages than asked for means the sentinel did not arrive; without this exit the
      // loop would go on.
      if (all.size() < want) break;
      const auto& last = all.back();
      if (last.key == std::optional<std::string>("sentinel")) {
        seen_ = want;
        break;
      }
      // A notice has no key and an empty value; the missing key sets it apart from the sentinel.
      EXPECT_EQ(last.key, std::nullopt);
      EXPECT_EQ(last.value, std::optional<std::string>(""));
      ++notices;
    }
    return notices;
  }

  wyrtest::LogCapture log_;
  mockcluster::MockCluster mc_;
  std::shared_ptr<mq::Producer> sentinel_;
  std::size_t seen_ = 0;
};

TEST_F(EncryptionTest, InvalidPoliciesAreRefusedBeforeAnythingIsRead) {
  Exec("DROP TABLE encrypt_policy");  // a read would fail otherwise
  // The fields are type, version, key size and pool size. Each row breaks exactly one rule, so no
  // check can hide behind another; 126 is one key short of the smallest pool.
  const std::vector<CryptPolicy> refused = {
      {2, 0, 0, 200},   {2, 0, 192, 200}, {2, 0, 512, 200}, {0, 0, 256, 200},
      {1, 0, 128, 200}, {3, 0, 256, 200}, {2, 0, 256, 126}, {2, 0, 128, 0},
  };
  for (const CryptPolicy& p : refused) {
    EXPECT_EQ(Describe(SetEncryptPolicy(*engine_, p)), kInvalid)
        << int(p.EncMgmtType) << " " << p.EncKeySize << " " << p.Poolsize;
  }
  EXPECT_EQ(log_.Count("error", "Invalid Policy"), static_cast<int>(refused.size()));
}

TEST_F(EncryptionTest, EachNewSettingStoresTheNextVersionWithItsKeys) {
  // The request's version is compared only: the first setting is 1.
  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 7, 128, 127})), "ok");
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Version, 1);
  EXPECT_EQ(stored->EncKeySize, 128);
  EXPECT_EQ(stored->Poolsize, 127);
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 0; i < 127; ++i) want.push_back(ID(1, i));
  EXPECT_EQ(PoolIDs(), want);
  // 128 bits are 16 bytes; the count covers the whole pool.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_pool WHERE LENGTH(encryptKey) = 16"), 127);
  EXPECT_EQ(NewNotices(), 1u);
  // Index 1 of version 1, least significant byte first.
  EXPECT_EQ(log_.Count("debug", "encID:[0 0 0 1 0 1 0 2]"), 1);

  // What a read returned, set again: nothing happens.
  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, *stored)), "ok");
  EXPECT_EQ(PoolIDs().size(), 127u);
  EXPECT_EQ(NewNotices(), 0u);
  EXPECT_EQ(log_.Count("info", "Crypt Pool not created, same version no"), 1);

  // Another version number alone makes a new pool of stored + 1; so does a
  // new size, with exactly its keys, the older pools kept.
  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 5, 128, 127})), "ok");
  EXPECT_EQ(Stored()->Version, 2);
  // The version now equals the stored 2, so only the sizes make this a new setting. 65535 is the
  // largest 16-bit pool size, and its last index is 65534.
  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 2, 256, 65535})), "ok");
  stored = Stored();
  EXPECT_EQ(stored->Version, 3);
  EXPECT_EQ(stored->EncKeySize, 256);
  EXPECT_EQ(stored->Poolsize, 65535);
  EXPECT_EQ(NewNotices(), 2u);
  const std::vector<std::uint64_t> ids = PoolIDs();
  // In id order, positions 0 to 126 hold version 1, 127 to 253 version 2, and version 3 starts at
  // 254.
  ASSERT_EQ(ids.size(), 127u + 127u + 65535u);
  EXPECT_EQ(ids[127], ID(2, 0));
  EXPECT_EQ(ids[254], ID(3, 0));
  EXPECT_EQ(ids.back(), ID(3, 65534));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_pool WHERE LENGTH(encryptKey) = 32"), 65535);
}

TEST_F(EncryptionTest, AfterTheWaitTheBackupsHoldTheTables) {
  // Renders each row as one text and sorts by that text, so the order in which the tables hold
  // their rows does not matter.
  const auto same = [this](const char* table, const char* row) {
    const std::string from = vfmt::Sprintf("SELECT %s FROM %s ORDER BY 1", row, table);
    const std::string bk = vfmt::Sprintf("SELECT %s FROM bk_%s ORDER BY 1", row, table);
    return Texts(from) == Texts(bk);
  };
  const char* pool = "CONCAT(encryptid, ':', HEX(encryptKey))";
  const char* policy = "CONCAT(encryptPol, ':', createtime)";
  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 0, 256, 127})), "ok");
  WaitBackupTasks();
  EXPECT_TRUE(same("encrypt_pool", pool));
  EXPECT_TRUE(same("encrypt_policy", policy));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bk_encrypt_pool"), 127);

  // A repeat starts no refresh: a backup spoilt meanwhile stays so.
  Exec("DELETE FROM bk_encrypt_pool LIMIT 1");
  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, *Stored())), "ok");
  WaitBackupTasks();
  // Still 126: SetEncryptPolicy returned at its comparison, before the point where a refresh
  // starts.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bk_encrypt_pool"), 126);

  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 0, 256, 200})), "ok");
  WaitBackupTasks();
  EXPECT_TRUE(same("encrypt_pool", pool));
  EXPECT_TRUE(same("encrypt_policy", policy));
  // 127 keys of version 1 and 200 of version 2. The row deleted from the backup is back, so a
  // refresh restores old pools as well as adding the new one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bk_encrypt_pool"), 327);
}

TEST_F(EncryptionTest, AFailedSettingLeavesPolicyAndPoolAsTheyWere) {
  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 0, 128, 127})), "ok");
  // Also moves seen_ past the first notice, so that unchanged() can expect none.
  ASSERT_EQ(NewNotices(), 1u);
  WaitBackupTasks();
  const std::vector<std::uint64_t> before = PoolIDs();
  // Each failure below must pass this. An in_use of 0 shows that the failed transaction gave its
  // connection back.
  const auto unchanged = [&] {
    EXPECT_EQ(PoolIDs(), before);
    auto p = Stored();
    EXPECT_TRUE(p.has_value() && p->Version == 1 && p->Poolsize == 127);
    EXPECT_EQ(NewNotices(), 0u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM bk_encrypt_pool"), 127);  // no refresh either
    EXPECT_EQ(db_.db().Stats().in_use, 0);
  };

  // Index 5 of the next version is taken.
  Exec(
      vfmt::Sprintf("INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (%d, 'x')", ID(2, 5)));
  EXPECT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 0, 128, 300})),
            "ErrDBUpdateFailed|Failed adding entry to encrypt pool table");
  // The planted row was not part of the transaction and would spoil the comparison with the
  // earlier ids.
  Exec(vfmt::Sprintf("DELETE FROM encrypt_pool WHERE encryptid = %d", ID(2, 5)));
  unchanged();

  // A random source that fails: no empty key is stored.
  int draws = 0;
  internal::SetKeySourceForTest([&](std::uint16_t bits) {
    // The fiftieth draw comes back empty after 49 keys were inserted; the other draws have the
    // proper length, 16 bytes for 128 bits.
    return ++draws == 50 ? std::string() : std::string(bits / 8, 'k');
  });
  EXPECT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 0, 128, 300})),
            "ErrDBUpdateFailed|Failed adding entry to encrypt pool table");
  internal::SetKeySourceForTest(nullptr);
  unchanged();

  // A key size the key source refuses aborts, after the rollback.
  EXPECT_THROW((void)internal::generateKeyPool(*engine_, 2, 2, 192, 300), wyrerr::InvariantError);
  unchanged();
}

TEST_F(EncryptionTest, FailuresOfReadOrStoreEndTheSetting) {
  Exec("INSERT INTO encrypt_policy (encryptPol) VALUES ('not json')");
  // The stored text cannot be read as a policy, so the setting ends at its first read with that
  // error and no key is drawn.
  EXPECT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 0, 128, 127})),
            "ErrInternalError|Failed to unmarshal encryption Policy from database");
  EXPECT_EQ(PoolIDs().size(), 0u);

  // The policy cannot be stored: the keys already inserted go too.
  Exec("DROP TABLE encrypt_policy");
  // SetEncryptPolicy would already fail on reading the dropped table, so the pool is generated
  // directly to reach the failing store.
  EXPECT_EQ(Describe(internal::generateKeyPool(*engine_, 2, 1, 128, 127)),
            "ErrDBAccessFailed|Failed to update encrypt policy, query faile");
  EXPECT_EQ(PoolIDs().size(), 0u);
  EXPECT_EQ(log_.Count("error",
                       "Failed to update policy and corresponding key pool, version:1, "
                       "poolsize :127, keysize:128"),
            1);
  EXPECT_EQ(NewNotices(), 0u);
}

TEST_F(EncryptionTest, AFailedNoticeDoesNotFailTheSetting) {
  // The cluster is down only for the notice. By then the transaction has committed, which is why
  // version 1 and all 127 keys are there afterwards.
  mc_.SetAllDown(true);
  EXPECT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 0, 128, 127})), "ok");
  mc_.SetAllDown(false);
  EXPECT_EQ(Stored()->Version, 1);
  EXPECT_EQ(PoolIDs().size(), 127u);
  EXPECT_EQ(log_.Count("error", "Update Encryption Policy"), 1);
}

TEST_F(EncryptionTest, OfTwoConcurrentSettingsOneCompletes) {
  // Both read the stored policy before either inserts a key.
  std::latch bothRead(2);
  internal::SetKeySourceForTest([&](std::uint16_t bits) {
    // One flag per thread, so each waits on its first draw only; a further arrival would take the
    // latch below zero.
    thread_local bool first = true;
    if (first) {
      first = false;
      bothRead.arrive_and_wait();
    }
    return wyrcrypt::GenerateEncryptKey(bits);
  });
  std::vector<std::string> got(2);
  {
    // The jthreads join at the end of this block, so both results are written before they are
    // read. Each thread writes its own element and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        got[i] = Describe(SetEncryptPolicy(*engine_, {2, 0, 256, 300}));
      });
    }
  }
  // Either thread may win; sorting puts the error first, as "E" comes before "o".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ErrDBUpdateFailed|Failed adding entry to encrypt pool table", "ok"}));
  EXPECT_EQ(Stored()->Version, 1);
  EXPECT_EQ(PoolIDs().size(), 300u);
  EXPECT_EQ(NewNotices(), 1u);
}

TEST_F(EncryptionTest, NoKeyBytesInTheLog) {
  ASSERT_EQ(Describe(SetEncryptPolicy(*engine_, {2, 0, 128, 127})), "ok");
  // Lets the refresh finish, so that its log lines are searched too.
  WaitBackupTasks();
  auto rows = db_.db().Query("SELECT encryptKey FROM encrypt_pool");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> forms;
  while (rows->Next()) {
    sqlclient::Bytes key;
    ASSERT_EQ(rows->Scan(&key), nullptr);
    ASSERT_EQ(key.size(), 16u);
    std::string raw(key.begin(), key.end()), lower, upper;
    for (std::uint8_t b : key) {
      lower += vfmt::Sprintf("%02x", b);
      upper += vfmt::Sprintf("%02X", b);
    }
    // Four forms per key: the raw bytes, hex in both cases and the start of the decimal list. A
    // list of 16 bytes has at least 33 characters, so the 20 taken are always there, and they
    // would also match a list cut short in the log.
    forms.push_back(raw);
    forms.push_back(lower);
    forms.push_back(upper);
    forms.push_back(vfmt::Sprintf("%v", key).substr(0, 20));  // the list form's start
  }
  ASSERT_EQ(forms.size(), 4u * 127u);
  const std::vector<std::string> lines = log_.Lines();
  // With no lines captured, the search below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    for (const std::string& f : forms) ASSERT_EQ(line.find(f), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace policy
