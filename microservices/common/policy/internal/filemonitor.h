#pragma once
// The file-status monitor's parts below its interface (filemonitor.h).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/filemonitor.h"
#include "microservices/common/qalmsg/files.h"
#include "shared/pool/pool.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy::internal {

struct FileMonitorState {
  std::jthread task;
  WaitGroup fileMonitorWait;  // 1 while the task runs
  WaitGroup fileCheckWait;    // the checks of the current page not yet ended
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t passes = 0;  // guarded by mu
  // Tests: runs first in every check, on the worker (it may throw).
  std::function<void(const qalmsg::FileT&)> beforeCheck;
};

// The monitor task: its pool, then a pass kFileMonitorPeriod after the
// previous one ended until `stop`.
void checkForFilesToMonitor(Engine& e, std::stop_token stop);

// One pass through the due rows, page by page, each page's checks on
// `pool`, waited for before the next page is read.
void FileStatusPass(const Engine& e, FileMonitorState& s, pool::WorkerPool& pool);

struct CheckV2Result {
  int status = 0;  // the agent's status when it answered anything but 200
  wyrerr::Err err;
};
CheckV2Result performFileStatusCheckV2(const Engine& e, std::string_view fileID,
                                       const wyrtime::Time& ttl);
wyrerr::Err performFileStatusCheck(const Engine& e, std::string_view fileID,
                                   const wyrtime::Time& ttl);

// The clean-up of one file after its verdict, without the expiry check:
// metadata, chunks (when modified), then the watch row.
wyrerr::Err ApplyFileStatus(const Engine& e, std::string_view fileID, bool modified);

}  // namespace policy::internal
