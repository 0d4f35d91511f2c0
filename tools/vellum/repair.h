// vellum verify / vellum repair: a table checked, and mended.
//
// Contract:
//  - verify reads the table under the engine's user read lock (other
//    programs may keep it open and read it meanwhile) and lists each broken
//    rule that TDataFile::VerifyDataFile finds.  A table that does not open
//    because it is damaged is a finding too.
//  - repair needs the table for itself.  Before it changes a byte it copies
//    the three files into a backup directory (beside the table unless one is
//    given) and says where; then it runs TDataFile::RepairDataFile, prints
//    each finding as it is mended, and checks the result with
//    VerifyDataFile.  A progress bar goes to a terminal's stderr.
//  - Exit codes: 0 sound (verify) or mended and sound (repair); 1 findings
//    (verify) or damage left after the repair, or an engine error;
//    kExitInUse when another program has the table open (nothing changed).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "tools/vellum/table.h"

namespace Vellumcli {

struct TRepairCommands {
  CLI::App* verify = nullptr;
  CLI::App* repair = nullptr;
  std::string table;
  std::string backupDir;
  TOpenOptions open;
};

void AddRepairCommands(CLI::App& app, TRepairCommands& commands);
// Runs the command that was parsed; false when neither was.
bool RunRepairCommands(const TRepairCommands& commands, int& rc);

}  // namespace Vellumcli
