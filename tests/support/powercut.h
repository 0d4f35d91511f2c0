// Power-cut simulation for tests: records every write, resize and sync the
// engine makes to a set of files, then rebuilds those files as a power cut
// after any number of the recorded changes would leave them.
//
// The model is the strict one: at the cut the operating system's cache is
// lost, so a file keeps exactly the changes made to it up to its last sync
// before the cut (fdatasync, or a write to a descriptor opened O_DSYNC,
// which syncs itself); every later change to it is gone.  A file's changes
// reach the disk in the order they were made.
//
//   TPowerCutRecorder r({dat, idx, blb});  // images taken, recording on
//   ... the commit ...
//   r.Stop();
//   for (std::size_t k = 0; k <= r.Changes(); ++k) r.WriteFilesAfterCut(k, dir);
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/filechanges.h"

namespace testsupport {

class TPowerCutRecorder : public Dbbase::TFileChangeObserver {
 public:
  enum TKind { kWrite, kResize, kSync };
  struct TChange {
    TKind kind = kWrite;
    std::string path;
    std::int64_t offset = 0;  // kWrite: where; kResize: the new size
    std::vector<std::uint8_t> bytes;
  };

  // Takes the files' images as they are now (a missing file is empty) and
  // starts recording the changes to them; changes to other files are not
  // recorded.
  explicit TPowerCutRecorder(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      const std::string key = Canonical(p);
      std::ifstream in(p, std::ios::binary);
      start_[key] = std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      names_[key] = std::filesystem::path(p).filename().string();
    }
    Dbbase::SetFileChangeObserver(this);
  }
  ~TPowerCutRecorder() override { Stop(); }
  TPowerCutRecorder(const TPowerCutRecorder&) = delete;
  TPowerCutRecorder& operator=(const TPowerCutRecorder&) = delete;

  void Stop() {
    if (Dbbase::FileChangeObserver() == this) Dbbase::SetFileChangeObserver(nullptr);
  }

  std::size_t Changes() const { return changes_.size(); }
  const std::vector<TChange>& Recorded() const { return changes_; }

  // Each recorded file (by its canonical path) as a cut after the first
  // `cut` changes leaves it.
  std::map<std::string, std::vector<std::uint8_t>> FilesAfterCut(std::size_t cut) const {
    if (cut > changes_.size()) throw std::out_of_range("cut past the recorded changes");
    // The last sync of each file among the first `cut` changes.
    std::map<std::string, std::size_t> durable;
    for (std::size_t i = 0; i < cut; ++i)
      if (changes_[i].kind == kSync) durable[changes_[i].path] = i + 1;
    std::map<std::string, std::vector<std::uint8_t>> files = start_;
    for (auto& [path, image] : files) {
      const auto d = durable.find(path);
      const std::size_t upTo = d == durable.end() ? 0 : d->second;
      for (std::size_t i = 0; i < upTo; ++i) {
        const TChange& c = changes_[i];
        if (c.path != path) continue;
        if (c.kind == kResize) {
          image.resize(static_cast<std::size_t>(c.offset));
        } else if (c.kind == kWrite) {
          const std::size_t end = static_cast<std::size_t>(c.offset) + c.bytes.size();
          if (image.size() < end) image.resize(end);
          std::memcpy(image.data() + c.offset, c.bytes.data(), c.bytes.size());
        }
      }
    }
    return files;
  }

  // Writes FilesAfterCut(cut) into dir under the files' own names.
  void WriteFilesAfterCut(std::size_t cut, const std::string& dir) const {
    for (const auto& [path, image] : FilesAfterCut(cut)) {
      std::ofstream out(dir + "/" + names_.at(path), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
      if (!out) throw std::runtime_error("cannot write " + dir + "/" + names_.at(path));
    }
  }

  void OnWrite(int fd, std::int64_t offset, const void* bytes, std::int64_t count) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string path = PathOf(fd);
    if (!start_.count(path)) return;
    TChange c{kWrite, path, offset, {}};
    c.bytes.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + count);
    changes_.push_back(std::move(c));
    if (::fcntl(fd, F_GETFL) & O_DSYNC) changes_.push_back({kSync, path, 0, {}});
  }
  void OnResize(int fd, std::int64_t size) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string path = PathOf(fd);
    if (start_.count(path)) changes_.push_back({kResize, path, size, {}});
  }
  void OnSync(int fd) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string path = PathOf(fd);
    if (start_.count(path)) changes_.push_back({kSync, path, 0, {}});
  }

 private:
  static std::string Canonical(const std::string& path) {
    std::error_code ec;
    const auto abs = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : abs.string();
  }
  static std::string PathOf(int fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : target.string();
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> start_;
  std::map<std::string, std::string> names_;
  std::vector<TChange> changes_;
};

}  // namespace testsupport
