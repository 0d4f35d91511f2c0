// TDataFile: locks and change detection between users of one table.
#include "engine/datafile/datafile.h"

namespace Dbdata {

// The engine read lock with change detection.  Until the lock protocol is
// in place a table sees no other user, so nothing is ever reported changed.
bool TDataFile::ReadLockDataFile() { return false; }

}  // namespace Dbdata
