// TIndexOwner: what the index file needs from the table that owns it.
//
// The data file implements this interface; tests use small fakes.  The
// index file never owns its owner.  Every call is cheap and side-effect
// free except ReadLockDetectChanges, which may discard the owner's buffers
// (and the index file's page caches) when another process changed the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/fielddef.h"
#include "engine/index/keydef.h"

namespace Dbexpr {
class TFilterFieldLookup;
class TRecordFieldReader;
}  // namespace Dbexpr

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
  // One finding of a repair for the repair log (at most 255 characters).
  virtual void DoRepairLog(std::string_view line) { (void)line; }
  virtual bool TransactionActive() const { return false; }
  // A transaction keeps its changes in memory (no journal takes them): the
  // page cache grows instead of writing changed pages back.
  virtual bool ChangesStayInMemory() const { return false; }
  // Strict change detection checks before every operation, so page misses
  // need not check again.
  virtual bool StrictChangeDetection() const { return false; }
  // Takes the read lock and checks for changes by other processes; true when
  // the table had changed and the caller must restart its operation.
  virtual bool ReadLockDetectChanges() { return false; }
  // Number of physical record slots of the data file (bitmaps, physical order).
  virtual std::int32_t PhysicalRecordsUsed() const { return 0; }

  // ---- filters -----------------------------------------------------------------
  // What the filter bitmaps need from the table.  The defaults describe a
  // table whose records cannot be read: filters that are not answered from
  // an index then hide every record.

  // Field definitions by name, for filters given as expression records;
  // null refuses such filters (VE_INVALIDFILTER).
  virtual Dbexpr::TFilterFieldLookup* FilterFieldLookup() { return nullptr; }
  // Reads field values out of record buffers for record-by-record
  // evaluation; null reads them from the record slot layout (presence byte
  // at the field's Offset, then PhysicalSize value bytes).
  virtual Dbexpr::TRecordFieldReader* FilterFieldReader() { return nullptr; }

  enum TFilterRecordState { frLive, frDeleted, frChanged };
  // Reads physical record n (1..PhysicalRecordsUsed) for record-by-record
  // evaluation.  frLive: buffer and size describe the record (logical
  // record size), valid until the next ReadFilterRecord or
  // EndFilterRecords; frDeleted: the slot holds no record; frChanged:
  // another process changed the table and the caller starts again.
  virtual TFilterRecordState ReadFilterRecord(std::int32_t n, const std::uint8_t*& buffer, std::size_t& size) {
    (void)n;
    buffer = nullptr;
    size = 0;
    return frDeleted;
  }
  // Ends a run of ReadFilterRecord calls (the owner unpins the last record).
  virtual void EndFilterRecords() {}

  // The key segment of key field `field` (0-based) of `definition`: the
  // presence byte and PhysicalSize bytes of key form, from a stored value
  // (null: the field is blank).  Filters encode their constants with it, so
  // it must agree with the keys the table builds.  The default encodes by
  // the engine's key encoding under the table's language, the index's
  // case-insensitivity and the field's descending flag.
  virtual void PrepareKeySegment(const TKeyDefinition& definition, int field, const std::uint8_t* stored,
                                 std::uint8_t* dest) const;
};

}  // namespace Dbindx
