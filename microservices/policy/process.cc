#include "microservices/policy/process.h"

#include "microservices/policy/pprof.h"
#include "shared/httpcore/httpcore.h"
#include "shared/qlog/qlog.h"

namespace policymain {
namespace {

const qlog::LogFields kInit{qlog::kModPolicy, qlog::kOpInit, nullptr};
constexpr const char* kPartNames[] = {"profiling listener", "database", "rate-limit reports",
                                      "worker pool", "policy engine"};

void Call(const std::function<void()>& f) {
  if (f) f();
}

wyrerr::Err Call(const std::function<wyrerr::Err()>& f) { return f ? f() : nullptr; }

// The status of a start-up ended by a fatal call that came back: 255 where
// the logger dropped its line (level panic), 1 after a written one (a
// test's exit hook returns).
int FatalStatus(bool written) { return written ? qlog::kFatalStatus : qlog::kDroppedFatalStatus; }

}  // namespace

Process::Process(Hooks hooks) : h_(std::move(hooks)) {}

bool Process::Step(const std::function<void()>& step) {
  std::lock_guard<std::mutex> lock(step_mu_);
  {
    std::lock_guard<std::mutex> state(mu_);
    if (stopping_) return false;
  }
  step();
  return true;
}

void Process::StopPart(Part part, const std::function<void()>& stop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_[part] || stopped_[part]) return;
    stopped_[part] = true;
  }
  Call(stop);
  ProcessEvents().Add(std::string("stopped ") + kPartNames[part]);
}

bool Process::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

int Process::AwaitStop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stop_done_; });
  return 0;
}

int Process::Run() {
  auto mark = [this](Part p) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_[p] = true;
    }
    ProcessEvents().Add(std::string("started ") + kPartNames[p]);
  };
  int status = -1;  // set by a step that ends start-up
  auto failed = [&status] { return status >= 0; };

  if (!Step([&] {
        kInit.Debug("Corvanthia Policy Service in action...");
        Call(h_.pprof_start);
        mark(kPprof);
      })) {
    return AwaitStop();
  }
  // Each failure below ends the process in its fatal line; at level panic
  // the line is dropped and the call returns, and the step still fails:
  // start-up returns 255.
  if (!Step([&] {
        if (wyrerr::Err err = Call(h_.read_public_key)) {
          status = FatalStatus(qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Fatalf(
              "Failed to initialize the verify keys"));
        }
      })) {
    return AwaitStop();
  }
  if (failed()) return status;
  if (!Step([&] {
        if (wyrerr::Err err = Call(h_.init_qor_keys)) {
          status = FatalStatus(qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Fatalf(
              "Failed to initialize the QOR key"));
        }
      })) {
    return AwaitStop();
  }
  if (failed()) return status;
  if (!Step([&] {
        if (wyrerr::Err err = Call(h_.db_init)) {
          // Given up for the stop sequence, which ends the process.
          if (Stopping()) return;
          status = FatalStatus(qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Fatalf(
              "Error initializing DB, exiting, err: %s", err));
          return;
        }
        mark(kDb);
      })) {
    return AwaitStop();
  }
  if (failed()) return status;

  // From here on the report task is stopped whenever Run returns.
  struct StopThrottle {
    Process* p;
    ~StopThrottle() { p->StopPart(kThrottle, p->h_.throttle_fini); }
  } stop_throttle{this};

  if (!Step([&] {
        Call(h_.throttle_init);
        mark(kThrottle);
        Call(h_.new_qal);
        mark(kQal);
      })) {
    return AwaitStop();
  }
  if (!Step([&] {
        if (wyrerr::Err err = Call(h_.engine_init)) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            stopped_[kDb] = true;
          }
          Call(h_.db_fini);
          status = FatalStatus(qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Fatalf(
              "Error initializing policy, exiting, err: %s", err));
          return;
        }
        mark(kEngine);
      })) {
    return AwaitStop();
  }
  if (failed()) return status;

  wyrerr::Err served = Call(h_.rest_do);
  if (served == nullptr || httpcore::IsServerClosed(served)) {
    // The stop sequence has begun; the process ends once it has finished.
    return AwaitStop();
  }
  StopPart(kEngine, h_.engine_fini);
  StopPart(kDb, h_.db_fini);
  return FatalStatus(qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, served}.Fatalf(
      "Error starting web server, err: %s", served));
}

void Process::Shutdown() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_started_) {
      cv_.wait(lock, [this] { return stop_done_; });
      return;
    }
    stop_started_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;  // start-up takes no further step
  }
  Call(h_.db_cancel);
  {
    // Wait for the start step in progress, so that what it started is
    // stopped below.
    std::lock_guard<std::mutex> step(step_mu_);
  }
  qlog::LogFields{qlog::kModPolicy, qlog::kOpStop, nullptr}.Debug(
      "Corvanthia Policy Service going down...");
  // The REST server first: requests in progress finish while everything
  // they use still runs. Its shutdown is remembered by the server, so a
  // later start of serving returns at once.
  Call(h_.rest_shutdown);
  ProcessEvents().Add("stopped REST server");
  StopPart(kEngine, h_.engine_fini);
  // Only now nothing publishes any more on the notice producer.
  Call(h_.producer_close);
  StopPart(kQal, h_.qal_stop);
  StopPart(kThrottle, h_.throttle_fini);
  StopPart(kDb, h_.db_fini);
  StopPart(kPprof, h_.pprof_shutdown);
  std::lock_guard<std::mutex> lock(mu_);
  stop_done_ = true;
  cv_.notify_all();
}

}  // namespace policymain
