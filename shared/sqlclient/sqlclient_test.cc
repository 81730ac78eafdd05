// Against the local MariaDB of scripts/testenv, plain and over verified TLS:
// values both ways, statements, transactions and credentials. The pool and
// its connections are in sqlclient_pool_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/sqlclient/connstr.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/sqlclient/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace sqlclient {
namespace {

using namespace std::chrono_literals;
using test::Base;
using test::ConnStr;
using test::kDatabase;
using test::MustOpen;
using test::SqlTest;
using wyrtest::IsOk;

// For every test of the fixture, in this file and the others of the binary.
INSTANTIATE_TEST_SUITE_P(Transport, SqlTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Tls" : "Plain"; });

// The status row has two columns, a name and a value. The value is empty on a session without
// encryption, so it must be non-empty exactly when the suite runs with its parameter true.
TEST_P(SqlTest, TlsIsNegotiatedOnlyWhenAsked) {
  std::string name, cipher;
  ASSERT_THAT(db_.QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(&name, &cipher), IsOk());
  EXPECT_EQ(!cipher.empty(), GetParam()) << cipher;
}

// Every case is written through bound arguments and read back through a query that has an argument
// too, then compared field by field with what was sent.
TEST_P(SqlTest, ValuesRoundTrip) {
  std::string t = Table(
      "id INT PRIMARY KEY, i32 INT, u32 INT UNSIGNED, i64 BIGINT, u64 BIGINT UNSIGNED, f DOUBLE, "
      "b TINYINT, s LONGTEXT, bin LONGBLOB, ts DATETIME(6)");
  // Zero bytes at the start, inside and at the end would expose a value cut at a terminator, and
  // 0xc3 0x28 is not valid UTF-8, so any character conversion of the column would show.
  Bytes weird = {0x00, 0xff, 0xfe, 0x00, 0xc3, 0x28, 0x80, 0x00};
  // 3 MiB in which the byte at i is i * 7 modulo 256. As 7 is odd, all 256 byte values occur in
  // every run of 256.
  Bytes big_bin(3 << 20);
  for (std::size_t i = 0; i < big_bin.size(); ++i) big_bin[i] = static_cast<std::uint8_t>(i * 7);
  std::string big_text(2 << 20, 'x');
  // A letter at every 997th byte marks the position: 'a' at 0, then 997 % 26 = 9 gives 'j'. A lost
  // or swapped piece would shift the marks, which a text of x alone would hide.
  for (std::size_t i = 0; i < big_text.size(); i += 997) big_text[i] = 'a' + i % 26;
  // Fields stand in the order of the columns, and the same type serves as the expected row and as
  // the target of the scan. The last part of a DateTime counts nanoseconds, and DATETIME(6) keeps
  // microseconds, so the values here are multiples of 1000: 999999000 is .999999 s.
  struct Case {
    int id;
    std::int32_t i32;
    std::uint32_t u32;
    std::int64_t i64;
    std::uint64_t u64;
    double f;
    bool b;
    std::string s;
    Bytes bin;
    DateTime ts;
  } cases[] = {
      {1, 0, 0, 0, 0, 0.0, false, "", {}, {1970, 1, 1, 0, 0, 0, 0}},
      {2,
       INT32_MIN,
       UINT32_MAX,
       INT64_MIN,
       UINT64_MAX,
       -1.5e300,
       true,
       "Grüße, 世界 🙂",
       weird,
       {2024, 2, 29, 23, 59, 59, 999999000}},
      {3,
       INT32_MAX,
       1,
       INT64_MAX,
       1,
       0.1,
       true,
       "quote ' and \\ and ;",
       {0x00},
       {2038, 1, 19, 3, 14, 8, 123000}},
      {4, -1, 7, -1, 7, 3.25, false, big_text, big_bin, {9999, 12, 31, 23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    auto r = db_.Exec("INSERT INTO " + t + " VALUES (?,?,?,?,?,?,?,?,?,?)", c.id, c.i32, c.u32,
                      c.i64, c.u64, c.f, c.b, c.s, c.bin, c.ts);
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.err()->Error();
    EXPECT_EQ(r->rows_affected, 1);
  }
  // The condition holds for every row; it is there to give the query an argument. The order by id
  // matches the order of the array, so the nth row belongs to cases[n].
  auto rows = db_.Query(
      "SELECT id, i32, u32, i64, u64, f, b, s, bin, ts FROM " + t + " WHERE id >= ? ORDER BY id",
      1);
  ASSERT_TRUE(rows.ok()) << rows.err()->Error();
  std::size_t n = 0;
  while (rows->Next()) {
    const Case& c = cases[n++];
    // A fresh target for each row, so that a column left unwritten cannot pass with the value of
    // the row before.
    Case got{};
    ASSERT_THAT(rows->Scan(&got.id, &got.i32, &got.u32, &got.i64, &got.u64, &got.f, &got.b, &got.s,
                           &got.bin, &got.ts),
                IsOk());
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.i32, c.i32) << c.id;
    EXPECT_EQ(got.u32, c.u32) << c.id;
    EXPECT_EQ(got.i64, c.i64) << c.id;
    EXPECT_EQ(got.u64, c.u64) << c.id;
    // Exact equality on purpose: 0.1 and -1.5e300 must not lose digits on a way through decimal
    // text.
    EXPECT_EQ(got.f, c.f) << c.id;
    EXPECT_EQ(got.b, c.b) << c.id;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of content.
    EXPECT_TRUE(got.s == c.s) << c.id << " text of " << got.s.size() << " bytes";
    EXPECT_TRUE(got.bin == c.bin) << c.id << " binary of " << got.bin.size() << " bytes";
    EXPECT_EQ(got.ts, c.ts) << c.id;
  }
  // The loop ends on a failed fetch as well as after the last row; Err() tells the two apart, and
  // the count below catches rows that are missing.
  ASSERT_THAT(rows->Err(), IsOk());
  EXPECT_EQ(n, std::size(cases));
}

// A value is read in parts when it is longer than the first one (512
// bytes): lengths on both sides of that edge and the next ones, and a
// character whose bytes straddle it, come back whole, into every kind of
// target, a string kept across rows too.
TEST_P(SqlTest, ValuesLongerThanTheFirstPartComeBackWhole) {
  std::string t = Table("id INT PRIMARY KEY, s LONGTEXT, bin LONGBLOB");
  std::vector<std::string> texts;
  // Length 0 belongs to the list because an empty value must come back as empty and not as null,
  // which the has_value() checks below tell apart.
  for (std::size_t n : {0, 1, 15, 16, 511, 512, 513, 1024, 1535, 1536, 1537, 70000}) {
    std::string v(n, 'x');
    for (std::size_t i = 0; i < n; i += 97) v[i] = static_cast<char>('a' + i % 26);
    texts.push_back(v);
  }
  // At 510 the character has two bytes before the edge and one after it, at 511 one before and two
  // after, and at 512 it starts right behind the edge.
  for (std::size_t at : {510, 511, 512}) {  // a 3-byte character on the edge
    texts.push_back(std::string(at, 'y') + "\xe4\xb8\x96" + std::string(600, 'z'));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Bytes bin(texts[i].size());
    // The row number goes into the pattern, so bytes left over from another row would not match.
    // The reading loop rebuilds the same bytes from n, which equals the id.
    for (std::size_t k = 0; k < bin.size(); ++k) bin[k] = static_cast<std::uint8_t>(k * 7 + i);
    auto r = db_.Exec("INSERT INTO " + t + " VALUES (?, ?, ?)", static_cast<int>(i), texts[i], bin);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
  }
  // The same two columns are selected several times because each copy is scanned into another kind
  // of target: text into a string and into bytes, binary into bytes and into a string.
  auto rows = db_.Query("SELECT id, s, bin, s, bin, s FROM " + t + " ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.err()->Error();
  std::size_t n = 0;
  // It lives outside the loop so that its old content meets each new row. After the 70,000 bytes
  // come texts of 1113 to 1115, and a target that is not shortened would keep the old tail.
  std::string kept;  // 70,000 bytes, then shorter ones
  while (rows->Next()) {
    std::int32_t id = -1;
    std::string s;
    Bytes bin;
    std::optional<Bytes> s_bytes;
    std::optional<std::string> bin_text;
    ASSERT_THAT(rows->Scan(&id, &s, &bin, &s_bytes, &bin_text, &kept), IsOk());
    // This stops the test before a wrong row is compared with texts[n].
    ASSERT_EQ(id, static_cast<std::int32_t>(n));
    const std::string& want = texts[n];
    Bytes want_bin(want.size());
    for (std::size_t k = 0; k < want_bin.size(); ++k) {
      want_bin[k] = static_cast<std::uint8_t>(k * 7 + n);
    }
    EXPECT_TRUE(s == want) << want.size() << " bytes of text, read " << s.size();
    EXPECT_TRUE(kept == want) << want.size() << " bytes of text, read " << kept.size();
    EXPECT_TRUE(bin == want_bin) << want.size() << " bytes of binary, read " << bin.size();
    ASSERT_TRUE(s_bytes.has_value());
    EXPECT_TRUE(std::string(s_bytes->begin(), s_bytes->end()) == want) << want.size();
    ASSERT_TRUE(bin_text.has_value());
    EXPECT_TRUE(Bytes(bin_text->begin(), bin_text->end()) == want_bin) << want.size();
    ++n;
  }
  ASSERT_THAT(rows->Err(), IsOk());
  EXPECT_EQ(n, texts.size());
}

// The first row binds null in four ways: an empty optional string, kNull, an empty optional
// DateTime and std::nullopt. The second binds filled optionals and plain values, which must arrive
// as if there were no optional.
TEST_P(SqlTest, NullsNeedOptionalTargets) {
  std::string t = Table("id INT, s VARCHAR(10), bin BLOB, ts DATETIME, n BIGINT");
  std::optional<std::string> none;
  ASSERT_TRUE(db_.Exec("INSERT INTO " + t + " VALUES (?,?,?,?,?)", 1, none, kNull,
                       std::optional<DateTime>(), std::nullopt)
                  .ok());
  ASSERT_TRUE(db_.Exec("INSERT INTO " + t + " VALUES (?,?,?,?,?)", 2,
                       std::optional<std::string>("x"), Bytes{1}, DateTime{2020, 1, 2, 3, 4, 5, 0},
                       std::optional<std::int64_t>(9))
                  .ok());
  std::optional<std::string> s;
  std::optional<Bytes> bin;
  std::optional<DateTime> ts;
  std::optional<std::int64_t> n;
  ASSERT_THAT(
      db_.QueryRow("SELECT s, bin, ts, n FROM " + t + " WHERE id = 1").Scan(&s, &bin, &ts, &n),
      IsOk());
  EXPECT_FALSE(s || bin || ts || n);
  // The same targets are used again, so this also shows that a target emptied by a null is filled
  // by the next value.
  ASSERT_THAT(
      db_.QueryRow("SELECT s, bin, ts, n FROM " + t + " WHERE id = 2").Scan(&s, &bin, &ts, &n),
      IsOk());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(bin, Bytes{1});
  EXPECT_EQ(ts, (DateTime{2020, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(n, 9);

  // A null read into a plain integer is reported as a usage error; leaving the 0 in place would
  // make it look like a stored zero.
  std::int64_t plain = 0;
  wyrerr::Err e = db_.QueryRow("SELECT n FROM " + t + " WHERE id = 1").Scan(&plain);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AsDbError(e)->kind(), ErrorKind::kUsage);
  std::int32_t small = 0;
  // 2^40 needs 41 bits and its low 32 are all zero, so cutting it would give a plausible 0 in
  // place of an error.
  e = db_.QueryRow("SELECT ?", std::int64_t{1} << 40).Scan(&small);
  ASSERT_NE(e, nullptr) << "a value wider than the target must not be cut";
  // Two columns for one target: the numbers must agree, or the scan is refused.
  e = db_.QueryRow("SELECT 1, 2").Scan(&plain);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AsDbError(e)->kind(), ErrorKind::kUsage);
}

// An empty result must be recognisable on each route: text on the pool, a prepared statement, and
// both of these inside a transaction.
TEST_P(SqlTest, NoRowsIsItsOwnResult) {
  std::string t = Table("id INT PRIMARY KEY");
  std::int32_t id = 0;
  wyrerr::Err e = db_.QueryRow("SELECT id FROM " + t + " WHERE id = ?", 5).Scan(&id);
  EXPECT_TRUE(IsNoRows(e));
  auto st = db_.Prepare("SELECT id FROM " + t + " WHERE id = ?");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(IsNoRows(st->QueryRow(5).Scan(&id)));
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(IsNoRows(tx->QueryRow(*st, 5).Scan(&id)));
  EXPECT_TRUE(IsNoRows(tx->QueryRow("SELECT id FROM " + t).Scan(&id)));
  // A failing query is an error, never "no rows".
  e = db_.QueryRow("SELECT id FROM no_such_table").Scan(&id);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(IsNoRows(e));
  // SQLSTATE 42S02 and the server's code 1146 both stand for a missing table, so both the general
  // and the native code must survive the way up.
  EXPECT_EQ(AsDbError(e)->sqlstate(), "42S02") << e->Error();
  EXPECT_EQ(AsDbError(e)->native(), 1146);
}

TEST_P(SqlTest, ExecReportsChangedRowsAndInsertIds) {
  std::string t = Table("id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT");
  auto a = db_.Exec("INSERT INTO " + t + " (v) VALUES (?)", 10);
  // Leading blanks and a lower-case keyword must not change what is reported about an insert.
  auto b = db_.Exec("  insert INTO " + t + " (v) VALUES (?), (?)", 10, 20);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_GT(a->last_insert_id, 0);
  EXPECT_EQ(b->last_insert_id, a->last_insert_id + 1);  // the first row of the batch
  EXPECT_EQ(b->rows_affected, 2);
  // The cases run in order and build on each other. The table starts with v = 10, 10, 20; the
  // first update rewrites 10 with 10, the second turns both rows into 11, the third finds nothing,
  // and the delete takes the row with 20.
  struct Case {
    std::string sql;
    int arg;
    std::int64_t want;
  } cases[] = {
      {"UPDATE " + t + " SET v = 10 WHERE v = ?", 10, 0},  // values unchanged: no row counts
      {"UPDATE " + t + " SET v = 11 WHERE v = ?", 10, 2},
      {"UPDATE " + t + " SET v = 11 WHERE v = ?", 99, 0},
      {"DELETE FROM " + t + " WHERE v = ?", 20, 1},
  };
  for (const auto& c : cases) {
    auto r = db_.Exec(c.sql, c.arg);
    ASSERT_TRUE(r.ok()) << c.sql;
    EXPECT_EQ(r->rows_affected, c.want) << c.sql;
    // The inserts before have generated ids on these connections; a statement that generates none
    // must report 0 and not one of those.
    EXPECT_EQ(r->last_insert_id, 0) << c.sql;
  }
  auto st = db_.Prepare("INSERT INTO " + t + " (v) VALUES (?)");
  ASSERT_TRUE(st.ok());
  auto c = st->Exec(30);
  ASSERT_TRUE(c.ok());
  // The batch took two ids, b and b + 1, so the next is b + 2. Deleting the row with 20 does not
  // give its id back.
  EXPECT_EQ(c->last_insert_id, b->last_insert_id + 2);
  auto bad = db_.Exec("INSERT INTO " + t + " (id, v) VALUES (?, ?)", a->last_insert_id, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(AsDbError(bad.err())->native(), 1062);  // duplicate key
}

TEST_P(SqlTest, PreparedStatementsFollowEveryConnection) {
  std::string t = Table("id INT PRIMARY KEY, n INT");
  // MariaDB's driver sends statements with arguments to the server at once.
  for (const char* bad : {"SELEC ? nonsense", "SELECT a FROM no_such_table WHERE a = ?"}) {
    // A wrong statement is reported by Prepare itself and not by its first run.
    auto p = db_.Prepare(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(AsDbError(p.err())->kind(), ErrorKind::kDriver);
  }
  auto ins = db_.Prepare("INSERT INTO " + t + " VALUES (?, ?)");
  auto sel = db_.Prepare("SELECT n FROM " + t + " WHERE id = ?");
  ASSERT_TRUE(ins.ok() && sel.ok());
  // Eight threads share at most four connections, so calls of one statement handle can land on
  // different connections and must work on each.
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 4, .max_open = 4});
  std::atomic<int> failures = 0;
  {
    // The threads join when this block ends, so the counter and the table are read only after all
    // the work is done.
    std::vector<std::jthread> threads;
    for (int w = 0; w < 8; ++w) {
      // The worker number is captured by value because the loop changes it; the rest is captured
      // by reference and outlives the threads.
      threads.emplace_back([&, w] {
        for (int i = 0; i < 25; ++i) {
          // Each worker has its own range, 0 to 24, 100 to 124 and so on up to 700 to 724, so no
          // key collides and 8 * 25 = 200 rows remain.
          int id = w * 100 + i;
          if (!ins->Exec(id, id * 2).ok()) ++failures;
          std::int32_t n = 0;
          // The read may run on another connection than the insert, which is already committed by
          // then and therefore visible. Failures are only counted here and checked after the join.
          if (sel->QueryRow(id).Scan(&n) != nullptr || n != id * 2) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count(t), 200);
  // Too few arguments must not run with the bindings of the last call.
  auto short_args = ins->Exec(999);
  ASSERT_FALSE(short_args.ok());
  EXPECT_EQ(AsDbError(short_args.err())->kind(), ErrorKind::kUsage);
  // The refused call must not have stored a row either.
  EXPECT_EQ(Count(t), 200);
  ins->Close();
  auto r = ins->Exec(1000, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsDbError(r.err())->kind(), ErrorKind::kClosed);
  std::int32_t n = 0;
  ASSERT_THAT(sel->QueryRow(0).Scan(&n), IsOk());  // closing one statement leaves the others
}

// A text with arguments run as it is is prepared by the server at every
// run; kept, once per connection, in a transaction or not.
TEST_P(SqlTest, KeptTextsArePreparedOncePerConnection) {
  std::string t = Table("id INT PRIMARY KEY, n INT");
  ASSERT_THAT(db_.Exec("INSERT INTO " + t + " VALUES (1, 0)"), IsOk());
  // Com_stmt_prepare counts per session. With a single connection all readings come from the
  // session that runs the statements.
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  // A fatal assertion cannot be used in a lambda that returns a value, so a failed reading is
  // recorded and yields -1.
  auto prepares = [&] {
    std::string name;
    std::int64_t n = -1;
    EXPECT_EQ(db_.QueryRow("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'").Scan(&name, &n), nullptr);
    return n;
  };
  const std::string sql = "UPDATE " + t + " SET n = n + ? WHERE id = ?";
  const std::int64_t first = prepares();
  // Two readings with nothing between them differ by what one reading adds to the counter. This is
  // subtracted from both measurements below: three runs as text give between - before = 3 + probe.
  const std::int64_t probe = prepares() - first;  // the reading's own
  const std::int64_t before = prepares();
  for (int i = 0; i < 3; ++i) ASSERT_THAT(db_.Exec(sql, 1, 1), IsOk());
  const std::int64_t between = prepares();
  const std::int64_t as_text = between - before - probe;
  for (int i = 0; i < 3; ++i) {
    // Kept() is called anew for each run, so the statement has to be found again by its text.
    auto r = db_.Kept(sql)->Exec(1, 1);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->rows_affected, 1);
  }
  auto tx = db_.Begin();
  ASSERT_THAT(tx, IsOk());
  // The transaction holds the only connection at this point, so Kept() has to return without
  // waiting for another. The run must reuse what the connection prepared outside the transaction.
  ASSERT_THAT(tx->Exec(*db_.Kept(sql), 1, 1), IsOk());
  ASSERT_THAT(tx->Commit(), IsOk());
  // The commit has to come first, because this reading needs the connection back. Four runs, three
  // outside and one inside the transaction, may add only one preparation.
  const std::int64_t kept = prepares() - between - probe;
  EXPECT_EQ(as_text, 3);
  EXPECT_EQ(kept, 1);
  std::int32_t n = 0;
  ASSERT_THAT(db_.QueryRow("SELECT n FROM " + t + " WHERE id = 1").Scan(&n), IsOk());
  // Three runs as text, three kept and one in the transaction each added 1, so none was skipped or
  // run twice.
  EXPECT_EQ(n, 7);
}

TEST_P(SqlTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
  std::string t = Table("id INT PRIMARY KEY");
  auto st = db_.Prepare("INSERT INTO " + t + " VALUES (?)");
  ASSERT_TRUE(st.ok());
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO " + t + " VALUES (?)", 1).ok());
    ASSERT_TRUE(tx->Exec(*st, 2).ok());
    std::int64_t inside = 0;
    // The transaction sees its own two rows before they are committed.
    ASSERT_THAT(tx->QueryRow("SELECT COUNT(*) FROM " + t).Scan(&inside), IsOk());
    EXPECT_EQ(inside, 2);
    ASSERT_THAT(tx->Rollback(), IsOk());
    // Once rolled back, the transaction refuses further work; a statement that still ran could
    // store its row outside of any transaction.
    EXPECT_FALSE(tx->Exec("INSERT INTO " + t + " VALUES (?)", 3).ok());
    EXPECT_NE(tx->Commit(), nullptr);
  }
  EXPECT_EQ(Count(t), 0);
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(*st, 4).ok());
  }  // dropped without commit
  EXPECT_EQ(Count(t), 0);
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(*st, 5).ok());
    // Rows of the same prepared statement open while it runs again.
    auto sel = db_.Prepare("SELECT id FROM " + t);
    ASSERT_TRUE(sel.ok());
    // These rows stay open across another insert and a second run of the same select, which must
    // neither fail nor disturb each other on the one connection.
    auto rows = tx->Query(*sel);
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(tx->Exec(*st, 6).ok());
    std::int64_t n = 0;
    std::int32_t first = 0;
    ASSERT_THAT(tx->QueryRow(*sel).Scan(&first), IsOk());
    rows->Close();
    ASSERT_THAT(tx->QueryRow("SELECT COUNT(*) FROM " + t).Scan(&n), IsOk());
    EXPECT_EQ(n, 2);
    ASSERT_THAT(tx->Commit(), IsOk());
  }
  EXPECT_EQ(Count(t), 2);
  // The pooled connections are back in autocommit mode.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(db_.Exec("INSERT INTO " + t + " VALUES (?)", 10 + i).ok());
  // A separate pool sees only what is committed: the rows 5 and 6 and the three inserted just now.
  // Had a connection stayed out of autocommit, its insert would be missing here.
  DB other = MustOpen(ConnStr(GetParam()));
  std::int64_t seen = 0;
  ASSERT_THAT(other.QueryRow("SELECT COUNT(*) FROM " + t).Scan(&seen), IsOk());
  EXPECT_EQ(seen, 5);
}

// InnoDB rolls back the whole transaction of a deadlock's victim (1213)
// and, under innodb_snapshot_isolation, of one changing a row that changed
// after its snapshot (1020). With autocommit off, what the victim ran next
// would start a new transaction that its commit stores: it must fail
// instead, the commit too, and the connection serve the next transaction.
TEST_P(SqlTest, TransactionRolledBackByTheServerStaysLost) {
  const std::string t = Table("id INT PRIMARY KEY, n INT");
  // This second table is created and dropped by the test itself; the drop before the creation
  // clears what an aborted run left behind.
  const std::string w = t + "_w";  // what each transaction wrote besides
  ASSERT_THAT(db_.Exec("DROP TABLE IF EXISTS " + w), IsOk());
  ASSERT_THAT(db_.Exec("CREATE TABLE " + w + " (id INT PRIMARY KEY)"), IsOk());
  // Returns the single integer column of a query as a list. It reads through db_, so it sees only
  // what the two sides have committed.
  auto ids = [&](const std::string& sql) {
    std::vector<std::int64_t> out;
    auto rows = db_.Query(sql);
    EXPECT_THAT(rows, IsOk());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::int64_t v = 0;
      EXPECT_THAT(rows->Scan(&v), IsOk());
      out.push_back(v);
    }
    EXPECT_THAT(rows->Err(), IsOk());
    return out;
  };
  struct Case {
    const char* name;
    std::int32_t native;
  } cases[] = {{"deadlock", 1213}, {"snapshot", 1020}};
  for (const Case& c : cases) {
    // Each kind of loss is ended once by commit and once by rollback, because the two must answer
    // differently.
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (commit ? ", commit" : ", rollback"));
      ASSERT_THAT(db_.Exec("DELETE FROM " + w), IsOk());
      ASSERT_THAT(db_.Exec("DELETE FROM " + t), IsOk());
      ASSERT_THAT(db_.Exec("INSERT INTO " + t + " VALUES (1, 0), (2, 0)"), IsOk());
      // One connection a side, so that the victim's next transaction is on
      // the connection that lost one.
      DB side[2] = {MustOpen(ConnStr(GetParam())), MustOpen(ConnStr(GetParam()))};
      // The server's id of each side's connection, compared at the end to show that the same one
      // serves the next transaction.
      std::int64_t conn_id[2] = {};
      for (int i = 0; i < 2; ++i) {
        side[i].SetLimits({.max_idle = 1, .max_open = 1});
        ASSERT_THAT(side[i].QueryRow("SELECT CONNECTION_ID()").Scan(&conn_id[i]), IsOk());
      }
      // Declared after the pools, so the transactions are destroyed before them. In the snapshot
      // case tx[1] stays empty, which the check for a survivor relies on.
      std::optional<Tx> tx[2];
      wyrerr::Err lost;
      int victim = 0;
      if (c.native == 1213) {
        // Each holds one row, then asks for the other's: whichever asks
        // second closes the cycle, and InnoDB picks the victim at once.
        for (int i = 0; i < 2; ++i) {
          auto b = side[i].Begin();
          ASSERT_THAT(b, IsOk());
          tx[i].emplace(std::move(*b));
          // Side 0 writes 1 and locks row 1, side 1 writes 2 and locks row 2. Below, 2 - i makes
          // side 0 ask for row 2 and side 1 for row 1.
          ASSERT_THAT(tx[i]->Exec("INSERT INTO " + w + " VALUES (?)", i + 1), IsOk());
          ASSERT_THAT(tx[i]->Exec("UPDATE " + t + " SET n = ? WHERE id = ?", i + 1, i + 1), IsOk());
        }
        wyrerr::Err crossed[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
          // Each request needs its own thread: the first one blocks until the other side loses its
          // locks, so in a single thread the second would never be sent.
          threads.emplace_back([&, i] {
            auto r = tx[i]->Exec("UPDATE " + t + " SET n = ? WHERE id = ?", i + 1, 2 - i);
            if (!r.ok()) crossed[i] = r.err();
          });
        }
        for (auto& th : threads) th.join();
        ASSERT_NE((crossed[0] == nullptr), (crossed[1] == nullptr))
            << "exactly one side is the victim; " << (crossed[0] ? crossed[0]->Error() : "")
            << (crossed[1] ? crossed[1]->Error() : "");
        victim = crossed[0] != nullptr ? 0 : 1;
        lost = crossed[victim];
      } else {
        // The setting belongs to the session, and the side has only one connection, so the
        // transaction begun next runs under it. The break leaves the inner loop and so skips both
        // endings of this case.
        if (!side[0].Exec("SET SESSION innodb_snapshot_isolation = ON").ok()) {
          std::printf("no innodb_snapshot_isolation on this server: %s skipped\n", c.name);
          break;
        }
        auto b = side[0].Begin();
        ASSERT_THAT(b, IsOk());
        tx[0].emplace(std::move(*b));
        std::int64_t n = -1;
        // InnoDB takes the snapshot at the first consistent read, so this select must come before
        // the other side's update.
        ASSERT_THAT(tx[0]->QueryRow("SELECT n FROM " + t + " WHERE id = 1").Scan(&n), IsOk());
        ASSERT_THAT(tx[0]->Exec("INSERT INTO " + w + " VALUES (1)"), IsOk());
        // Run outside a transaction, this commits at once and makes row 1 newer than the snapshot.
        ASSERT_THAT(side[1].Exec("UPDATE " + t + " SET n = 2 WHERE id = 1"), IsOk());
        auto r = tx[0]->Exec("UPDATE " + t + " SET n = 1 WHERE id = 1");
        ASSERT_FALSE(r.ok());
        lost = r.err();
      }
      const DbError* dbe = AsDbError(lost);
      ASSERT_NE(dbe, nullptr) << lost->Error();
      EXPECT_EQ(dbe->native(), c.native) << lost->Error();

      Tx& v = *tx[victim];
      // The ids 100 and 101 are used nowhere else, so if this insert ran in a new transaction and
      // were stored, the comparison of the table below would show it.
      auto later = v.Exec("INSERT INTO " + w + " VALUES (?)", 100 + victim);
      ASSERT_FALSE(later.ok());
      EXPECT_THAT(later.err()->Error(), ::testing::HasSubstr("rolled the transaction back"));
      // A commit has to report the loss, since the caller would otherwise believe the data stored.
      // A rollback succeeds, as the caller gets what was asked for.
      if (commit) {
        wyrerr::Err err = v.Commit();
        ASSERT_NE(err, nullptr);
        EXPECT_THAT(err->Error(), ::testing::HasSubstr("nothing of it is stored"));
      } else {
        EXPECT_THAT(v.Rollback(), IsOk());
      }
      // With side 1 as the victim, side 0 has written 1 and set both rows: want_w is {1} and
      // want_n {1, 1}. With side 0 as the victim it is {2} and {2, 2}. After a lost snapshot
      // want_w stays empty.
      std::vector<std::int64_t> want_w, want_n;
      if (tx[1 - victim]) {
        const int survivor = 1 - victim;
        EXPECT_THAT(tx[survivor]->Commit(), IsOk());
        want_w = {survivor + 1};
        want_n = {survivor + 1, survivor + 1};
      } else {
        want_n = {2, 0};  // the other side's change only
      }
      EXPECT_EQ(ids("SELECT id FROM " + w + " ORDER BY id"), want_w);
      EXPECT_EQ(ids("SELECT n FROM " + t + " ORDER BY id"), want_n);

      // With one connection allowed, this can begin only if the lost transaction has given its
      // connection back.
      auto next = side[victim].Begin();
      ASSERT_THAT(next, IsOk());
      std::int64_t id = 0;
      ASSERT_THAT(next->QueryRow("SELECT CONNECTION_ID()").Scan(&id), IsOk());
      EXPECT_EQ(id, conn_id[victim]);
      ASSERT_THAT(next->Exec("INSERT INTO " + w + " VALUES (200)"), IsOk());
      ASSERT_THAT(next->Commit(), IsOk());
      EXPECT_THAT(ids("SELECT id FROM " + w + " WHERE id = 200"), ::testing::ElementsAre(200));
    }
  }
  ASSERT_THAT(db_.Exec("DROP TABLE " + w), IsOk());
}

// A password made to break the string: with the values quoted it is only a
// password, and no keyword it carries takes effect.
TEST_P(SqlTest, HostilePasswordIsJustAPassword) {
  // Unquoted, the semicolons would end the value and DATABASE=mysql would name another schema; the
  // braces test the quoting itself.
  const std::string pass = "p;DATABASE=mysql;x}=y{;";
  // One account per transport: the two runs may go at the same time.
  const std::string name = GetParam() ? "sqlc_hostile_tls" : "sqlc_hostile_plain";
  const std::string account = "'" + name + "'@'%'";
  DB admin = MustOpen(ConnStr(false));
  // Nothing drops the account at the end of the test, so one from an earlier run is removed first.
  ASSERT_TRUE(admin.Exec("DROP USER IF EXISTS " + account).ok());
  // No quote or backslash in it, so it can stand as a literal here.
  auto r = admin.Exec("CREATE USER " + account + " IDENTIFIED BY '" + pass + "'");
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  ASSERT_TRUE(admin.Exec(std::string("GRANT ALL ON ") + kDatabase + ".* TO " + account).ok());
  if (GetParam()) {
    // REQUIRE X509 lets the account in only over TLS with a valid client certificate, so the login
    // below also shows that the client presents one.
    ASSERT_TRUE(admin.Exec("ALTER USER " + account + " REQUIRE X509").ok());
  }

  ConnString cs = Base(GetParam(), name, pass);
  cs.Set("DATABASE", kDatabase);
  DB db = MustOpen(*cs.Build());
  std::string user, schema;
  ASSERT_THAT(db.QueryRow("SELECT CURRENT_USER(), DATABASE()").Scan(&user, &schema), IsOk());
  // CURRENT_USER() gives the account the server matched, with its host pattern, so the part after
  // the @ is % and not the client's host.
  EXPECT_EQ(user, name + "@%");
  EXPECT_EQ(schema, kDatabase);

  // "p" is what would remain of the password if it were cut at its first semicolon. The server
  // must refuse it, which shows that the login above sent more than that.
  ConnString wrong = Base(GetParam(), name, "p");
  DB bad = MustOpen(*wrong.Build());
  // Opening with a wrong password still succeeds; the refusal, 1045 for access denied, comes with
  // the first use.
  wyrerr::Err e = bad.Ping();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AsDbError(e)->native(), 1045) << e->Error();
  EXPECT_EQ(e->Error().find(pass), std::string::npos);
}

}  // namespace
}  // namespace sqlclient
