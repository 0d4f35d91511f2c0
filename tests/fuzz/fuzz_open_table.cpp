// Fuzz target: a table whose data, index and BLOB files hold arbitrary
// bytes (in-memory files, so no disk is touched).  The table is opened and
// then every record is read field by field, every index is walked both
// ways, every BLOB of the records reached is read, and the table is
// verified (VerifyDataFile).  Each input must
// either work or raise an engine error; anything else (a crash, a hang, a
// leak, another exception, a sanitizer report) is a fault.
//
// Work is bounded here as well as in the engine: at most WalkCap records per
// walk and BlobReadCap bytes per BLOB, so a damaged count cannot make one
// input run for long.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/fielddef.h"
#include "engine/base/memfile.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace Dbbase;
using Dbdata::TDataFile;

constexpr int WalkCap = 300;
constexpr std::int32_t BlobReadCap = 1 << 20;
const char* const kNames[3] = {"fuzz.dat", "fuzz.idx", "fuzz.blb"};

void PutMemoryFile(const char* name, std::span<const std::uint8_t> bytes) {
  std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
  TMemoryFile* file = nullptr;
  const std::int32_t handle = GetCurrentFileSession().MemoryFiles().CreateMemoryFile(name, file);
  if (handle <= 0 || !file) return;
  if (!bytes.empty()) file->Write(handle, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  file->Close(handle);
}

void DropMemoryFiles() {
  std::lock_guard<std::recursive_mutex> guard(MemoryFileMutex());
  for (const char* name : kNames) GetCurrentFileSession().MemoryFiles().DeleteMemoryFile(name);
}

// Runs one step; an engine error ends the step, not the input.
template <typename F>
void Step(F&& f) {
  try {
    f();
  } catch (const EEngineError&) {
  }
}

void ReadBlobs(TDataFile& t, std::uint8_t* record) {
  for (std::uint16_t i = 1; i <= t.GetLogicalFieldCount(); ++i) {
    TFieldDefinition d;
    t.GetFieldDefinition(true, i, d);
    if (d.DataType != dtBlob) continue;
    Step([&] {
      // BLOB blocks are read under the engine's read lock, as callers do.
      Dbdata::TDataReadLock lock(t);
      if (t.OpenBlob(true, i, record, 1) != VE_NONE) return;
      std::int32_t size = 0;
      if (t.GetBlobSize(true, i, record, size) == VE_NONE) {
        std::vector<std::uint8_t> chunk(4096);
        for (std::int32_t at = 0; at < size && at < BlobReadCap;) {
          std::int32_t got = 0;
          if (t.GetBlob(true, i, record, at, chunk.data(), static_cast<std::int32_t>(chunk.size()), got) !=
                  VE_NONE ||
              got <= 0)
            break;
          at += got;
        }
      }
      t.FreeBlob(true, i, record);
    });
  }
}

void ReadFields(TDataFile& t, const std::uint8_t* record, std::vector<std::uint8_t>& value) {
  for (std::uint16_t i = 1; i <= t.GetLogicalFieldCount(); ++i) {
    Step([&] {
      bool isNull = false;
      t.GetField(true, i, record, value.data(), isNull);
    });
  }
}

void WalkTable(TDataFile& t) {
  std::vector<std::uint8_t> value(70000);
  // Physical slots, each field of each.
  Step([&] {
    const std::int32_t used = t.GetPhysicalRecordsUsed();
    for (std::int32_t n = 1; n <= used && n <= WalkCap; ++n) {
      Dbdata::TRecord* r = nullptr;
      Step([&] {
        if (!t.GetRecord(n, true, false, 1, r) || !r) return;
        std::vector<std::uint8_t> copy(r->GetRecordBufferPtr(), r->GetRecordBufferPtr() + r->BufferSize());
        t.PutRecord(r);
        copy.resize(std::max<std::size_t>(copy.size(), t.GetLogicalRecordSize()));
        ReadFields(t, copy.data(), value);
      });
    }
  });
  // Every index (and physical order), forwards with the BLOBs, then backwards.
  std::uint8_t keyCount = 0;
  Step([&] { keyCount = t.GetKeyCount(); });
  std::vector<std::uint8_t> record(std::max<std::size_t>(t.GetLogicalRecordSize(), 1) + 16);
  for (int k = 0; k <= keyCount + 1; ++k) {
    const std::uint8_t index = k <= keyCount ? static_cast<std::uint8_t>(k) : 255;
    Step([&] {
      t.SetKeyIndex(index);
      t.SetToBegin();
      for (int n = 0; n < WalkCap && t.GetNextRecord(record.data()) == VE_NONE; ++n) {
        ReadFields(t, record.data(), value);
        ReadBlobs(t, record.data());
      }
    });
    Step([&] {
      t.SetToEnd();
      for (int n = 0; n < WalkCap && t.GetPriorRecord(record.data()) == VE_NONE; ++n) {
      }
    });
    Step([&] { (void)t.GetRecordCount(); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfuzz::EnsureEngine();
  const quillfuzz::TTableInput in = quillfuzz::SplitTableInput(data, size);
  if (!(in.flags & quillfuzz::ofNoData)) PutMemoryFile(kNames[0], in.data);
  if (!(in.flags & quillfuzz::ofNoIndex)) PutMemoryFile(kNames[1], in.index);
  if (!(in.flags & quillfuzz::ofNoBlob)) PutMemoryFile(kNames[2], in.blob);
  {
    TDataFile t;
    Step([&] {
      t.SetInMemory(true);
      t.SetFileName("fuzz");
      t.SetExclusive(!(in.flags & quillfuzz::ofShared));
      t.SetReadOnly((in.flags & quillfuzz::ofReadOnly) != 0);
      t.OpenFile();
    });
    if (t.IsOpen()) {
      WalkTable(t);
      // The engine's own check of the whole table must cope with any
      // damage: it reports, it does not crash or run away.
      Step([&] { (void)t.VerifyDataFile(); });
      Step([&] { t.CloseFile(); });
    }
  }
  DropMemoryFiles();
  return 0;
}
