#pragma once
// The file-status monitor ("move on modify"). Files tiered to the cloud
// have a watch row in file_status_monitor; once a row's watch time has
// passed, the monitor asks the file's agent whether the file changed on
// the file server. A changed file loses its metadata at the metadata
// service and its chunks at the data service, then its row; an unchanged
// file loses only its row. Version 2 of the question is answered later on
// the REST route update_ttl_info, whose handler calls UpdateTTLInfotoDB.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/files.h"
#include "shared/jsoncodec/value.h"
#include "shared/task/task.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy {

// A pass comes this long after the previous one ended (the first this long
// after the start), on the engine's clock.
inline constexpr wyrtime::Duration kFileMonitorPeriod = std::chrono::seconds(1800);
// The pool "MoveOnModify" that runs the checks of one page.
inline constexpr int kFileMonitorWorkers = 20;

// An error slot that the agent always sends as null: any other value makes
// the whole answer undecodable. Written as null; printed as "<nil>".
struct NullOnlyError {
  std::string String() const { return "<nil>"; }
  bool operator==(const NullOnlyError&) const = default;
};
void WyrJsonWrite(std::string& out, const NullOnlyError& v);
wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, NullOnlyError& v);

// The agent's later answer to a version 2 question. Only FileId, FileInUse
// and Modified are acted on.
struct FileStatusResponseV2T {
  std::string FileId;
  std::vector<std::string> FilePath;
  std::string VolumeName;
  std::string Name;
  NullOnlyError Err;
  bool FileInUse = false;
  bool Modified = false;
  WYR_RECORD(FileStatusResponseV2T, WYR_KEY(FileId, "fileid"), WYR_KEY(FilePath, "path"),
             WYR_KEY(VolumeName, "volname"), WYR_KEY(Name, "name"), WYR_KEY(Err, "error"),
             WYR_KEY(FileInUse, "fileinuse"), WYR_KEY(Modified, "modified"));
};

// Applies an agent's verdict on a file: when modified, its metadata and
// then its chunks are removed at the peers; then its watch row goes. Acts
// only on a file whose watch row has expired: for any other (a late or
// repeated answer, a file nobody asked about) it logs a warning and does
// nothing. Any failure leaves the row, so a later pass asks again.
wyrerr::Err UpdateTTLInfotoDB(const Engine& e, std::string_view fileID, bool modified);

// A counter with a wait for zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait() const;
  int Count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;  // guarded by mu_
};

// The check of one due file, run by a worker of "MoveOnModify": version 2
// of the question, and version 1 when the agent answers version 2 with
// 404. `done` is lowered on every way out, a throw included.
class FileStatusMonitorTaskT final : public task::Task {
 public:
  FileStatusMonitorTaskT(const Engine& e, qalmsg::FileT file, WaitGroup& done)
      : file(std::move(file)), done(done), engine_(e) {}
  // Ignores `args`.
  void Execute(task::Args args) override;

  const qalmsg::FileT file;
  WaitGroup& done;

 private:
  const Engine& engine_;
};
std::shared_ptr<FileStatusMonitorTaskT> NewFileStatusMonitorTask(const Engine& e,
                                                                 qalmsg::FileT file,
                                                                 WaitGroup& done);

// Starts the monitor task, which starts its pool and then waits for its
// first pass. Does nothing while the task runs.
void FileMonitorStart(Engine& e);
// Returns once the pass in progress, the pool's workers and the task have
// ended; at once when the task is not running.
void FileMonitorStop(Engine& e);

// Passes finished by the task (skipped ones included), and a wait for the
// n-th (false on time-out): for tests and for watching the task.
std::uint64_t FileMonitorPasses(Engine& e);
bool WaitForFileMonitorPasses(Engine& e, std::uint64_t n, std::chrono::milliseconds timeout);

}  // namespace policy
