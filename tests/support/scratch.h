// A scratch directory for one test: made fresh under $TMPDIR (else /tmp)
// with a prefix that names the test program, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

inline std::string MakeScratchDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch directory " + pattern);
  return pattern;
}

inline void RemoveScratchDir(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// The working directory of a long test program (stress, crash): the one
// the user named, which must be new or empty so that nothing of theirs is
// overwritten, or else a fresh scratch directory named after the program.
// Says what is wrong on stderr and returns false when neither can be had.
inline bool PrepareRunDirectory(std::string& dir, const std::string& program) {
  if (dir.empty()) {
    try {
      dir = MakeScratchDir(program);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
      return false;
    }
    return true;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_empty(dir, ec)) {
    std::fprintf(stderr, "%s: %s must be a new or empty directory\n", program.c_str(), dir.c_str());
    return false;
  }
  return true;
}

}  // namespace testsupport
