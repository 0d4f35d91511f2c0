// TIndexOwner: what the index file needs from the table that owns it.
//
// The data file implements this interface; tests use small fakes.  The
// index file never owns its owner.  Every call is cheap and side-effect
// free except ReadLockDetectChanges, which may discard the owner's buffers
// (and the index file's page caches) when another process changed the table.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/fielddef.h"

namespace Dbindx {

class TIndexOwner {
 public:
  virtual ~TIndexOwner() = default;

  // The data file's name, used in error messages that name the table.
  virtual std::string DataFileName() const = 0;
  // The table's language and sort identifiers; language 0 = no language.
  virtual std::uint16_t LanguageID() const { return 0; }
  virtual std::uint16_t SortID() const { return 0; }
  // The definition of field n (1-based), or null when there is none.  Keys
  // take each field's DataType and PhysicalSize from it.
  virtual const Dbbase::TFieldDefinition* FieldDefinition(std::uint16_t fieldNumber) const = 0;
  // The table is encrypted: header and pages are enciphered on disk.
  virtual bool Encrypted() const { return false; }
  // The table is being repaired (open does not position on a record).
  virtual bool Repairing() const { return false; }
  virtual bool TransactionActive() const { return false; }
  // Strict change detection checks before every operation, so page misses
  // need not check again.
  virtual bool StrictChangeDetection() const { return false; }
  // Takes the read lock and checks for changes by other processes; true when
  // the table had changed and the caller must restart its operation.
  virtual bool ReadLockDetectChanges() { return false; }
  // Number of physical record slots of the data file (bitmaps, physical order).
  virtual std::int32_t PhysicalRecordsUsed() const { return 0; }
};

}  // namespace Dbindx
