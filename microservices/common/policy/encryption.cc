/*
 * Turns an accepted policy request into the next policy version with its own pool of keys.
 * SetEncryptPolicy compares the request with the stored policy, and generateKeyPool writes the
 * keys and then the policy in one transaction. Only after the commit are the notice sent and the
 * backup refresh started on a detached thread. A counter under a mutex tracks those threads, so
 * that WaitBackupTasks can tell when the last one has finished with the database handle.
 */
#include "microservices/common/policy/encryption.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/policy/internal/encryption.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "shared/qlog/qlog.h"

namespace policy {
namespace {

const qlog::LogFields kLog{qlog::kModPolicy, qlog::kOpCrypt, nullptr};

// Empty unless a test sets it, in which case DrawKey uses it instead of the real generator. No
// lock guards it, so set it only while no pool is being generated.
std::function<std::string(std::uint16_t)>& KeySource() {
  static std::function<std::string(std::uint16_t)> source;
  return source;
}

std::string DrawKey(std::uint16_t bits) {
  const auto& source = KeySource();
  return source ? source(bits) : wyrcrypt::GenerateEncryptKey(bits);
}

// The backup refreshes still running. Never destroyed: a task may still end
// while the process exits.
struct BackupTasks {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};
BackupTasks& Tasks() {
  static BackupTasks* tasks = new BackupTasks;
  return *tasks;
}

void BackupTaskEnded() {
  BackupTasks& t = Tasks();
  std::lock_guard lock(t.mu);
  // The waiters' condition can hold only at zero, so no other decrement needs to wake them.
  if (--t.running == 0) t.idle.notify_all();
}

void StartBackupTask(const wyrsql::SqlDB& db) {
  {
    std::lock_guard lock(Tasks().mu);
    // Counted before the thread exists: a WaitBackupTasks called right after SetEncryptPolicy must
    // not find zero while the task has yet to begin.
    ++Tasks().running;
  }
  try {
    std::thread([&db] {
      // An exception leaving the thread's function would end the process through std::terminate.
      try {
        internal::updateBkEncryptPool(db);
      } catch (const std::exception& ex) {
        kLog.Errorf("Backup of the encryption tables ended: %s", ex.what());
      }
      // Comes after the last use of db, which is held by reference and may be closed once the
      // count reaches zero.
      BackupTaskEnded();
    }).detach();
  } catch (const std::system_error& ex) {
    kLog.Errorf("Backup of the encryption tables not started: %s", ex.what());
    // No thread will take the count back, and WaitBackupTasks would otherwise wait forever.
    BackupTaskEnded();
  }
}

}  // namespace

// Packs 2 into the top byte, the version into bits 40 to 55 and the index into bits 24 to 39,
// leaving the low 24 bits zero. Version 1, index 1 gives 0x0200010001000000. The fields cannot
// overlap, so different pairs give different ids, and the top bit stays clear, so the cast to a
// signed 64-bit value keeps the id positive.
std::uint64_t internal::EncryptKeyID(std::uint16_t version, std::uint16_t index) {
  return std::uint64_t{2} << 56 | std::uint64_t{version} << 40 | std::uint64_t{index} << 24;
}

void internal::SetKeySourceForTest(std::function<std::string(std::uint16_t)> source) {
  KeySource() = std::move(source);
}

wyrerr::Err internal::generateKeyPool(const Engine& e, std::uint8_t encMgmtType,
                                      std::uint16_t version, std::uint16_t keySize,
                                      std::uint16_t poolSize) {
  const wyrsql::SqlDB& db = e.db();
  auto tx = db.Begin();
  if (!tx.ok()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpCrypt, tx.err()}.Errorf(
        "Creating a transaction failed");
    return tx.err();
  }
  // Every way out before the commit rolls the transaction back (~Tx), an
  // exception of the key source included.
  sqlclient::Bytes key;
  for (std::uint32_t i = 0; i < poolSize; ++i) {
    const std::string drawn = DrawKey(keySize);
    const std::uint64_t id = EncryptKeyID(version, static_cast<std::uint16_t>(i));
    std::array<std::uint8_t, 8> idBytes;
    // Shifting gives the least significant byte first on any host; the array serves only the log
    // line.
    for (int b = 0; b < 8; ++b) idBytes[b] = static_cast<std::uint8_t>(id >> (8 * b));
    kLog.Debugf("encID:%v", idBytes);
    wyrerr::Err err;
    // An empty draw becomes an error, so that it ends the transaction just as a failed insert
    // does.
    if (drawn.empty()) {
      err = wyrerr::Plain("no random key could be drawn");
    } else {
      key.assign(drawn.begin(), drawn.end());
      err = wyrsql::AddtoEncryptPoolwithTx(db, static_cast<std::int64_t>(id), key, *tx);
    }
    if (err) {
      auto failed = wyrerr::New(wyrerr::ErrDBUpdateFailed,
                                "Failed adding entry to encrypt pool table", std::move(err));
      qlog::LogFields{qlog::kModPolicy, qlog::kOpCrypt, failed}.Errorf(
          "Failed adding entry to encrypt pool table");
      return failed;
    }
  }
  if (wyrerr::Err err =
          wyrsql::UpdateEncryptPolicyTr(db, encMgmtType, version, keySize, poolSize, *tx)) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpCrypt, err}.Errorf(
        "Failed to update policy and corresponding key pool, version:%d, poolsize :%d, "
        "keysize:%d\n",
        version, poolSize, keySize);
    return err;
  }
  if (wyrerr::Err err = tx->Commit()) return err;
  kLog.Infof("Successfully created the key pool, version:%d, poolsize :%d, keysize:%d\n", version,
             poolSize, keySize);
  return nullptr;
}

void internal::updateBkEncryptPool(const wyrsql::SqlDB& db) {
  wyrsql::UpdateBackupTables(db, "encrypt_policy");
  wyrsql::UpdateBackupTables(db, "encrypt_pool");
}

wyrerr::Err SetEncryptPolicy(const Engine& e, const wyrsql::CryptPolicy& policy) {
  if ((policy.EncKeySize != 256 && policy.EncKeySize != 128) || policy.EncMgmtType != 2 ||
      policy.Poolsize < 127) {
    auto err = wyrerr::New(wyrerr::ErrInvalidInput, "Invalid Policy");
    qlog::LogFields{qlog::kModPolicy, qlog::kOpCrypt, err}.Errorf("Invalid Policy");
    return err;
  }
  auto stored = GetEncryptPolicy(e);
  if (!stored.ok()) return stored.err();
  // With nothing stored a default policy stands in, and the first pool becomes version 1.
  const wyrsql::CryptPolicy current = stored->value_or(wyrsql::CryptPolicy{});
  // EncMgmtType needs no comparison, since only 2 gets past the check above.
  if (policy.EncKeySize == current.EncKeySize && policy.Poolsize == current.Poolsize &&
      policy.Version == current.Version) {
    kLog.Infof("Crypt Pool not created, same version no");
    return nullptr;
  }
  const auto next = static_cast<std::uint16_t>(current.Version + 1);
  if (wyrerr::Err err = internal::generateKeyPool(e, 2, next, policy.EncKeySize, policy.Poolsize)) {
    return err;
  }
  // The new pool stands whether or not the data service hears of it now;
  // the notice logs its own failure.
  (void)pol2data::UpdateEncryptionPolToDS();
  // Started after the commit, so that the refresh finds the new rows.
  StartBackupTask(e.db());
  return nullptr;
}

wyrerr::Result<std::optional<wyrsql::CryptPolicy>> GetEncryptPolicy(const Engine& e) {
  return wyrsql::GetEncryptPolicy(e.db());
}

wyrerr::Result<bool> isEncPolicyConfigured(const Engine& e) {
  auto p = GetEncryptPolicy(e);
  if (!p.ok()) return p.err();
  return p->has_value();
}

void WaitBackupTasks() {
  BackupTasks& t = Tasks();
  std::unique_lock lock(t.mu);
  // Waits for the count to reach zero, so a refresh started meanwhile prolongs the wait.
  t.idle.wait(lock, [&t] { return t.running == 0; });
}

}  // namespace policy
