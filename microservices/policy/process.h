#pragma once
// The process's start-up sequence and its stop sequence. Every step calls
// an operation of another package through Hooks, so that each package
// plugs in its own start and stop operation.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "shared/wyrerr/wyrerr.h"

namespace policymain {

struct Hooks {
  std::function<void()> pprof_start;  // starts the profiling listener task
  std::function<void()> pprof_shutdown;
  // ReadPublicFromKeyFiles, then InitPublicKey with the key.
  std::function<wyrerr::Err()> read_public_key;
  std::function<wyrerr::Err()> init_qor_keys;
  std::function<wyrerr::Err()> db_init;  // Instance().Init()
  // Makes a db_init in progress give up soon (it may wait on another
  // session's locks); called by the stop sequence before it waits for it.
  std::function<void()> db_cancel;
  std::function<void()> db_fini;
  std::function<void()> throttle_init;
  std::function<void()> throttle_fini;
  std::function<void()> new_qal;
  std::function<void()> qal_stop;
  std::function<wyrerr::Err()> engine_init;
  std::function<void()> engine_fini;
  // NewHTTPRest and Do: returns how serving ended (httpcore's server-closed
  // error after rest_shutdown, also when that came first).
  std::function<wyrerr::Err()> rest_do;
  std::function<void()> rest_shutdown;
  std::function<void()> producer_close;  // the data-service notice producer
};

class Process {
 public:
  explicit Process(Hooks hooks);

  // The start-up sequence, then serving; returns the exit status. A failed
  // step ends the process through the fatal log line (status 1); at level
  // panic, where that line is dropped, Run returns 255 itself.
  int Run();

  // The stop sequence; runs once, later calls wait for it to finish. Parts
  // not yet started are skipped, and start-up takes no further step.
  void Shutdown();

 private:
  enum Part { kPprof, kDb, kThrottle, kQal, kEngine, kPartCount };

  // Runs one start step unless the stop sequence has begun.
  bool Step(const std::function<void()>& step);
  void StopPart(Part part, const std::function<void()>& stop);
  bool Stopping();
  int AwaitStop();

  Hooks h_;
  std::mutex step_mu_;  // held for a start step; the stop sequence waits on it
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stop_started_ = false;
  bool stop_done_ = false;
  bool started_[kPartCount] = {};
  bool stopped_[kPartCount] = {};
};

}  // namespace policymain
