// Shared pieces of the engine tests: the engine error a statement raised,
// and a function run in a forked child process (another program on the
// same files).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// Starts this very program again as a child with the arguments given
// (args[0] is the name it sees): the stress workers and the crash children.
// Returns the child's pid, or -1 after saying why on stderr.
inline pid_t StartSelf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror((args[0] + ": fork").c_str());
    return -1;
  }
  if (pid == 0) {
    ::execv("/proc/self/exe", argv.data());
    std::perror((args[0] + ": exec").c_str());
    ::_exit(127);
  }
  return pid;
}

}  // namespace testsupport
