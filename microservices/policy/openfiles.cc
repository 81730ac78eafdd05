/*
 * Tries to lift the soft limit on open descriptors to the hard one and carries the outcome, with
 * any errno, in a value that is logged later, so a failure is reported without stopping the start.
 */
#include "microservices/policy/openfiles.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "shared/qlog/qlog.h"

namespace policymain {

OpenFiles RaiseOpenFilesLimit() {
  OpenFiles files;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    files.error = errno;
    return files;
  }
  // Both begin at the inherited value, so only a successful raise, say from 1024 to 4096, makes
  // them differ.
  files.was = files.now = lim.rlim_cur;
  // Linux refuses an infinite limit on open files: the hard one is finite.
  if (lim.rlim_cur == lim.rlim_max || lim.rlim_max == RLIM_INFINITY) return files;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    files.error = errno;
    return files;
  }
  files.now = lim.rlim_cur;
  return files;
}

void LogOpenFiles(const OpenFiles& files) {
  const qlog::LogFields log{qlog::kModPolicy, qlog::kOpInit, nullptr};
  if (files.error != 0) {
    log.Warnf("Open files limit left at %d: %s", files.was, std::strerror(files.error));
  } else if (files.now != files.was) {
    log.Infof("Open files limit raised from %d to %d", files.was, files.now);
  } else {
    log.Infof("Open files limit %d", files.now);
  }
}

}  // namespace policymain
