// Fuzz target: RepairDataFile on a table whose data, index and BLOB files
// hold arbitrary bytes (the open-table input framing, fuzz_support.h).  The
// repair works on files on disk (it leaves in-memory tables alone), so each input
// is written into a scratch directory of this process first.
//
// What must hold, beyond "no crash, no hang, no leak":
//   - a table that opened before the repair is repaired without an error:
//     whatever the open accepted, the repair can mend;
//   - after a repair that returned, the table opens, and VerifyDataFile
//     finds nothing unless the repair logged a finding it could not mend
//     ("error not fixed": a key definition no key can have); the findings of
//     a table that fails are printed before the input is reported.
// A table that did not open may still be beyond repair (no header the
// engine recognises): then an engine error is the answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/scratch.h"

namespace {

using namespace Dbbase;
using Dbdata::TDataFile;

// This process's scratch directory, removed with everything in it when the
// process ends.
class TScratchDirectory {
 public:
  TScratchDirectory() : path_(testsupport::MakeScratchDir("vellum-fuzz-repair")) {}
  ~TScratchDirectory() { testsupport::RemoveScratchDir(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const std::string& ScratchDirectory() {
  static const TScratchDirectory dir;
  return dir.Path();
}

void WriteOrRemove(const std::string& path, bool present, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!present) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// True when the table opens exclusively; it is closed again.
bool Opens(const std::string& table) {
  TDataFile t;
  t.SetFileName(table);
  t.SetExclusive(true);
  try {
    t.Open();
    t.Close();
    return true;
  } catch (const EEngineError&) {
    return false;
  }
}

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "repair fault: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfuzz::EnsureEngine();
  const quillfuzz::TTableInput in = quillfuzz::SplitTableInput(data, size);
  if (in.flags & quillfuzz::ofNoData) return 0;  // nothing to repair
  const std::string table = ScratchDirectory() + "/fuzz";
  WriteOrRemove(table + ".dat", true, in.data);
  WriteOrRemove(table + ".idx", !(in.flags & quillfuzz::ofNoIndex), in.index);
  WriteOrRemove(table + ".blb", !(in.flags & quillfuzz::ofNoBlob), in.blob);

  const bool openedBefore = Opens(table);
  bool leftUnmended = false;
  {
    TDataFile t;
    t.SetFileName(table);
    t.SetExclusive(true);
    t.SetRepairLogCallback([&](const std::string& line) {
      if (line.find("error not fixed") != std::string::npos) leftUnmended = true;
    });
    try {
      t.RepairDataFile(false);
    } catch (const EEngineError& e) {
      if (openedBefore) Fault("a table that opened could not be repaired: " + std::string(e.what()));
      return 0;
    }
  }
  TDataFile t;
  t.SetFileName(table);
  t.SetExclusive(true);
  Dbdata::TVerifyReport report;
  try {
    t.Open();
    report = t.VerifyDataFile();
    t.Close();
  } catch (const EEngineError& e) {
    Fault("the repaired table does not open: " + std::string(e.what()));
  }
  if (!report.Sound() && !leftUnmended) {
    for (const std::string& f : report.Findings) std::fprintf(stderr, "  %s\n", f.c_str());
    Fault("the repaired table has findings");
  }
  return 0;
}
