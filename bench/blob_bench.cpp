// BLOB file throughput against the plain file it lives in.
//
// BM_BlobWrite stores one value into an existing chain and writes the
// changed blocks and the header back to the file, as a posted record does in
// shared use; BM_BlobRead drops the block cache and reads the value back
// through an open BLOB buffer.  BM_PlainWrite / BM_PlainRead move the same
// number of bytes with one write or read of a plain file in the same
// directory: the limit the BLOB file can approach on this machine.  Neither
// side asks for fsync, so both measure the path through the operating
// system's cache.  Arguments: value size in bytes, BLOB block size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/session.h"
#include "engine/blob/blobfile.h"

namespace {

using namespace Dbblob;

struct TBenchDataFile : TBlobFileOwner {
  std::uint16_t blockSize = 512;
  std::uint16_t GetBlobBlockSize() override { return blockSize; }
  bool GetIsEncrypted() override { return false; }
  std::string GetDataFileName() override { return "bench.dat"; }
  bool GetStrictChangeDetection() override { return false; }
  bool GetTransactionLocked() override { return false; }
  bool ChangesStayInMemory() override { return false; }
  bool GetRepairing() override { return false; }
  void DoRepairLog(std::string_view) override {}
  bool ReadLockDataFile() override { return false; }
  void PutBlobOffset(bool, std::uint16_t, std::uint8_t*, std::int32_t) override {}
};

// A scratch directory for one benchmark run, removed afterwards.
class TScratch {
 public:
  TScratch() {
    Dbbase::InitializeVellum();
    char tmpl[] = "/tmp/blobbenchXXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TScratch() {
    Dbbase::ExitVellum();
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::vector<std::uint8_t> Value(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
  return v;
}

std::int32_t Store(TBlobFile& blob, std::int32_t first, const std::vector<std::uint8_t>& value) {
  std::int32_t h = 1;
  blob.OpenBlobBuffer(first, h, bmWrite, 1);
  blob.PutBlobBuffer(h, 0, static_cast<std::int32_t>(value.size()), value.data());
  blob.FlushBlobBuffers();
  blob.FreeBlobBuffer(h);
  blob.FlushBlockBuffers();
  blob.WriteHeader(false);
  return h;
}

struct TBlobSetup {
  TScratch scratch;
  TBenchDataFile data;
  std::unique_ptr<TBlobFile> blob;
  std::vector<std::uint8_t> value;
  std::int32_t first = 0;

  explicit TBlobSetup(const benchmark::State& state) : value(Value(static_cast<std::size_t>(state.range(0)))) {
    data.blockSize = static_cast<std::uint16_t>(state.range(1));
    blob = std::make_unique<TBlobFile>(data);
    blob->SetExclusive(true);
    blob->SetFileName(scratch.Path("bench.dat"));
    blob->CreateFile();
    first = Store(*blob, 0, value);
  }
};

void BM_BlobWrite(benchmark::State& state) {
  TBlobSetup s(state);
  for (auto _ : state) {
    s.value[0] ^= 1;  // a changed value, so every block is written
    s.first = Store(*s.blob, s.first, s.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BlobRead(benchmark::State& state) {
  TBlobSetup s(state);
  std::vector<std::uint8_t> out(s.value.size());
  for (auto _ : state) {
    s.blob->ClearBlockBuffers();
    std::int32_t h = 1, got = 0;
    s.blob->OpenBlobBuffer(s.first, h, bmRead, 1);
    s.blob->GetBlobBuffer(h, 0, static_cast<std::int32_t>(out.size()), got, out.data());
    s.blob->FreeBlobBuffer(h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

struct TPlainSetup {
  TScratch scratch;
  std::vector<std::uint8_t> value;
  int fd;
  explicit TPlainSetup(const benchmark::State& state) : value(Value(static_cast<std::size_t>(state.range(0)))) {
    fd = ::open(scratch.Path("plain.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::pwrite(fd, value.data(), value.size(), 0) != static_cast<ssize_t>(value.size()))
      throw std::runtime_error("cannot write the plain file");
  }
  ~TPlainSetup() {
    if (fd >= 0) ::close(fd);
  }
};

void BM_PlainWrite(benchmark::State& state) {
  TPlainSetup s(state);
  for (auto _ : state) {
    s.value[0] ^= 1;
    if (::pwrite(s.fd, s.value.data(), s.value.size(), 0) != static_cast<ssize_t>(s.value.size()))
      state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PlainRead(benchmark::State& state) {
  TPlainSetup s(state);
  std::vector<std::uint8_t> out(s.value.size());
  for (auto _ : state) {
    if (::pread(s.fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {100, 10 * 1024, 1024 * 1024})
    for (std::int64_t block : {512, 4096}) b->Args({size, block});
}

void PlainSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {100, 10 * 1024, 1024 * 1024}) b->Args({size, 0});
}

BENCHMARK(BM_BlobWrite)->Apply(Sizes);
BENCHMARK(BM_PlainWrite)->Apply(PlainSizes);
BENCHMARK(BM_BlobRead)->Apply(Sizes);
BENCHMARK(BM_PlainRead)->Apply(PlainSizes);

}  // namespace

BENCHMARK_MAIN();
