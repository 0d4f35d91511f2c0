// Another copy of the program on the same table: a child process with a
// table component of its own (its own file handles, so its record locks
// exclude ours as another program's do), carrying out one command at a time.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "access/table.h"
#include "framework/fields.h"

namespace Quill {

class TOtherCopy {
 public:
  explicit TOtherCopy(const std::string& tablePath) {
    if (::pipe(down_) != 0 || ::pipe(up_) != 0) std::abort();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down_[1]);
      ::close(up_[0]);
      ::_exit(Serve(tablePath));
    }
    ::close(down_[0]);
    ::close(up_[1]);
  }
  ~TOtherCopy() {
    ::close(down_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(up_[0]);
  }
  TOtherCopy(const TOtherCopy&) = delete;
  TOtherCopy& operator=(const TOtherCopy&) = delete;

  // Starts editing the subject whose question is subject and keeps it
  // locked until Release: true when it holds the lock.
  bool Lock(const std::string& subject) { return Run('L', subject) == 0; }
  bool Release() { return Run('R', "") == 0; }
  // Changes the question of a subject (edit, post): true when done.
  bool Rename(const std::string& subject, const std::string& to) { return Run('N', subject + '\n' + to) == 0; }
  // Appends a subject to an FAQ / deletes a subject: true when done.
  bool Add(const std::string& faq, const std::string& subject) { return Run('A', faq + '\n' + subject) == 0; }
  bool Delete(const std::string& subject) { return Run('D', subject) == 0; }

 private:
  std::int32_t Run(char command, const std::string& argument) {
    std::string message(1, command);
    message += argument;
    const std::uint32_t size = static_cast<std::uint32_t>(message.size());
    std::int32_t result = -1;
    if (::write(down_[1], &size, sizeof size) != sizeof size ||
        ::write(down_[1], message.data(), size) != static_cast<ssize_t>(size) ||
        ::read(up_[0], &result, sizeof result) != sizeof result)
      return -1;
    return result;
  }

  static bool FindSubject(Dbcomps::TVellumTable& t, const std::string& subject) {
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      if (t.FieldByName("Subject")->AsString() == subject) return true;
    return false;
  }

  int Serve(const std::string& path) {
    try {
      Dbcomps::TVellumTable t;
      t.SetTableName(path);
      t.SetIndexFieldNames("Auto");
      t.Open();
      std::uint32_t size = 0;
      while (::read(down_[0], &size, sizeof size) == sizeof size) {
        std::string message(size, '\0');
        if (::read(down_[0], message.data(), size) != static_cast<ssize_t>(size)) return 2;
        const std::string argument = message.substr(1);
        std::int32_t result = 0;
        switch (message[0]) {
          case 'L':
            if (FindSubject(t, argument))
              t.Edit();
            else
              result = 1;
            break;
          case 'R':
            t.Cancel();
            break;
          case 'N': {
            const std::size_t cut = argument.find('\n');
            if (FindSubject(t, argument.substr(0, cut))) {
              t.Edit();
              t.FieldByName("Subject")->SetAsString(argument.substr(cut + 1));
              t.Post();
            } else {
              result = 1;
            }
            break;
          }
          case 'A': {
            const std::size_t cut = argument.find('\n');
            t.Append();
            t.FieldByName("FAQName")->SetAsString(argument.substr(0, cut));
            t.FieldByName("Subject")->SetAsString(argument.substr(cut + 1));
            t.FieldByName("DateAdded")->SetAsString("12/2/2026");
            t.FieldByName("Note")->SetAsString("from the other copy");
            t.Post();
            break;
          }
          case 'D':
            if (FindSubject(t, argument))
              t.Delete();
            else
              result = 1;
            break;
          default:
            return 3;
        }
        if (::write(up_[1], &result, sizeof result) != sizeof result) return 4;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "other copy: %s\n", e.what());
      return 1;
    }
    return 0;
  }

  int down_[2], up_[2];
  pid_t pid_ = -1;
};

}  // namespace Quill
