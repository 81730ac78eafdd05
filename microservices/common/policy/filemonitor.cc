/*
 * Walks the expired watch rows page by page on a timer and lets a worker pool question the agent
 * about each file. A check first gathers what the journals know of the file, then asks version 2;
 * a version 1 answer is applied on the spot, while a version 2 answer arrives later through
 * UpdateTTLInfotoDB. Both end in ApplyFileStatus, the one place that removes data and the watch
 * row. Two counters in the shared monitor state tie the threads together: one holds a pass until
 * its page is checked, the other holds the stop until the task has wound down.
 */
#include "microservices/common/policy/filemonitor.h"

#include <optional>
#include <utility>

#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/internal/filemonitor.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/filestatus.h"
#include "shared/qlog/qlog.h"
#include "shared/sqlclient/sqlclient.h"

namespace policy {
namespace {

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, qlog::kOpExecute, std::move(err)};
}

// The file's place, metadata, chunks and tier: what both versions of the
// question send. Each failure is logged with its own line.
struct Question {
  wyrsql::FileInfo place;
  qalmsg::MetadataInfo info;
  std::optional<std::vector<qalmsg::ChunkInfo>> chunks;
  std::string volume;
};

// The steps depend on each other: the file id selects the metadata row, and the Source read from
// that row selects the tier whose primary volume is sent. On an error q is only partly filled and
// must not be used.
wyrerr::Err ReadQuestion(const Engine& e, std::string_view fileID, const wyrsql::FileInfo& place,
                         Question& q) {
  q.place = place;
  q.info.FileID = std::string(fileID);
  if (wyrerr::Err err = wyrsql::RetrievefromMetadataJournal(e.db(), q.info)) {
    Log(err).Errorf("Error obtaining metadata details for file. %s %v", fileID, err);
    return err;
  }
  auto chunks = wyrsql::GetChunkInfoForFile(e.db(), fileID);
  if (!chunks.ok()) {
    Log(chunks.err()).Errorf("Error obtaining chunk details for file. %s %v", fileID, chunks.err());
    return chunks.err();
  }
  // Built by appending: a file without chunks sends null.
  if (!chunks->empty()) q.chunks = std::move(*chunks);
  auto tier = wyrsql::FindByIDInTiersJournal(e.db(), q.info.Source);
  if (!tier.ok()) {
    Log(tier.err()).Errorf("Error obtaining volume name  for file. %s %v", fileID, tier.err());
    return tier.err();
  }
  q.volume = std::move(tier->PrimaryVolume);
  return nullptr;
}

// Kept apart from ReadQuestion so that a caller can look at the reason for a failure before
// anything else is read.
wyrerr::Result<wyrsql::FileInfo> ReadPlace(const Engine& e, std::string_view fileID) {
  auto place = wyrsql::GetFileInfo(e.db(), fileID);
  if (!place.ok()) {
    Log(place.err())
        .Errorf("Error obtaining file path details for file. %s %v", fileID, place.err());
  }
  return place;
}

// The metadata journal has no row for the file or one of its folders.
bool IsMissingEntry(const wyrerr::Err& err) {
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  // Both conditions must hold: the database access code, and a no-rows cause among the wrapped
  // errors. A lost connection carries the same code without that cause and so does not count as a
  // missing file.
  if (e == nullptr || !(e->Code() == wyrerr::ErrDBAccessFailed)) return false;
  for (const wyrerr::Err& cause : e->OrigErrs()) {
    if (sqlclient::IsNoRows(cause)) return true;
  }
  return false;
}

// Lowers the page's counter however the check ends.
struct Lower {
  WaitGroup& wg;
  ~Lower() { wg.Done(); }
};

std::string_view KindWord(const jsoncodec::Value& v) {
  switch (v.kind()) {
    case jsoncodec::Value::Kind::kBool:
      return "bool";
    case jsoncodec::Value::Kind::kNumber:
      return "number";
    case jsoncodec::Value::Kind::kString:
      return "string";
    case jsoncodec::Value::Kind::kArray:
      return "array";
    default:
      // Null would land here too, but the caller has returned before asking for its word.
      return "object";
  }
}

}  // namespace

void WyrJsonWrite(std::string& out, const NullOnlyError&) { out += "null"; }

wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, NullOnlyError&) {
  // Null and nothing else is accepted; a text in the slot gives "cannot unmarshal string into
  // field ...".
  if (in.is_null()) return nullptr;
  return wyrerr::Plain("cannot unmarshal " + std::string(KindWord(in)) +
                       " into field FileStatusResponseV2T.error of type error");
}

namespace internal {

wyrerr::Err ApplyFileStatus(const Engine& e, std::string_view fileID, bool modified) {
  if (modified) {
    // Without the chunk list the chunks could not be removed, and a row
    // removed now would never bring the file up again: keep the row.
    auto chunks = wyrsql::RetrievefromFileJournal(e.db(), fileID);
    if (!chunks.ok()) {
      Log(chunks.err())
          .Errorf("Failed to read chunks from file journal. %s %v", fileID, chunks.err());
      return chunks.err();
    }
    // The chunk list is already in memory here, so the chunk removal below does not depend on what
    // this call leaves behind.
    if (wyrerr::Err err = pol2metadata::DeleteMetaDataForModifiedFiles(fileID)) {
      Log(err).Errorf("Failed to delete file info from meta data. %s %v", fileID, err);
      return err;
    }
    if (wyrerr::Err err = pol2data::DeleteChunks(fileID, *chunks)) {
      Log(err).Errorf("Failed to delete chunks from data. %s %v", fileID, err);
      return err;
    }
    Log().Infof("Removed all file data from db for file %s", fileID);
  }
  // Reached directly for an unchanged file, and for a changed one only after both removals
  // succeeded. Taking the row away earlier would end the retries while data was still left at a
  // peer.
  if (wyrerr::Err err = wyrsql::UnWatchFileForModify(e.db(), fileID)) {
    Log(err).Errorf("Could not remove file from database move on modify. %s %v", fileID, err);
    return err;
  }
  Log().Debugf("Removed file from database in move on modify. %s ", fileID);
  return nullptr;
}

CheckV2Result performFileStatusCheckV2(const Engine& e, std::string_view fileID,
                                       const wyrtime::Time&) {
  Log().Debugf("File status check file. %s ", fileID);
  auto place = ReadPlace(e, fileID);
  // Status 0 marks a failure before the agent was asked, so the caller cannot mistake it for the
  // agent's 404.
  if (!place.ok()) return {0, place.err()};
  Question q;
  if (wyrerr::Err err = ReadQuestion(e, fileID, *place, q)) return {0, err};
  qor2agent::FileStatusV2Result asked = qor2agent::GetFileStatusV2(
      fileID, q.volume, q.place.FileName, q.place.Path, q.info, q.chunks, e.db());
  if (asked.err) {
    Log(asked.err).Errorf("Failed to get the status from the agent. %s %v", fileID, asked.err);
    return {asked.status, asked.err};
  }
  // Success means only that the question was accepted. The watch row is left alone, since the
  // verdict is still to come.
  return {0, nullptr};
}

wyrerr::Err performFileStatusCheck(const Engine& e, std::string_view fileID, const wyrtime::Time&) {
  Log().Debugf("File status check file. %s ", fileID);
  auto place = ReadPlace(e, fileID);
  if (!place.ok()) {
    // A file gone from the metadata journal has nothing left to change.
    if (IsMissingEntry(place.err())) return ApplyFileStatus(e, fileID, false);
    return place.err();
  }
  Question q;
  if (wyrerr::Err err = ReadQuestion(e, fileID, *place, q)) return err;
  // Version 1 carries the verdict in its reply, so this call blocks until the agent has decided
  // and the result can be applied below.
  auto modified = qor2agent::GetFileStatus(fileID, q.volume, q.place.FileName, q.place.Path, q.info,
                                           q.chunks, e.db());
  if (!modified.ok()) {
    Log(modified.err())
        .Errorf("Failed to get the status from the agent. %s %v", fileID, modified.err());
    return modified.err();
  }
  Log().Infof("File modified status on primary %s is %v", fileID, *modified);
  return ApplyFileStatus(e, fileID, *modified);
}

// Runs on the monitor task's thread and returns when every accepted check has finished. With pages
// of 50, 120 due rows take four reads: 50, 50, 20 and an empty one that ends the pass.
void FileStatusPass(const Engine& e, FileMonitorState& s, pool::WorkerPool& pool) {
  Log().Debugf("Performing File status check. with inProgress %t", false);
  // A failed look-up counts as no run in progress.
  auto integrity = wyrsql::CheckRunningHistoryStatusForIntegrity(e.db());
  if (integrity.ok() && *integrity) {
    qlog::LogFields{qlog::kModMgRest, qlog::kOpRead, nullptr}.Infof(
        "qorintegrity tool is running, will try move on modify on next run");
    return;
  }
  // Each page goes on from the last row of the one before.
  std::optional<qalmsg::FileT> last;
  // Rows asked about with version 2 stay due, so reading from the start each time would return the
  // same page again and the loop would not end.
  for (;;) {
    auto page = wyrsql::GetAllFilesForStatusCheck(e.db(), last ? &*last : nullptr);
    if (!page.ok()) {
      qlog::LogFields{qlog::kModPolicy, qlog::kOpMonitor, page.err()}.Errorf(
          "Failed to files for status check. %v", page.err());
      // The position is local to the pass, so after a failed read the next pass begins again at
      // the first due row.
      return;
    }
    if (page->empty()) return;
    // Copied before the loop below, which moves the files out of the page; taken afterwards, the
    // position would be a moved-from value.
    last = page->back();
    for (qalmsg::FileT& file : *page) {
      // Raised before the task is handed over, because a worker may finish it before AddTask
      // returns and the counter would then drop below its true value.
      s.fileCheckWait.Add(1);
      if (wyrerr::Err err =
              pool.AddTask(NewFileStatusMonitorTask(e, std::move(file), s.fileCheckWait))) {
        // Refused, so never run: nobody else would lower the counter.
        s.fileCheckWait.Done();
      }
    }
    // Keeps at most one page in flight, and keeps the counter the tasks refer to in use only while
    // this pass waits on it.
    s.fileCheckWait.Wait();
  }
}

void checkForFilesToMonitor(Engine& e, std::stop_token stop) {
  FileMonitorState& s = e.fileMonitor();
  std::shared_ptr<pool::WorkerPool> workers = pool::NewWorkerPool(kFileMonitorWorkers);
  workers->Do("MoveOnModify");
  // SleepFor returns false once a stop is requested, which ends the loop without another pass.
  while (e.clock().SleepFor(kFileMonitorPeriod, stop)) {
    FileStatusPass(e, s, *workers);
    {
      // Counted under the mutex so that a waiter cannot miss the change between testing the count
      // and going to sleep.
      std::lock_guard g(s.mu);
      ++s.passes;
    }
    s.cv.notify_all();
  }
  qlog::LogFields{qlog::kModPolicy, qlog::kOpStop, nullptr}.Debugf(
      "monitorFileStatusAtAgent: Policy Service shutdown initiated.");
  // The workers are stopped before the counter is lowered, so whoever waits on fileMonitorWait
  // finds the pool already stopped.
  workers->Stop();
  s.fileMonitorWait.Done();
}

}  // namespace internal

void WaitGroup::Add(int n) {
  std::lock_guard g(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  bool zero;
  {
    std::lock_guard g(mu_);
    // Only the call that reaches zero wakes the waiters: from 2, the first Done leaves 1 and wakes
    // nobody, the second wakes them all.
    zero = --n_ == 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock g(mu_);
  // Returns at once when nothing was added.
  cv_.wait(g, [this] { return n_ <= 0; });
}

int WaitGroup::Count() const {
  std::lock_guard g(mu_);
  return n_;
}

void FileStatusMonitorTaskT::Execute(task::Args) {
  // Must stay the first statement: a throw from the hook or a look-up before it would leave the
  // counter raised and the pass waiting forever.
  Lower lower{done};
  const Engine& e = engine_;
  if (const auto& hook = e.fileMonitor().beforeCheck) hook(file);
  const wyrtime::Time now = e.clock().Now();
  Log().Debugf("Performing File status for file. %v %v %s", file, now, now.Sub(file.Ttl));
  internal::CheckV2Result v2 = internal::performFileStatusCheckV2(e, file.FileId, file.Ttl);
  if (!v2.err) return;
  Log(v2.err).Errorf("Failed to perform file status check for file. %s %v", file.FileId, v2.err);
  // Only an agent that does not know version 2 is asked again with version 1. After another
  // failure, such as a 500 or an unreadable journal, the row stays for a later pass.
  if (v2.status != 404) return;
  if (wyrerr::Err err = internal::performFileStatusCheck(e, file.FileId, file.Ttl)) {
    Log(err).Errorf("Failed to perform file status check for file. %s %v", file.FileId, err);
  }
}

// The task keeps references to the engine and the counter, so both must outlive it.
std::shared_ptr<FileStatusMonitorTaskT> NewFileStatusMonitorTask(const Engine& e,
                                                                 qalmsg::FileT file,
                                                                 WaitGroup& done) {
  return std::make_shared<FileStatusMonitorTaskT>(e, std::move(file), done);
}

void FileMonitorStart(Engine& e) {
  internal::FileMonitorState& s = e.fileMonitor();
  // The thread handle doubles as the running flag and no lock guards it, so start and stop must
  // not be called at the same time.
  if (s.task.joinable()) return;
  // Raised before the thread exists; a stop that follows at once would otherwise find zero and not
  // wait.
  s.fileMonitorWait.Add(1);
  s.task = std::jthread([&e](std::stop_token stop) {
    e.NoteTask(EngineTask::kFileMonitor, true);
    internal::checkForFilesToMonitor(e, std::move(stop));
    e.NoteTask(EngineTask::kFileMonitor, false);
  });
}

void FileMonitorStop(Engine& e) {
  internal::FileMonitorState& s = e.fileMonitor();
  if (!s.task.joinable()) return;
  // The task sees the stop between passes only: a pass in progress ends first.
  s.task.request_stop();
  s.fileMonitorWait.Wait();
  s.fileCheckWait.Wait();
  // After the join the handle is no longer joinable, so a second stop returns at once and the
  // monitor can be started again.
  s.task.join();
  s.task = std::jthread();
}

std::uint64_t FileMonitorPasses(Engine& e) {
  internal::FileMonitorState& s = e.fileMonitor();
  std::lock_guard g(s.mu);
  return s.passes;
}

bool WaitForFileMonitorPasses(Engine& e, std::uint64_t n, std::chrono::milliseconds timeout) {
  internal::FileMonitorState& s = e.fileMonitor();
  std::unique_lock g(s.mu);
  // The time-out runs in real time even when the engine has a fake clock. Returns true at once if
  // n passes are already done.
  return s.cv.wait_for(g, timeout, [&] { return s.passes >= n; });
}

wyrerr::Err UpdateTTLInfotoDB(const Engine& e, std::string_view fileID, bool modified) {
  // Only a question the monitor may have asked is answered: the row must be
  // there and expired, else an answer could remove a file nobody asked
  // about, or a watch that has not run out.
  auto due = wyrsql::IsFileDueForStatusCheck(e.db(), fileID);
  if (!due.ok()) {
    Log(due.err()).Errorf("Failed to read the watch row of file. %s %v", fileID, due.err());
    return due.err();
  }
  if (!*due) {
    Log().Warnf("No expired watch row for file, answer ignored. %s ", fileID);
    // Reported as success: when an answer is repeated, the first one has removed the row and the
    // second ends here.
    return nullptr;
  }
  return internal::ApplyFileStatus(e, fileID, modified);
}

}  // namespace policy
