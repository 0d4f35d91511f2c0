// Shared pieces of the engine tests: the engine error a statement raised,
// and a function run in a forked child process (another program on the
// same files).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine/base/errors.h"

namespace testsupport {

// The engine error f raised, 0 when it raised none.
template <typename F>
Dbbase::TErrorCode ErrorOf(F&& f) {
  try {
    f();
  } catch (const Dbbase::EEngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Runs fn in a forked child and returns its exit code: 97 when fn threw,
// -1 when the child did not exit normally.
inline int RunInChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 98;
    try {
      rc = fn();
    } catch (...) {
      rc = 97;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
