// The vellum tool run as a user runs it, for the end-to-end tests of
// tests/tools: a scratch directory per test, the tool started there without
// a controlling terminal, its exit code and both outputs captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace tooltest {

struct TResult {
  int code = -1;
  std::string out, err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class TToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeScratchDir("vellum-tool");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the tool in the scratch directory without a controlling terminal
  // (setsid), so that nothing can wait for a password on the terminal.
  // under: a program the tool runs beneath (strace and its options).
  TResult Run(const std::vector<std::string>& args, const std::vector<std::string>& under = {}) {
    std::string command = "cd " + Quote(dir_) + " && setsid -w";
    for (const auto& u : under) command += " " + Quote(u);
    command += " " + Quote(VELLUM_TOOL);
    for (const auto& a : args) command += " " + Quote(a);
    command += " </dev/null >" + Quote(Path(".out")) + " 2>" + Quote(Path(".err"));
    TResult r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(Path(".out"));
    r.err = ReadFile(Path(".err"));
    return r;
  }

  std::string dir_;
};

}  // namespace tooltest
