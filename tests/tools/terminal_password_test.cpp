// The vellum tool asks for the password of an encrypted table on its
// terminal, as a person meets it: the tool runs on a pseudo-terminal, the
// test waits for each prompt before it types, and the password never shows
// on the screen.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

constexpr const char* kPrompt = "Password for ";

// One run of the tool on a terminal.  Each answer is typed once the screen
// shows one more prompt than before; the screen and exit code come back.
struct TTerminalRun {
  std::string screen;
  int code = -1;
};

TTerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& answers) {
  TTerminalRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    std::vector<char*> argv;
    std::string tool = VELLUM_TOOL;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  std::size_t typed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&p, 1, 100) > 0) {
      char buffer[256];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // the tool has gone
      run.screen.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t prompts = 0;
    for (std::size_t at = run.screen.find(kPrompt); at != std::string::npos; at = run.screen.find(kPrompt, at + 1))
      ++prompts;
    // A prompt is answered once the terminal no longer echoes: the tool
    // then reads the line (typing earlier would be flushed).
    termios mode{};
    const bool quiet = tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0;
    if (prompts > typed && typed < answers.size() && quiet) {
      const std::string line = answers[typed++] + "\n";
      [[maybe_unused]] auto w = write(master, line.data(), line.size());
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class TerminalPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeScratchDir("vellum-pty");
    std::ofstream(dir_ + "/pw") << "opensesame\n";
    const std::string create = std::string(VELLUM_TOOL) + " create " + dir_ +
                               "/t --field ID:integer --index :ID --encrypt --password-file " + dir_ + "/pw" +
                               " > /dev/null";
    ASSERT_EQ(std::system(create.c_str()), 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(TerminalPassword, TheTerminalIsAskedUntilThePasswordFitsAtMostThreeTimes) {
  struct TCase {
    const char* name;
    std::vector<std::string> answers;
    int code;
    std::size_t prompts;
  };
  const TCase cases[] = {
      {"right at once", {"opensesame"}, 0, 1},
      {"wrong, then right", {"guess", "opensesame"}, 0, 2},
      {"wrong three times", {"wrongone", "wrongtwo", "wrongthree"}, 1, 3},
      {"an empty line gives up", {""}, 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TTerminalRun run = RunOnTerminal({"count", dir_ + "/t"}, c.answers);
    EXPECT_EQ(run.code, c.code) << run.screen;
    std::size_t prompts = 0;
    for (std::size_t at = run.screen.find(kPrompt); at != std::string::npos; at = run.screen.find(kPrompt, at + 1))
      ++prompts;
    EXPECT_EQ(prompts, c.prompts) << run.screen;
    for (const std::string& typed : c.answers) {
      if (!typed.empty()) {
        EXPECT_EQ(run.screen.find(typed), std::string::npos) << "echoed: " << run.screen;
      }
    }
    if (c.code != 0) {
      EXPECT_NE(run.screen.find("Vellum Engine Error # 10498"), std::string::npos) << run.screen;
    }
  }
}

}  // namespace
