// vellum verify and vellum repair (see repair.h).
#include "tools/vellum/repair.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "access/errors.h"
#include "access/session.h"
#include "engine/base/cleanup.h"
#include "engine/base/errors.h"
#include "engine/base/filehandler.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/index/indexfile.h"

namespace Vellumcli {

namespace {

namespace fs = std::filesystem;

// Opens file through the default session, which asks for the password of an
// encrypted table (and keeps it for the rest of the run).
void OpenThroughSession(Dbdata::TDataFile& file, const TOpenOptions& o) {
  TTerminalPasswordPrompt prompt(o.passwordFile, file.FileName());
  Dbcomps::SetPasswordPrompt(&prompt);
  try {
    Dbcomps::Session().OpenDataFile(file);
  } catch (...) {
    Dbcomps::SetPasswordPrompt(nullptr);
    throw;
  }
  Dbcomps::SetPasswordPrompt(nullptr);
}

void PrintFindings(const Dbdata::TVerifyReport& report) {
  for (const std::string& f : report.Findings) std::cout << "  " << FromTable(f) << "\n";
}

// Whether the table's journal names a commit (its magic and a commit
// offset; the engine checks the rest).
bool JournalIsHot(const std::string& dat) {
  std::ifstream in(fs::path(dat).replace_extension(".jnl"), std::ios::binary);
  char header[44] = {};
  if (!in.read(header, sizeof header)) return false;
  return std::string(header, 8) == "VellumJ1" && std::any_of(header + 36, header + 44, [](char c) { return c != 0; });
}

int RunVerify(const std::string& table, const TOpenOptions& o) {
  const std::string dat = DataFileName(table);
  Dbdata::TDataFile file;
  file.SetFileName(dat);
  file.SetReadOnly(true);
  try {
    RefusingInUse(dat, [&] { OpenThroughSession(file, o); });
  } catch (const Dbcomps::EVellumEngineError& e) {
    std::cout << fmt::format("{} does not open: {}\n", dat, FromTable(e.Message()));
    const std::int32_t code = e.ErrorCount() > 0 ? e.Errors(0).ErrorCode() : 0;
    if (code == Dbbase::VE_OSEACCES && JournalIsHot(dat)) {
      // Not damage: a dead writer's commit waits in the journal, and this
      // user may not write the files (or the journal) to finish it.
      std::cout << "A commit in the table's journal is still to be finished, and this user may not write the\n"
                   "table's files or its journal. The table is not damaged: a program that may write the table\n"
                   "has to open it once (any vellum command run by such a user, or Quillmere); then verify again.\n";
      return 1;
    }
    if (code == Dbbase::VE_JOURNALCUT)
      std::cout << "The journal holds a commit that was cut short after part of it had reached the table's files.\n"
                   "Keep a copy of the table's files and its journal; \"vellum repair\" backs them up, mends the\n"
                   "table as its files hold it and sets the journal aside.\n";
    // Otherwise a table that does not open is damaged (or not a table at all).
    std::cout << fmt::format("Run \"vellum repair {}\" to mend it.\n", table);
    return 1;
  }
  Dbdata::TVerifyReport report;
  {
    // Other programs may read meanwhile; none writes.
    TProgressBar bar("Verifying");
    file.SetRepairProgressCallback([&](std::int32_t, std::uint16_t percent) { bar.Show(percent); });
    file.UserReadLockDataFile();
    Dbbase::TFinally unlock([&] { file.UserReadUnlockDataFile(); });
    report = file.VerifyDataFile();
  }
  file.Close();
  if (report.Sound()) {
    std::cout << fmt::format("{}: sound ({} records, {} free slots, {} BLOB blocks)\n", dat, report.LiveRecords,
                             report.DeletedSlots, report.BlobBlocks);
    return 0;
  }
  std::cout << fmt::format("{}: {} finding(s):\n", dat, report.Findings.size());
  PrintFindings(report);
  std::cout << fmt::format("Run \"vellum repair {}\" to mend it.\n", table);
  return 1;
}

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// Copies the three files while the table is held exclusively (read-only:
// the copy changes nothing).  The open sets the repairing flag, so that a
// table too damaged to open normally is backed up too.
std::string BackUp(const std::string& dat, const std::string& backupDir, const TOpenOptions& o) {
  const fs::path table(dat);
  fs::path dir = backupDir.empty() ? table.parent_path() / (table.stem().string() + "-backup-" + Timestamp())
                                   : fs::path(backupDir);
  Dbdata::TDataFile file;
  file.SetFileName(dat);
  file.SetExclusive(true);
  file.SetReadOnly(true);
  file.SetRepairing(true);
  RefusingInUse(dat, [&] { OpenThroughSession(file, o); });
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw EToolError(fmt::format("cannot create the backup directory {}: {}", dir.string(), ec.message()));
  const fs::path root = dir / table.stem();
  file.CopyFile((root.string() + ".dat"));
  file.IndexFile().CopyFile(root.string() + ".idx");
  if (file.BlobFile().IsOpen()) file.BlobFile().CopyFile(root.string() + ".blb");
  // A journal the open left (one cut short, which the repair sets aside)
  // is kept too.
  const fs::path journal = fs::path(dat).replace_extension(".jnl");
  if (JournalIsHot(dat)) {
    fs::copy_file(journal, root.string() + ".jnl", fs::copy_options::overwrite_existing, ec);
    if (ec) throw EToolError(fmt::format("cannot copy {} to the backup: {}", journal.string(), ec.message()));
  }
  file.Close();
  return dir.string();
}

int RunRepair(const std::string& table, const std::string& backupDir, const TOpenOptions& o) {
  const std::string dat = DataFileName(table);
  if (!fs::exists(dat)) throw EToolError(fmt::format("{} does not exist", dat));
  const std::string backup = BackUp(dat, backupDir, o);
  std::cout << fmt::format("Backup of the table's files before the repair: {}\n", backup);

  TProgressBar bar("Repairing");
  std::vector<std::string> findings;
  Dbdata::TDataFile file;
  file.SetFileName(dat);
  file.SetExclusive(true);
  file.SetRepairLogCallback([&](const std::string& line) {
    bar.End();
    findings.push_back(FromTable(line));
    std::cout << "  " << findings.back() << "\n" << std::flush;
  });
  file.SetRepairProgressCallback([&](std::int32_t, std::uint16_t percent) { bar.Show(percent); });
  const auto started = std::chrono::steady_clock::now();
  RefusingInUse(dat, [&] { file.RepairDataFile(false); });
  bar.End();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << (findings.empty() ? std::string("No damage found")
                                 : fmt::format("{} finding(s), each mended", findings.size()))
            << fmt::format(" ({:.1f} s)\n", seconds);

  // The mended table checked as verify checks it, its progress not shown
  // on the repair's bar.
  file.SetRepairProgressCallback(nullptr);
  file.SetExclusive(true);
  file.SetReadOnly(true);
  OpenThroughSession(file, o);
  const Dbdata::TVerifyReport report = file.VerifyDataFile();
  file.Close();
  if (report.Sound()) {
    std::cout << fmt::format("{}: sound ({} records)\n", dat, report.LiveRecords);
    return 0;
  }
  std::cout << fmt::format("{}: still damaged after the repair ({} finding(s)); the backup is in {}\n", dat,
                           report.Findings.size(), backup);
  PrintFindings(report);
  return 1;
}

}  // namespace

void AddRepairCommands(CLI::App& app, TRepairCommands& c) {
  c.verify = app.add_subcommand(
      "verify", "Check a table's records, free-record chain, indexes and BLOB chains; exit 1 with the findings "
                "when it is damaged (other programs may keep it open)");
  c.verify->add_option("TABLE", c.table, "The table")->required();
  c.verify->add_option("--password-file", c.open.passwordFile,
                       "Read the password of an encrypted table from the first line of this file");

  c.repair = app.add_subcommand(
      "repair", "Mend a damaged table (it must not be open in another program); the three files are "
                "backed up first");
  c.repair->add_option("TABLE", c.table, "The table")->required();
  c.repair->add_option("--backup-dir", c.backupDir,
                       "Directory for the backup of the table's files (default: TABLE-backup-DATE-TIME "
                       "beside the table)");
  c.repair->add_option("--password-file", c.open.passwordFile,
                       "Read the password of an encrypted table from the first line of this file");
}

bool RunRepairCommands(const TRepairCommands& c, int& rc) {
  const bool verify = c.verify && c.verify->parsed();
  const bool repair = c.repair && c.repair->parsed();
  if (!verify && !repair) return false;
  try {
    rc = verify ? RunVerify(c.table, c.open) : RunRepair(c.table, c.backupDir, c.open);
  } catch (const ETableInUse& e) {
    std::cerr << "vellum: " << e.what() << "\n";
    rc = kExitInUse;
  }
  return true;
}

}  // namespace Vellumcli
