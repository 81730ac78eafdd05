/*
 * Serves a few plain-text status pages about the running process, to loopback clients only. The
 * server calls Handle for each request; Handle checks the sender, then the method, then the path,
 * and builds the page from /proc and two bounded logs. One log belongs to the Profiling object and
 * holds its requests, the other is shared by the process and holds its events. Start runs the
 * server on its own thread, and Shutdown stops it and joins that thread.
 */
#include "microservices/policy/pprof.h"

#include <dirent.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "shared/qlog/qlog.h"

namespace policymain {
namespace {

// Uses localtime_r, which fills a local struct, because several threads may add log lines at once.
// The result has 19 characters, well within the buffer.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The lines of /proc/self/status that describe threads and memory sizes.
std::string StatusLines() {
  // If the file cannot be opened the loop does not run and the result is empty.
  std::ifstream in("/proc/self/status");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:") || line.starts_with("VmPeak:") ||
        line.starts_with("VmSize:") || line.starts_with("VmHWM:") || line.starts_with("VmRSS:") ||
        line.starts_with("VmData:") || line.starts_with("VmStk:")) {
      out += line + "\n";
    }
  }
  return out;
}

// Listing the directory opens one more descriptor, which is taken off again: with 0, 1 and 2 open
// the listing has 4 entries and the result is 3. Returns 0 if the directory cannot be opened.
int CountFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n > 0 ? n - 1 : 0;  // the directory stream itself
}

httpcore::Response Text(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::string Join(const std::vector<std::string>& lines, const char* empty) {
  if (lines.empty()) return std::string(empty) + "\n";
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

void TraceLog::Add(std::string text) {
  // The time is taken under the lock too, so lines are stored in the order of their time stamps.
  // Beyond the capacity the oldest lines go first.
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(Now() + " " + std::move(text));
  while (lines_.size() > capacity_) lines_.pop_front();
}

std::vector<std::string> TraceLog::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {lines_.begin(), lines_.end()};
}

TraceLog& ProcessEvents() {
  // Never deleted, so it can still be used by code that runs while static objects are being
  // destroyed.
  static TraceLog* events = new TraceLog(200);
  return *events;
}

Profiling::Profiling(std::string address)
    : started_(std::chrono::steady_clock::now()),
      server_(httpcore::Options{.address = std::move(address),
                                .read_timeout = kProfilingReadTimeout,
                                .max_connections = kProfilingConnections},
              [this](const httpcore::Request& r) { return Handle(r); }) {}

Profiling::~Profiling() { Shutdown(); }

httpcore::Response Profiling::Handle(const httpcore::Request& req) {
  if (!req.remote_is_loopback) return Text(403, "403 Forbidden\n");
  // Without a '?' find gives npos and the whole target is kept; "/debug/events?x=1" becomes
  // "/debug/events".
  std::string path = req.target.substr(0, req.target.find('?'));
  // Comes after the loopback check, so refused remote requests do not push entries out of the log,
  // while a request answered with 405 or 404 is still listed.
  requests_.Add(req.method + " " + path + " from " + req.remote_address);
  if (req.method != "GET" && req.method != "HEAD") {
    return Text(405, "405 Method Not Allowed\n");
  }
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               started_);
    std::ostringstream body;
    body << "Corvanthia Policy Service\n"
         << "uptime: " << up.count() << "s\n"
         << "open files: " << CountFds() << "\n"
         << StatusLines() << "\n"
         << "/debug/requests  recent requests to this listener\n"
         << "/debug/events    start-up and stop steps of the process\n";
    return Text(200, body.str());
  }
  if (path == "/debug/requests") {
    return Text(200, Join(requests_.Lines(), "no requests"));
  }
  if (path == "/debug/events") {
    return Text(200, Join(ProcessEvents().Lines(), "no events"));
  }
  return Text(404, "404 page not found\n");
}

void Profiling::Start() {
  task_ = std::jthread([this] {
    // Blocks until the server is shut down or fails. The outcome is only logged, so a failure here
    // does not end the process.
    wyrerr::Err err = server_.Serve();
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Info(err);
  });
}

void Profiling::Shutdown() {
  // Has to come before the join, since it makes Serve return. The checks below allow a call
  // without Start, a repeated call such as the destructor's, and a call from the serving thread,
  // which cannot join itself.
  server_.Shutdown();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) {
    task_.join();
  }
}

}  // namespace policymain
