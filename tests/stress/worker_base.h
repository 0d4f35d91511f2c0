// What every stress worker shares, whether it works on the data file or
// through the table component: its options and seeded generator, its log
// (the changes it committed, notes, and the failure that ended it), its
// counters, and the round loop.
//
// A change made inside a transaction waits in pending_ until the commit
// logs it (inTransaction_); outside one it is logged at once.  RunLogged
// turns a TFailure, or any other exception that leaves the work, into a
// "# FAIL" line and exit code 2, and writes the counters either way.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/stress/stress_table.h"
#include "tests/stress/stress_worker.h"

namespace stress {

// An inconsistency or an unexpected error: ends the worker.
struct TFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TWorkerBase {
 protected:
  TWorkerBase(const TWorkerOptions& o, std::uint64_t seed) : o_(o), rng_(seed) {}
  ~TWorkerBase() {
    if (log_) std::fclose(log_);
  }
  TWorkerBase(const TWorkerBase&) = delete;
  TWorkerBase& operator=(const TWorkerBase&) = delete;

  // Opens the log, notes title, runs work; the process's exit code.
  // describe words an exception other than a TFailure.
  int RunLogged(const std::string& title, const std::function<void()>& work,
                const std::function<std::string(const std::exception&)>& describe) {
    log_ = std::fopen(LogPath(o_.dir, o_.worker).c_str(), "w");
    if (!log_) {
      std::perror("stress worker: log");
      return 2;
    }
    Note(title);
    int result = 0;
    try {
      work();
    } catch (const TFailure& f) {
      Fail(f.what());
      result = 2;
    } catch (const std::exception& e) {
      Fail(describe(e));
      result = 2;
    }
    WriteWorkerStats(StatsPath(o_.dir, o_.worker), stats_);
    return result;
  }

  // Runs round until the worker's rounds or seconds are used up.
  void Rounds(const std::function<void()>& round) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o_.seconds));
    while ((o_.rounds == 0 || stats_.rounds < o_.rounds) &&
           (o_.seconds <= 0 || std::chrono::steady_clock::now() < deadline)) {
      ++stats_.rounds;
      round();
    }
    Note("# done after " + std::to_string(stats_.rounds) + " rounds");
  }

  void Changed(char op, const TIdentity& id, int version, std::uint64_t hash) {
    TLogEntry e;
    e.op = op;
    e.id = id;
    e.version = version;
    e.hash = hash;
    if (inTransaction_) {
      pending_.push_back(e);
      return;
    }
    Log(e);
    ++stats_.changes;
  }

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // "<identity> v<version>" and words up to a length of 20..longest.
  std::string Subject(const TIdentity& id, int version, std::span<const char* const> words, int longest) {
    std::string s = id.Text() + " v" + std::to_string(version);
    const std::size_t length = static_cast<std::size_t>(Uniform(20, longest));
    const int last = static_cast<int>(words.size()) - 1;
    while (s.size() < length) s += std::string(" ") + words[static_cast<std::size_t>(Uniform(0, last))];
    s.resize(std::min<std::size_t>(s.size(), 100));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  static std::string FAQName(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "FAQ-%02d", n);
    return name;
  }

  // A Note of about target bytes, its hash included.
  std::string NoteOfSize(const TIdentity& id, std::size_t target) {
    const std::size_t head = 16 + 2 + id.Text().size();
    std::string text;
    text.reserve(target);
    while (text.size() + head < target) text += Uniform(0, 5) == 0 ? ' ' : static_cast<char>('a' + Uniform(0, 25));
    return MakeNote(id, text);
  }

  void Log(const TLogEntry& e) { Note(FormatLogEntry(e)); }
  void Note(const std::string& line) {
    std::fprintf(log_, "%s\n", line.c_str());
    std::fflush(log_);
  }

  void Fail(const std::string& message) {
    const std::string line = "# FAIL round " + std::to_string(stats_.rounds) + ": " + message;
    if (log_) Note(line);
    std::fprintf(stderr, "worker %d (seed %llu): %s\n", o_.worker, static_cast<unsigned long long>(o_.seed),
                 line.c_str() + 2);
  }

  TWorkerOptions o_;
  std::mt19937_64 rng_;
  std::FILE* log_ = nullptr;
  bool inTransaction_ = false;
  std::vector<TLogEntry> pending_;
  TWorkerStats stats_;
};

}  // namespace stress
