// TDataFile: one open table.
//
// A table is up to three files of one root name: the data file (".dat",
// this class, a TFileHandler), the index file (".idx", TIndexFile) and, when
// the table has BLOB fields, the BLOB file (".blb", TBlobFile).  The data
// file owns both companion objects for its whole life and opens, creates
// and closes them together with its own file.
//
// Data file layout (all integers little-endian):
//
//   offset            length   content
//   0                 127      table header (TDataHeaderData, below)
//   127               768 x F  field definitions, field 1 first (fielddef.h)
//   127 + 768 x F     S x R    record slots, slot k at 127 + 768F + (k-1)S
//
// Table header (127 bytes):
//
//   offset width  field
//        0     4  ChangeCount         i32, +1 at every header write
//        4     4  BlobBlockSize       u32 used as u16, 64..65535; 0 reads 512
//        8     1  FormatVersion       3 (0, 1, 2: older formats, never opened)
//        9     4  NextFreeRecord      i32, head of the free-record chain
//       13     4  NextPhysicalRecord  i32, slots in the file + 1
//       17     4  LastRecordID        i32, last record ID handed out
//       21     2  PhysicalRecordSize  u16, S
//       23     2  FieldCount          u16, F, 1..1024
//       25     2  BlobFieldCount      u16, 0..32
//       27     8  LastUpdated         f64, local time of the last header
//                                     write in days from 1899-12-30 minus
//                                     693594.0
//       35    51  Description         short string[50], characters
//                                     enciphered when encrypted
//       86     1  Encrypted           bool
//       87    16  Password            short string[15], characters
//                                     enciphered; empty when not encrypted
//      103     2  LanguageID          u16, 0 = engine default
//      105     2  SortID              u16
//      107     2  UserMajorVersion    u16, stored and reported only
//      109     2  UserMinorVersion    u16
//      111     2  CalculatedLength    u16, sum of PhysicalSize + 1 over
//                                     calculated fields (0 when stored)
//      113     1  HeaderModified      in-memory flag, stored as it stood
//      114    13  reserved
//
// The header strings use the cipher's header-string pair; field
// definitions and record slots use its content pair (cipher.h).
//
// Contract:
//  - A new TDataFile is closed.  The caller sets the file name, exclusive,
//    read-only and in-memory settings, then opens or creates.
//  - OpenFile checks everything it reads (version, language, field layout,
//    file length) and leaves the table closed when any step fails.
//  - CreateDataFile checks the whole structure before a file exists and
//    deletes what it created when a later step fails; the new table is left
//    closed.
//  - While open, the header copy is authoritative and is written back when
//    it is modified and the buffers are flushed.
//  - Records are reached through the record cache (record.h): GetRecord
//    pins a record, PutRecord unpins it; only unpinned, unmodified records
//    are recycled; modified ones are written back in runs of consecutive
//    slots.
//
// The sections of the class follow the files that implement them:
// datafile_format.cpp (files, header, definitions, structure checks),
// datafile_records.cpp (record cache, free chain, field access, defaults,
// validity checks), datafile_blobs.cpp (the data file's side of BLOB
// fields), datafile_companions.cpp (the index and BLOB file objects),
// datafile_locks.cpp (locks and change detection between users),
// datafile_navigation.cpp (current index, record keys, moves, find, ranges,
// bookmarks, indexes of an open table), datafile_filters.cpp (filters and
// their bitmaps), datafile_transactions.cpp (transactions),
// datafile_update.cpp (append, modify and delete with their undo journal),
// datafile_values.cpp (literal defaults and limits),
// datafile_maintenance.cpp (emptying, copying, renaming and deleting a
// table, memory images), record.cpp (the record objects and the record
// cache).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/base/alloc.h"
#include "engine/base/fielddef.h"
#include "engine/base/filehandler.h"
#include "engine/base/journal.h"
#include "engine/base/language.h"
#include "engine/base/lockmap.h"
#include "engine/datafile/record.h"
#include "engine/index/filter.h"

namespace Dbindx {
class TIndexFile;
struct TKeyDefinition;
}  // namespace Dbindx
namespace Dbblob {
class TBlobFile;
}

namespace Dbdata {

using Dbbase::TFieldDefinition;

inline constexpr std::int32_t DataHeaderSize = 127;
inline constexpr std::uint8_t DataFormatVersion = 3;
inline constexpr int MaxFieldCount = 1024;
inline constexpr int MaxBlobFieldCount = 32;
inline constexpr int MaxKeyCount = 32;  // secondary indexes a structure may name
inline constexpr std::uint32_t MinBlobBlockSize = 64;
inline constexpr std::uint32_t MaxBlobBlockSize = 65535;
inline constexpr std::uint16_t DefaultBlobBlockSize = 512;
inline constexpr int MaxPasswordLength = 15;
inline constexpr int MaxDescriptionLength = 50;
// Record locks a transaction holding the write byte takes one by one; at
// this many (and at each further multiple, while the table region cannot
// be had) it tries the whole-table region in their place.
inline constexpr std::size_t RecordLockEscalation = 1024;
inline constexpr int MaxFieldNameLength = 30;
inline constexpr int MaxKeyFieldBytes = 1036;
// Read-ahead block and record cache budgets in bytes.
inline constexpr std::int32_t ReadAheadBytes = 32767;
inline constexpr std::int32_t RecordCacheBytes = 131070;
inline constexpr std::int32_t MaxRecordCacheCount = 65535;
// Limits of a table's record area.
inline constexpr std::int32_t MaxRecordCount = 100000000;
inline constexpr std::int64_t MaxRecordAreaBytes = 2000000000;
// Days from 0001-01-01 to 1899-12-30, the base of LastUpdated.
inline constexpr double LastUpdatedDelta = 693594.0;

// Byte-range locks of the three files and the engine lock retry rule:
// engine/base/lockmap.h.
// Filters one open table may hold, active or not.
inline constexpr int MaxFilters = 128;
// User locks (record, table, semaphore) by default.
inline constexpr std::int32_t DefaultLockRetryCount = 15;
inline constexpr std::int32_t DefaultLockWaitTime = 100;

// Header field offsets.
namespace dh {
inline constexpr int ChangeCount = 0;
inline constexpr int BlobBlockSize = 4;
inline constexpr int FormatVersion = 8;
inline constexpr int NextFreeRecord = 9;
inline constexpr int NextPhysicalRecord = 13;
inline constexpr int LastRecordID = 17;
inline constexpr int PhysicalRecordSize = 21;
inline constexpr int FieldCount = 23;
inline constexpr int BlobFieldCount = 25;
inline constexpr int LastUpdated = 27;
inline constexpr int Description = 35;
inline constexpr int Encrypted = 86;
inline constexpr int Password = 87;
inline constexpr int LanguageID = 103;
inline constexpr int SortID = 105;
inline constexpr int UserMajorVersion = 107;
inline constexpr int UserMinorVersion = 109;
inline constexpr int CalculatedLength = 111;
inline constexpr int HeaderModified = 113;
inline constexpr int Reserved = 114;
}  // namespace dh

struct TDataHeaderData {
  std::int32_t ChangeCount = 0;
  std::uint32_t BlobBlockSize = 0;
  std::uint8_t FormatVersion = 0;
  std::int32_t NextFreeRecord = 0;
  std::int32_t NextPhysicalRecord = 0;
  std::int32_t LastRecordID = 0;
  std::uint16_t PhysicalRecordSize = 0;
  std::uint16_t FieldCount = 0;
  std::uint16_t BlobFieldCount = 0;
  double LastUpdated = 0;
  // The two strings are kept as their stored bytes (length byte plain,
  // characters enciphered when the table is encrypted).
  std::array<std::uint8_t, MaxDescriptionLength + 1> Description{};
  bool Encrypted = false;
  std::array<std::uint8_t, MaxPasswordLength + 1> Password{};
  std::uint16_t LanguageID = 0;
  std::uint16_t SortID = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  std::uint16_t CalculatedLength = 0;
  std::uint8_t HeaderModified = 0;
  std::array<std::uint8_t, 13> Reserved{};

  void Decode(const std::uint8_t* image);  // DataHeaderSize bytes
  void Encode(std::uint8_t* image) const;  // DataHeaderSize bytes
};

enum TVersionType : std::uint8_t { vtFormat, vtUserMajor, vtUserMinor };
enum TFieldExpressionType : std::uint8_t { feMinimum, feMaximum };

// Callbacks (an object's method, bound by the caller).
using pPasswordCallback = std::function<bool()>;
using pProgressCallback = std::function<void(std::int32_t currentRecord, std::uint16_t percentDone)>;
using pLogCallback = std::function<void(const std::string& message)>;
using pDataLostCallback = std::function<void(std::uint8_t cause, const std::string& contextInfo,
                                             bool& continueRestructure, bool& stopAsking)>;

// What VerifyDataFile found: one sentence per broken rule (none: the table
// is sound), and the counts it saw.
struct TVerifyReport {
  std::vector<std::string> Findings;
  std::int64_t LiveRecords = 0;
  std::int64_t DeletedSlots = 0;
  std::int64_t BlobBlocks = 0;
  bool Sound() const { return Findings.empty(); }
};

class TDataFile : public Dbbase::TFileHandler {
 public:
  explicit TDataFile(Dbbase::TEngineObject* owner = nullptr);
  ~TDataFile() override;

  // ======== Files (datafile_format.cpp) ========
  // The trimmed name without its extension, with ".dat" appended.
  std::string ProperFileName(std::string_view name) override;
  void OpenFile() override;
  void CloseFile() override;
  // Creates the data file, the index file and, with BLOB fields, the BLOB
  // file under the data file's name and settings.
  void CreateFile() override;
  void Open() { OpenFile(); }
  void Close() { CloseFile(); }

  // Creates a new, empty table (left closed).  fields holds fieldCount
  // definitions and keys keyCount + 1, the primary index first; both are
  // normalised in place by the checks (trimmed names, sizes, offsets, key
  // sizes).  Strings are short strings.
  void CreateDataFile(std::uint16_t languageID, std::uint16_t sortID, std::uint16_t userMajorVersion,
                      std::uint16_t userMinorVersion, bool encrypted, std::string_view password,
                      std::string_view description, std::uint32_t blobBlockSize,
                      std::uint16_t fieldCount, TFieldDefinition* fields, std::uint8_t keyCount,
                      Dbindx::TKeyDefinition* keys, bool noPrimaryKeyAllowed);
  void VerifyStructureInformation(std::uint16_t languageID, std::uint16_t sortID, bool encrypted,
                                  std::string_view password, std::uint32_t blobBlockSize,
                                  std::uint16_t fieldCount, TFieldDefinition* fields,
                                  std::uint8_t keyCount, Dbindx::TKeyDefinition* keys,
                                  bool noPrimaryKeyAllowed);
  void VerifyFieldInformation(std::uint16_t languageID, std::uint16_t sortID, bool assignOffsets,
                              std::uint16_t fieldCount, TFieldDefinition* fields);
  void VerifyIndexInformation(std::uint16_t languageID, std::uint16_t sortID, std::uint16_t fieldCount,
                              const TFieldDefinition* fields, std::uint8_t keyCount,
                              Dbindx::TKeyDefinition* keys, bool noPrimaryKeyAllowed);

  // ======== Header and definitions (datafile_format.cpp) ========
  void ReadHeader();
  void WriteHeader(bool force);
  void ClearHeader();
  void ReadFields();
  void WriteFields();
  static void UpdateFieldSize(TFieldDefinition& definition) { Dbbase::UpdateFieldSize(definition); }
  static void UpdateFieldDecimals(TFieldDefinition& definition) { Dbbase::UpdateFieldDecimals(definition); }
  // One definition by position (by FieldNumber while restructuring); VE_INVALIDFIELDNAME
  // when there is none.
  void GetFieldDefinition(bool logical, std::uint16_t number, TFieldDefinition& definition) const;
  void GetFieldDefinitionByName(bool logical, std::string_view name, TFieldDefinition& definition) const;
  // Copies the descriptive members into physical definition number.
  void UpdateFieldDefinition(std::uint16_t number, const TFieldDefinition& definition);
  void FreeFieldDefinitions();
  // Copies the physical definitions into the logical array.
  void ResyncLogicalFieldMapping();
  std::string ReadVersionNum(TVersionType which);

  const TDataHeaderData& Header() const { return header_; }
  bool GetHeaderModified() const { return header_.HeaderModified != 0; }
  void SetHeaderModified() { header_.HeaderModified = 1; }

  // ======== Accessors (datafile_format.cpp) ========
  std::uint16_t GetPhysicalFieldCount() const { return header_.FieldCount; }
  std::uint16_t GetLogicalFieldCount() const { return static_cast<std::uint16_t>(logicalFields_.size()); }
  std::uint16_t GetBlobFieldCount() const { return header_.BlobFieldCount; }
  std::uint16_t GetPhysicalRecordSize() const { return header_.PhysicalRecordSize; }
  std::uint32_t GetLogicalRecordSize() const {
    return static_cast<std::uint32_t>(header_.PhysicalRecordSize) + calculatedLength_;
  }
  std::uint16_t GetBlobBlockSize() const;
  std::uint16_t GetLanguageID() const { return header_.LanguageID; }
  std::uint16_t GetSortID() const { return header_.SortID; }
  std::int32_t GetPhysicalRecordsUsed() const { return header_.NextPhysicalRecord - 1; }
  std::int32_t GetRecordsPer32K() const { return recordsPer32K_; }
  bool GetIsEncrypted() const { return IsOpen() && header_.Encrypted; }
  // The deciphered password; empty while closed or not encrypted.
  std::string GetPassword() const;
  std::string GetDescription() const;
  // Local date and time of the last header write (days from 1899-12-30);
  // 0 while closed.
  double GetLastUpdated() const;
  void SetNextRecordID(std::int32_t id);  // needs exclusive use (VE_NEEDEXCLACCESS)

  bool GetForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool on);
  bool GetStrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool on);
  bool GetTemporary() const { return temporary_; }
  void SetTemporary(bool on);
  void FlushOSBuffers();

  bool GetRepairing() const { return repairing_; }
  void SetRepairing(bool on) { repairing_ = on; }
  bool GetRestructuring() const { return restructuring_; }
  void SetRestructuring(bool on) { restructuring_ = on; }
  bool GetTransactionActive() const { return transactionActive_; }
  bool GetTransactionLocked() const { return transactionLocked_; }
  bool HasValidityChecks() const { return hasValidityChecks_; }
  bool HasDefaults() const { return hasDefaults_; }
  bool HasCalculatedFields() const { return hasCalculatedFields_; }
  // Retry rule of the user locks: further attempts and ms between them.
  std::int32_t LockRetryCount = DefaultLockRetryCount;
  std::int32_t LockWaitTime = DefaultLockWaitTime;

  void SetPasswordCallback(pPasswordCallback cb) { passwordCallback_ = std::move(cb); }
  void SetRepairProgressCallback(pProgressCallback cb) { repairProgressCallback_ = std::move(cb); }
  void SetIndexProgressCallback(pProgressCallback cb) { indexProgressCallback_ = std::move(cb); }
  void SetRestructureProgressCallback(pProgressCallback cb) { restructureProgressCallback_ = std::move(cb); }
  void SetDataLostCallback(pDataLostCallback cb) { dataLostCallback_ = std::move(cb); }
  void SetRepairLogCallback(pLogCallback cb) { repairLogCallback_ = std::move(cb); }
  // Runs the password callback; false when none is set.
  bool AskForPassword();

  Dbindx::TIndexFile& IndexFile() const { return *indexFile_; }
  Dbblob::TBlobFile& BlobFile() const { return *blobFile_; }

  // ======== Records and the record cache (datafile_records.cpp) ========
  // Pins the record numbered n (0: none, true).  n = NextPhysicalRecord
  // adds a new slot at the end.  False (no record) when a disk read found
  // that another user changed the table; the caller re-positions.
  bool GetRecord(std::int32_t n, bool readAhead, bool indexOrder, int direction, TRecord*& record);
  void PutRecord(TRecord* record);
  void UseCurrentRecord();
  std::uint8_t* GetCurrentRecordBuffer();
  TRecord* CurrentRecord() const { return currentRecord_; }
  void SetCurrentRecord(TRecord* record) { currentRecord_ = record; }

  std::int32_t GetNextFreeRecordNumber();
  void SetNextFreeRecordNumber(std::int32_t n);
  bool GetNextFreeRecord(TRecord*& record);
  void SetNextFreeRecord(TRecord* record);
  std::int32_t GetNextRecordID();
  static std::int32_t GetRecordID(const std::uint8_t* buffer);
  static void PutRecordID(std::int32_t id, std::uint8_t* buffer);
  static std::int32_t GetBlobRecord(const std::uint8_t* buffer);

  // Reads field number of a record buffer.  value (may be null) receives
  // PhysicalSize bytes; isNull whether the field has no value.
  void GetField(bool logical, std::uint16_t number, const std::uint8_t* buffer, void* value, bool& isNull);
  // Writes field number; a null value makes the field null.
  void PutField(bool logical, std::uint16_t number, std::uint8_t* buffer, const void* value,
                bool allowCalculated = false);
  void InitRecord(std::uint8_t* buffer);
  void CheckRecordValidity(const std::uint8_t* buffer);
  bool CheckField(std::string_view limit, TFieldExpressionType kind, const std::uint8_t* value,
                  const TFieldDefinition& definition);

  // Cache maintenance.
  TRecord* ReadRecordBuffers(std::int32_t n, std::int32_t count, int direction);
  void ClearLastRecord(TRecord*& record);
  bool FlushRecordBuffers();
  void ClearRecordBuffers();
  void ReleaseRecordBuffers();
  void FreeRecordBuffers();
  void AdjustRecordBuffers();
  void FlushBuffers(bool adjust, bool forceHeader, bool forceIndexHeader);
  void ClearBuffers(bool adjust);
  void ReleaseBuffers();

  const TRecordCache& RecordCache() const { return cache_; }
  std::int32_t GetRecordBufferCount() const { return cache_.Count(); }
  std::int32_t GetRecordBufferCapacity() const { return cacheCapacity_; }
  std::int32_t GetRecordCacheHits() const { return cacheHits_; }
  std::int32_t GetRecordCacheMisses() const { return cacheMisses_; }
  std::int32_t GetRecordBlockReads() const { return blockReads_; }
  std::int32_t GetRecordBlockWrites() const { return blockWrites_; }

  // ======== BLOB fields (datafile_blobs.cpp) ========
  // Each returns an engine error number, 0 for success.
  Dbbase::TErrorCode OpenBlob(bool logical, std::uint16_t number, std::uint8_t* buffer, std::uint8_t openMode);
  Dbbase::TErrorCode FreeBlob(bool logical, std::uint16_t number, std::uint8_t* buffer);
  Dbbase::TErrorCode GetBlob(bool logical, std::uint16_t number, std::uint8_t* buffer, std::int32_t offset,
                             void* dest, std::int32_t count, std::int32_t& bytesRead);
  Dbbase::TErrorCode PutBlob(bool logical, std::uint16_t number, std::uint8_t* buffer, std::int32_t offset,
                             const void* source, std::int32_t count);
  Dbbase::TErrorCode TruncateBlob(bool logical, std::uint16_t number, std::uint8_t* buffer,
                                  std::int32_t newSize);
  Dbbase::TErrorCode GetBlobSize(bool logical, std::uint16_t number, std::uint8_t* buffer, std::int32_t& size);
  bool ValidBlobHandle(bool logical, std::uint16_t number, const std::uint8_t* buffer);
  void ClearBlobs();
  void FreeBlobs();
  // Calls step(number, definition) for each physical BLOB field, in field
  // order; number counts from 1 as GetField's does.
  void ForEachBlobField(const std::function<void(std::uint16_t, const TFieldDefinition&)>& step) const;
  void UpdateBlobOffsets(bool flag, std::uint8_t* buffer);

  // ======== Locks and change detection (datafile_locks.cpp) ========
  // No lock operation locks anything on a table open exclusively or marked
  // read-only by the operating system; each then succeeds at once.  Locks
  // belong to this object's file handles: a second TDataFile on the same
  // table competes with this one like another program.
  //
  // Engine read lock around a read: the index and BLOB files' read slots.
  // True when another user had changed the table (caches were dropped).
  bool ReadLockDataFile();
  void ReadUnlockDataFile();  // VE_LOCKFAILURE when an unlock fails
  // Engine write lock around an update: the data file's write byte, then
  // the index and BLOB files' write regions; VE_LOCKFAILURE when not obtained.
  void WriteLockDataFile();
  void WriteUnlockDataFile();
  // The data file's write byte alone; false when not obtained / released.
  bool WriteLock();
  bool WriteUnlock();
  // A transaction's hold of the data file's write byte, from its first
  // change to its end (VE_LOCKFAILURE when not obtained).  The unlock also releases
  // the table lock, or else every record lock, taken meanwhile.
  void TransactionWriteLockDataFile();
  void TransactionWriteUnlockDataFile();
  // User locks of the data-access layer (LockRetryCount further attempts
  // LockWaitTime ms apart).
  void UserReadLockDataFile();
  void UserReadUnlockDataFile();
  void UserWriteLockDataFile();    // VE_LOCKED when another user holds a lock on it
  void UserWriteUnlockDataFile();  // VE_UNLOCKFAILED when the unlock fails
  // n = 0: the current record.  VE_RECLOCKFAILED when it is locked by another user or
  // there is no current record; unlocking raises 10242.
  void UserWriteLockRecord(std::int32_t n);
  void UserWriteUnlockRecord(std::int32_t n);
  void UserWriteUnlockAllRecords();
  void UserClearAllRecordWriteLocks() {
    recordWriteLocks_.clear();
    recordWriteLockSet_.clear();
    recordLocksAsTable_ = false;
  }
  void AddRecordWriteLock(std::int32_t n);
  void RemoveRecordWriteLock(std::int32_t n);
  bool CheckForRecordWriteLock(std::int32_t n) const;
  const std::vector<std::int32_t>& RecordWriteLocks() const { return recordWriteLocks_; }
  // Whether the record locks are held through the whole-table region (a
  // transaction that locked RecordLockEscalation records, see
  // datafile_locks.cpp).
  bool RecordLocksAsTable() const { return recordLocksAsTable_; }
  // Numbered semaphores 1..1024; false outside that range or when refused.
  bool UserLockSemaphore(std::int32_t n);
  bool UserUnlockSemaphore(std::int32_t n);
  // Whether another user (or this object) holds the table lock / the
  // current record's lock.
  bool DataFileIsLocked();
  bool RecordIsLocked();

  // Re-reads the data header when its change counter on disk differs.
  bool CheckForChanges();
  // Whether the data file's change counter on disk differs from the cached
  // header's; AnyChangeCounterMoved: any of the three files'.  Nothing is
  // reloaded.
  bool ChangeCounterMoved();
  bool AnyChangeCounterMoved();
  // Compares the three files' change counters with the cached headers and
  // drops whatever another user made stale; true when anything changed.
  bool PerformChangeDetection();
  // Takes and releases the engine read lock: brings the caches up to date.
  void Refresh();

  // Checks the whole table against itself without changing it: slots, the
  // free-record chain, every index (walk and tree), every BLOB chain and the
  // BLOB free list (datafile_verify.cpp lists the rules).  The table must
  // be open exclusively, or the caller holds the user read lock, with no
  // range in force and no filter active; the position ends at the
  // beginning of the current index.  Progress goes to the repair progress
  // callback: the pass over the slots up to 50%, the indexes the rest.
  TVerifyReport VerifyDataFile();

  bool GetReadLocked() const { return readLocked_; }
  bool GetWriteLocked() const { return writeLocked_; }
  bool GetDataWriteLocked() const { return dataWriteLocked_; }
  bool GetUserReadLocked() const { return userReadLocked_; }
  bool GetUserWriteLocked() const { return userWriteLocked_; }
  // Retry rule of the engine locks of the data and BLOB files (the index
  // file keeps its own fixed rule); tests shorten it.
  void SetEngineLockRetry(std::int32_t count, std::uint32_t waitMilliseconds);

  // ======== Current index, navigation, find and ranges (datafile_navigation.cpp) ========
  // The position lives in the index file: a current index (0 primary,
  // 1..KeyCount secondary, 31 internal, 255 physical order), a current
  // entry or physical record, BOF/EOF and the range.  Every move ends by
  // loading the record at the new position as the current record (pinned
  // in the record cache until the next move).
  std::uint8_t GetKeyIndex() const;
  // Selects an index; VE_INVALIDINDEXNAME when the table has no such index.  Cancels the
  // range and re-positions on the current record.
  void SetKeyIndex(std::uint8_t index);
  std::string GetKeyName() const;
  // By name without regard to case; the empty name is the primary index.
  void SetKeyName(std::string_view name);
  // Physical order: index 255, or 0 in a table without primary index.
  bool GetPhysicalOrder() const;
  std::uint8_t GetKeyCount() const;
  void GetKeyFields(std::uint8_t index, std::array<std::uint16_t, 16>& fieldNumbers) const;
  void GetKeyDefinition(std::uint8_t index, Dbindx::TKeyDefinition& definition) const;
  // Of the current index.
  std::uint8_t GetKeyFieldCount() const;
  bool GetKeyUnique() const;
  std::uint16_t GetKeySize() const;
  std::int32_t GetIndexPageCacheHits() const;
  std::int32_t GetIndexPageCacheMisses() const;
  std::int32_t GetIndexPageReads() const;
  std::int32_t GetIndexPageWrites() const;

  // The key of a record for definition (null: the current index), KeySize
  // bytes into key.  The record-ID suffix (taken from idSource, a record
  // buffer) is appended when the current index is a non-unique secondary.
  void GetKeyValues(const std::uint8_t* record, std::uint8_t* key, const std::uint8_t* idSource,
                    const Dbindx::TKeyDefinition* definition = nullptr);
  // The internal index's 5-byte key: state byte, record ID of idSource.
  void GetDeletedKeyValues(const std::uint8_t* record, std::uint8_t* key, const std::uint8_t* idSource);
  // One stored value (PhysicalSize bytes) in key form, without presence byte.
  void PrepareDataForIndex(const TFieldDefinition& definition, const std::uint8_t* value, std::uint8_t* keyField,
                           bool caseInsensitive, bool descending);

  // Indexes of an open table (exclusive, not read-only).  The definition's
  // KeySize and KeyFieldCount are computed here.
  void AddPrimaryKey(Dbindx::TKeyDefinition& definition);
  void AddSecondaryKey(Dbindx::TKeyDefinition& definition);
  void DeletePrimarySecondaryKey(std::string_view name, bool flag);
  void DeletePrimarySecondaryKeyByIndex(std::uint8_t index, bool flag);

  // Moves.  The record results are VE_BOF / VE_EOF at the
  // ends, where a given buffer receives InitRecord; 0 otherwise, with the
  // record copied into the buffer (logical record size).
  void SetToBegin();
  void SetToEnd();
  Dbbase::TErrorCode GetNextRecord(std::uint8_t* buffer);
  Dbbase::TErrorCode GetPriorRecord(std::uint8_t* buffer);
  // With lock: the record's user write lock as well, or VE_RECNOTFOUND
  // (nothing held, buffer initialised) when the record is gone.  recordID
  // (0: whatever record is current) names the record the caller means,
  // the one it showed its user: any other record answers VE_RECNOTFOUND.
  Dbbase::TErrorCode GetCurrentRecord(std::uint8_t* buffer, bool lock = false, std::int32_t recordID = 0);
  // Physical order: to physical record n; otherwise to the n-th record of
  // the current index (within the range).
  void SetToRecordNumber(std::int32_t n);
  std::int32_t GetRecordNumber() const;
  std::int32_t GetPhysicalRecordNumber() const;
  std::int32_t GetRecordCount() const;
  std::int32_t GetActualRecordCount() const;
  bool GetBOF() const;
  bool GetEOF() const;
  bool GetRangeInEffect() const;
  bool GetFiltersInEffect() const;

  // data is a key (isKey) or a record buffer.  fieldCount / partialLength
  // make a prefix search: the first fieldCount fields, then partialLength
  // leading bytes of the next one.
  bool Find(bool isKey, const std::uint8_t* data, std::uint16_t fieldCount, bool nearest,
            std::uint16_t partialLength, std::uint8_t* buffer);
  // The record whose key equals record's (record ID not compared).
  bool ExactFind(const std::uint8_t* record, std::uint8_t* buffer);
  // A null start or end is an open end of the range (see the source).
  void SetRange(bool isKey, const std::uint8_t* startData, std::uint16_t startFieldCount,
                const std::uint8_t* endData, std::uint16_t endFieldCount);
  void ResetRange();

  // 4 bytes (the physical record number, little-endian) in physical order,
  // otherwise the current index's KeySize.
  std::uint16_t GetBookmarkSize() const;
  void GetBookmark(std::uint8_t* bookmark) const;
  // flag keeps the BOF/EOF state of the moment (see TIndexFile::Find).
  void SetToBookmark(const std::uint8_t* bookmark, bool flag);
  void CompareBookmarks(const std::uint8_t* bookmark1, const std::uint8_t* bookmark2, int& result) const;

  void RepositionCurrentRecord();
  // direction 1 forward, 2 backward.  readAhead false after a look-up
  // (Find, ExactFind): the position jumped, so the neighbours are unlikely
  // to be read next and only the record itself is read; moves read ahead.
  void RefreshCurrentRecord(int direction, bool readAhead = true);
  void RefreshRangeAndFilters();
  void RefreshRangeAndFilterUpdate(std::int32_t recordNumber, const std::uint8_t* buffer);
  void RefreshRangeAndFilterDelete(std::int32_t recordNumber);
  // Positions on the record current in other, a TDataFile of the same table.
  void SetToRecordBuffer(TDataFile& other);
  // A second, independent handle on the same table with the same settings,
  // logical field mapping, index, range, active filters and position.
  // VE_OSEACCES when this one is exclusive.
  std::unique_ptr<TDataFile> CloneDataFile();


  // ======== Appending, modifying and deleting records (datafile_update.cpp) ========
  // Each runs under the engine write lock, checks everything (read-only
  // VE_OSEACCES, validity VE_MINVALERR / VE_MAXVALERR / VE_REQDERR, key
  // violations VE_KEYVIOL in every index) before
  // the first change, and in shared use outside a transaction writes its
  // changes through before it returns.  A failure after the first change
  // puts every change back: a refused update leaves the table as it was.
  // Afterwards the table stands on the new / changed record (a deletion: on
  // its neighbour) in the current index.
  //
  // buffer holds a logical record; it receives the new record ID at offset 5.
  //
  // Modify and delete act on the current record; recordID, when not 0, is
  // the record ID of the record the caller means (the one its user sees):
  // when the current record is another one (change detection moved the
  // position off a record another user deleted) they raise VE_RECNOTFOUND
  // and change nothing.
  void AppendRecord(std::uint8_t* buffer);
  // Replaces the current record's fields (its record ID stays).  The caller
  // holds the record's user lock; unlockAfter releases it at the end.
  void ModifyRecord(std::uint8_t* buffer, bool unlockAfter, bool refreshRangeAndFilters, std::int32_t recordID = 0);
  void DeleteRecord(bool refreshRangeAndFilters, std::int32_t recordID = 0);

  // ======== Filters and calculated fields (datafile_filters.cpp) ========
  // A filter hides the records that do not pass it; the position then moves
  // only over records that pass every active filter.  The index file holds
  // the filters, their bitmaps and their optimisation; a handle names one.
  // Results are engine error numbers (0 = success): VE_INVALIDFILTERHANDLE for a handle that
  // names no filter of the table, VE_INVALIDFILTER for a missing or malformed
  // expression.  Exactly one of expressionRecord, expressionTree and
  // recordFunction is given.  ownsTree hands the tree to the filter;
  // combineWithPrevious is kept for the index file.  A new filter is
  // inactive.  More than MaxFilters filters raise 9482.
  Dbbase::TErrorCode AddFilter(void* clientValue, std::span<const std::uint8_t> expressionRecord,
                               Dbexpr::TFilterToken* expressionTree, bool ownsTree,
                               Dbindx::TFilterCallback recordFunction, bool combineWithPrevious,
                               Dbindx::TFilter*& handle);
  // Null handle: every filter of the table.  Each of these four takes the
  // read lock (with StrictChangeDetection), rebuilds the bitmaps and puts
  // the position back on a record that passes.
  Dbbase::TErrorCode DropFilter(Dbindx::TFilter* handle);
  Dbbase::TErrorCode ActivateFilter(Dbindx::TFilter* handle);
  Dbbase::TErrorCode DeactivateFilter(Dbindx::TFilter* handle);
  Dbbase::TErrorCode ResetFilter(std::span<const std::uint8_t> expressionRecord, Dbexpr::TFilterToken* expressionTree,
                                 Dbindx::TFilter* handle);
  Dbexpr::TOptimizeLevel GetFilterOptimizeLevel() const;
  int GetFilterCount() const;

  // Logical field mapping: copies of the given definitions (checked, not
  // given offsets).  Each Calculated one gets Offset = the length of the
  // calculated area so far (the area follows the physical record, so the
  // field's bytes start at physical record size + Offset) and grows the area
  // by PhysicalSize + 1.  CompiledExpression of a calculated definition is a
  // Dbexpr::TFilterToken* owned by the caller, which keeps it alive while
  // the mapping lasts.  Frees the record cache and goes to the beginning.
  void SetLogicalFieldMapping(std::uint16_t count, const TFieldDefinition* definitions);
  void AddCountExpression();
  void RemoveCountExpression();
  // The field-value source of calculated fields: the field the token names
  // (physical numbering) read from buffer into the token.
  bool EvaluateCalculatedFieldData(const std::uint8_t* buffer, Dbexpr::TFilterToken& token);

  // ======== Transactions (datafile_transactions.cpp) ========
  // Changes of a transaction stay in the caches (which grow instead of
  // writing back) under the data file's write byte, taken at the first
  // change; commit writes them out, rollback drops the caches and re-reads
  // the headers.  Record locks taken meanwhile stay until the end.  All do
  // nothing on a read-only table; transactions do not nest.
  void StartTransaction();
  void LockTransaction();
  void CommitTransaction();
  void RollbackTransaction();
  void UnlockTransaction() { TransactionWriteUnlockDataFile(); }
  bool GetTransactionStarted() const { return transactionActive_; }
  bool GetTransactionModified() const { return transactionModified_; }

  // ======== The journal (datafile_journal.cpp) ========
  // Updates and transactions reach the files through the table's journal
  // ("<table>.jnl"), all or nothing.  A table in memory, being repaired or
  // opened read-only has none (Journal() is null).
  const Dbbase::TJournal* Journal() const { return journal_.get(); }
  std::string JournalFileName() const;
  // Bytes of changes a transaction keeps in memory before they go to the
  // journal file (DefaultJournalMemoryBudget).
  void SetJournalMemoryBudget(std::int64_t bytes);
  std::int64_t GetJournalMemoryBudget() const { return journalBudget_; }
  // A transaction keeps its changes in the caches (no journal takes them):
  // the caches grow instead of writing back.
  bool ChangesStayInMemory() const;

  // ======== File maintenance (datafile_maintenance.cpp) ========
  // Whole-table operations; every failure names the data file.
  //
  // Removes every record of an open table (nothing on a closed one).  Needs
  // exclusive use (VE_NEEDEXCLACCESS), a writable table (VE_OSEACCES) and no
  // transaction (VE_TABLEOPEN: its rollback could not bring the records
  // back).  The emptied headers are written at once, so the files agree
  // with each other whatever happens to the process afterwards.
  void EmptyDataFile();
  // Copies the open table's files to the table destination (replacing its
  // files) under the engine read lock, after writing every cached change.
  // Nothing on a closed table; VE_TABLEOPEN while a transaction holds its
  // lock (its changes are in the caches only, and a copy would hold half of
  // them or none).
  void CopyDataFile(std::string_view destination);
  // Renames a closed table's files (VE_TABLEOPEN while open): the data file,
  // the index file, the BLOB file when it exists.  A file another program
  // has open, a missing data or index file or an existing target refuses
  // the rename with VE_OSUNKNOWN; files already renamed are put back, so a
  // table is never left split between two names.
  void RenameDataFile(std::string_view newName);
  // Deletes a closed table's files (VE_TABLEOPEN while open): the data file,
  // the index file (missing: VE_FILEDELETEFAIL), the BLOB file when it
  // exists.  Stops at the first failure.
  void DeleteDataFile();

  // Memory image of an in-memory table (the layout is drawn in
  // datafile_maintenance.cpp).  Except ResizeMemoryBuffer, each does
  // nothing and returns 0 unless the table is open and in memory.  The
  // image lives from BeginBufferLoad to EndBufferLoad, or from the first
  // SaveToBuffer to EndBufferSave; closing the table drops it.
  void BeginBufferLoad();
  // Bytes copied from the image at position (VE_OSEACCES on a read-only table).
  std::int32_t LoadFromBuffer(void* destination, std::int32_t position, std::int32_t count);
  void EndBufferLoad();
  void BeginBufferSave() {}
  // Writes into the image, growing it; count 0 cuts it at position.
  // VE_OSEACCES on a read-only table, VE_OSEINVALIDMEMLEN for a negative
  // position or count or an image beyond 2 GB.
  std::int32_t SaveToBuffer(const void* source, std::int32_t position, std::int32_t count);
  // Loads the image into the table (an empty image empties it) and drops
  // it.  The image must come from a table of the same structure
  // (VE_HEADERCORRUPT, nothing changed, otherwise); each file is cut to its
  // part of the image.  VE_OSEACCES on a read-only table, VE_TABLEOPEN
  // inside a transaction.
  void EndBufferSave();
  void ResizeMemoryBuffer(std::int32_t size);
  std::int32_t GetBufferSize() const;

 private:
  bool MemoryImageAllowed() const { return IsOpen() && InMemory(); }
  void CheckMemoryImage() const;
  // The memory image while it is taken or loaded (size 0: none).
  Dbbase::TZeroBuffer memoryImage_;

 private:
  friend class TRecord;

  // Definitions.
  const TFieldDefinition* FindDefinition(bool logical, std::uint16_t number) const;
  const TFieldDefinition& Definition(bool logical, std::uint16_t number) const;  // VE_INVALIDFIELDNAME
  void AllocateFieldDefinitions(std::uint16_t count);
  void UpdateDerivedFlags();
  void CheckRecordLayout();
  void CheckFileLength();
  [[noreturn]] void RaiseField(Dbbase::TErrorCode number, std::string_view field,
                               std::string_view index = {}) const;
  void ResetOpenState();
  std::string EncipheredHeaderString(std::string_view text, std::size_t max) const;
  std::string DecipheredHeaderString(const std::uint8_t* field, std::size_t max) const;

  // Records.
  TRecord* TakeRecordObject();
  void CalculateRecord(TRecord* record);
  std::int64_t SlotOffset(std::int32_t n) const {
    return DataHeaderSize + static_cast<std::int64_t>(FieldDefinitionBytes()) +
           static_cast<std::int64_t>(n - 1) * header_.PhysicalRecordSize;
  }
  std::int32_t FieldDefinitionBytes() const {
    return static_cast<std::int32_t>(header_.FieldCount * Dbbase::FieldDefinitionSize);
  }
  void SeekTo(std::int64_t offset);
  std::uint8_t* FieldSlot(const TFieldDefinition& d, std::uint8_t* buffer) const;
  const std::uint8_t* FieldSlot(const TFieldDefinition& d, const std::uint8_t* buffer) const;
  const Dbbase::TLanguageSettings& TableSettings();

  // Locks (datafile_locks.cpp).
  bool NoLocking() const { return Exclusive() || OSReadOnly(); }
  // Asserts the legal lock-state combinations (see the flags).
  void CheckLockState() const;
  class TLockStateCheck;
  bool UserLock(std::int32_t offset, std::int32_t length);
  std::int32_t CurrentPhysicalRecordNumber() const;
  // A record as the caller last saw it: its slot and its record ID (0 when
  // the ID was not known).  Change detection may move the position onto a
  // neighbour, or another user may give a deleted slot to a new record; an
  // operation notes this before its lock and compares after it.
  struct TRecordIdentity {
    std::int32_t Number = 0;
    std::int32_t ID = 0;
  };
  // recordID (not 0): the record the caller means, whatever is current.
  TRecordIdentity CurrentRecordIdentity(std::int32_t recordID = 0) const;
  bool IsCurrentRecord(const TRecordIdentity& wanted) const;
  // Other processes may change the table while this handle holds none of
  // the locks that keep them out.
  bool OthersMayWrite() const;
  // Gives back a record lock that an operation took and then had no use
  // for (its record was gone), inside a transaction too: nothing of that
  // record was changed.
  void ReleaseRecordLock(std::int32_t n);
  void ReleaseLocksOnClose();
  // Drops the record cache (and with it the current record) after another
  // user changed the table, keeping the position on the same record.
  void DropRecordsKeepingPosition();
  // Counts the positions found again by DropRecordsKeepingPosition, so that
  // a move learns that its target was re-established under it.
  std::uint32_t positionsRestored_ = 0;

  // Updates (datafile_update.cpp).
  class TUpdateJournal;
  void CheckUpdateAllowed();
  void ForEachUserIndex(const std::function<void(std::uint8_t)>& step);
  void FinishUpdate(bool forceIndexHeader);
  void FailUpdate(TUpdateJournal& journal);
  // The skeleton of append, modify and delete (datafile_update.cpp): body
  // makes the changes, noting each in the journal; a failure undoes them
  // (FailUpdate) and puts the position back on record restoreTo.  Either
  // way the current index is restored, refresh(failed) brings the range
  // and filters up to date, and the current record is positioned again.
  template <typename TBody, typename TRefresh>
  void RunUpdate(std::int32_t restoreTo, TBody&& body, TRefresh&& refresh);
  void TrimDataFile();
  void DeleteBlobs(std::uint8_t* scratch, std::int32_t n, TUpdateJournal& journal);
  void RequireCurrentRecord(const TRecordIdentity& wanted);
  // Find's search of the current index, without reading the record.
  bool SearchKey(bool isKey, const std::uint8_t* data, std::uint16_t fieldCount, bool nearest,
                 std::uint16_t partialLength);
  void RestoreCurrentRecord(std::int32_t n);
  std::vector<std::uint8_t> ReadBlobValue(std::int32_t firstBlock, std::int32_t recordNumber);
  std::int32_t WriteBlobValue(std::uint16_t field, std::int32_t recordNumber, const std::vector<std::uint8_t>& value);

  // Journal (datafile_journal.cpp).
  static std::uint64_t JournalIdentity(Dbbase::TFileHandler& data);
  void RecoverJournalOnOpen();
  void AttachJournal();
  void DetachJournal();
  // Starts capturing unless a capture runs; true when this call started it.
  bool BeginJournal();
  void CommitJournal(bool durable);
  void DiscardJournal();
  bool RecoverOthersJournal();
  // PerformChangeDetection without the look at the journal; all: every
  // cache goes, whatever the counters say (after a replay).
  bool DetectOthersChanges(bool all = false);
  // The open's replay through plain descriptors of the three files (a
  // handle without a journal of its own uses it too); the state Recover
  // found, jsNone when there was nothing to do.
  Dbbase::TJournalState RecoverJournalThroughPlainFiles();
  std::unique_ptr<Dbbase::TJournal> journal_;
  std::int64_t journalBudget_ = Dbbase::DefaultJournalMemoryBudget;
  bool journalNeedsRecovery_ = false;

  // Companion files (datafile_companions.cpp).
  void PrepareCompanion(Dbbase::TFileHandler& file);
  void CreateCompanions();
  void OpenCompanions();
  // Reads the three headers again under the engine read lock (taken when
  // not held) and drops what was read with any that changed; the lock
  // stays.  The open reads them before it holds a lock.
  void ConfirmHeadersUnderReadLock();
  void CloseCompanions();
  void AddIndexes(std::uint8_t keyCount, const Dbindx::TKeyDefinition* keys);
  bool IndexHasPrimaryKey() const;
  std::int32_t IndexReadAheadCount(std::int32_t count, bool forward);
  void FlushCompanions(bool adjust, bool forceHeader, bool forceIndexHeader);
  void ClearCompanions(bool adjust);
  void ReleaseCompanions();
  void SetCompanionWriteThrough(bool on);
  void FlushCompanionsToDisk();
  bool BlobFileUsed() const;
  // The first-block offset that a record image's BLOB field holds in the
  // record as this handle now sees it (into stored); VE_RECNOTFOUND when the record
  // was deleted or its slot holds another record.
  Dbbase::TErrorCode CurrentBlobValue(const TFieldDefinition& d, const std::uint8_t* buffer, std::int32_t& stored);
  // The size of the open BLOB buffer a stored negative value names; 0 when
  // it names none.
  std::int32_t OpenBlobSize(std::int32_t stored);
  void CalculateExpressionFields(std::uint8_t* buffer);
  // Writes back and drops every cached record before the logical record
  // size changes (VE_TABLEOPEN while a transaction holds changes in the cache).
  void DropRecordCacheForMapping();

  std::unique_ptr<Dbindx::TIndexFile> indexFile_;
  std::unique_ptr<Dbblob::TBlobFile> blobFile_;
  struct TCompanionOwners;
  std::unique_ptr<TCompanionOwners> owners_;

  TDataHeaderData header_;
  std::vector<std::unique_ptr<TFieldDefinition>> physicalFields_;
  std::vector<std::unique_ptr<TFieldDefinition>> logicalFields_;
  std::uint32_t physicalRecordSize_ = 0;
  std::int32_t recordsPer32K_ = 0;
  std::uint16_t calculatedLength_ = 0;

  bool repairing_ = false;
  bool restructuring_ = false;
  bool temporary_ = false;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  bool hasValidityChecks_ = false;
  bool hasDefaults_ = false;
  bool hasCalculatedFields_ = false;

  // Lock and transaction state (set by the locking and transaction code).
  //
  //   dataWriteLocked_     this handle holds the data file's write byte
  //   readLocked_          an operation's engine read lock (the index and
  //                        BLOB files' read slots)
  //   writeLocked_         the engine write lock of an update (the write
  //                        byte and both write regions)
  //   userReadLocked_      the user's read lock of the table (read slots)
  //   userWriteLocked_     the user's lock of the whole table
  //   transactionActive_   a transaction is running
  //   transactionLocked_   the running transaction holds the write byte
  //                        (in exclusive use: nobody else writes anyway)
  //   transactionModified_ changes were made since the transaction began
  //                        (set by every update; read only inside one)
  //
  // Legal combinations, checked at the start and end of every lock and
  // transaction operation (CheckLockState):
  //   - a closed file holds no lock and runs no transaction;
  //   - exclusive or read-only-system use takes no byte-range lock (a
  //     transaction there is only transactionLocked_);
  //   - readLocked_ never with userReadLocked_ (the user's lock takes over
  //     the operation's slots), nor with writeLocked_ or transactionLocked_
  //     (the read slots lie inside the write regions: the write lock
  //     supersedes the read lock);
  //   - writeLocked_ and a shared transactionLocked_ imply dataWriteLocked_
  //     (a commit or rollback ends transactionActive_ first and releases
  //     the transaction's lock last).
  bool dataWriteLocked_ = false;
  bool readLocked_ = false;
  bool writeLocked_ = false;
  bool userReadLocked_ = false;
  bool userWriteLocked_ = false;
  bool transactionActive_ = false;
  bool transactionLocked_ = false;
  bool transactionModified_ = false;
  // Physical record numbers whose user lock this object holds, in the
  // order taken.
  std::vector<std::int32_t> recordWriteLocks_;
  // The same numbers for lookups: a transaction may hold a lock for every
  // record it appended.
  std::unordered_set<std::int32_t> recordWriteLockSet_;
  // The listed records have no lock byte of their own: the whole-table
  // region, taken over them, holds them all until they are all released.
  bool recordLocksAsTable_ = false;
  std::int32_t engineLockRetryCount_ = Dbbase::EngineLockRetryCount;
  std::uint32_t engineLockRetryWait_ = Dbbase::EngineLockRetryWait;

  pPasswordCallback passwordCallback_;
  pProgressCallback repairProgressCallback_;
  pProgressCallback indexProgressCallback_;
  pProgressCallback restructureProgressCallback_;
  pDataLostCallback dataLostCallback_;
  pLogCallback repairLogCallback_;

  // Record cache.
  TRecordCache cache_;
  std::int32_t cacheCapacity_ = 0;
  TRecord* currentRecord_ = nullptr;
  std::int32_t cacheHits_ = 0;
  std::int32_t cacheMisses_ = 0;
  std::int32_t blockReads_ = 0;
  std::int32_t blockWrites_ = 0;
  // Scratch buffers kept between calls so that reads and write-backs do not
  // allocate in the steady state.
  Dbbase::TZeroBuffer blockBuffer_;
  Dbbase::TZeroBuffer writeBuffer_;
  std::vector<TRecord*> runList_;
  std::shared_ptr<const Dbbase::TLanguageSettings> settings_;

  // Navigation (datafile_navigation.cpp).
  std::uint16_t KeyPrefixLength(const Dbindx::TKeyDefinition& definition, std::uint16_t fieldCount) const;
  bool CurrentIsNonUniqueSecondary() const;
  Dbbase::TErrorCode CopyCurrentRecord(std::uint8_t* buffer, Dbbase::TErrorCode atEnd);
  // Loads the record a one-step move reached and copies it to buffer.
  Dbbase::TErrorCode LoadSteppedRecord(std::uint8_t* buffer, bool forward);
  void PositionOnKey(const std::uint8_t* key, bool keepBounds);
  void FillNewIndex(std::uint8_t index, bool primaryWasMissing);
  void CheckIndexChangeAllowed() const;
  void ClearDeletedSlotsInLiveBitmap();
  bool FilterBitmapsBuilt() const;
  void EnsurePhysicalOrderBitmap();
  // The range as last set, for clones (the index file keeps its own copy).
  std::vector<std::uint8_t> rangeStartKey_, rangeEndKey_;

  // ======== Repair (datafile_repair.cpp) ========
 public:
  // Checks and mends a closed table: it must be set for exclusive use
  // (VE_NEEDEXCLACCESS) and, when mending, not read-only (VE_OSEACCES); an open
  // one is refused (VE_TABLEOPEN), an in-memory one left alone.  The repair
  // opens the table itself and closes it again, also when it fails; the
  // repairing flag is set in between.  Each finding goes to the repair log
  // callback as one line, and progress to the repair progress callback after
  // every slot; both callbacks stay set afterwards.  verifyOnly changes no
  // byte of the three files: it repairs scratch copies (in the session's
  // temporary-file place) and reports each finding as "error not fixed".
  // No record that could be read before is lost (datafile_repair.cpp).
  void RepairDataFile(bool verifyOnly);
  // One line to the repair log, cut to 255 characters.
  void DoRepairLog(const std::string& line);
  void DoRepairProgress(std::int32_t currentRecord, std::uint16_t percentDone);

 private:
  void RepairInPlace(bool reportOnly);
  void VerifyByRepairingCopy();
  void RepairOpenTable();
  void SyncBlobFileWithFields();
  // False when the record had to leave the table (a unique key that
  // another record holds).
  bool RepairLiveRecord(TRecord* record, bool withBlobs, bool keysNow);
  bool AddRecordKeysInRepair(TRecord* record, bool withBlobs);
  // Builds the record's key for every user index into repairKeys_; false
  // when one of them is a key violation.
  bool KeysFitInRepair(const std::uint8_t* buffer);
  bool RepairableIndex(std::uint8_t index) const;
  void AddKeysInRepair(const std::uint8_t* buffer, std::int32_t n);
  void RemoveRecordInRepair(TRecord* record, bool withBlobs);
  void DeleteSlotInRepair(TRecord* record, bool withBlobs);
  void ForEachStoredBlobInRepair(std::uint8_t* buffer,
                                 const std::function<void(std::uint16_t, bool, std::int32_t)>& step);
  void AddDeletedKeyInRepair(TRecord* record);
  struct TRepairWalk;
  TRepairWalk* repairWalk_ = nullptr;  // while the slots are walked
  bool repairReportOnly_ = false;
  std::vector<std::uint8_t> repairKeys_;
};

// Guarded blocks of the engine locks.  A guard releases only a lock its
// own operation took (an enclosing operation's lock stays), calls Release at
// the normal end (which raises when the unlock fails) and releases silently,
// keeping the error being raised, when an error leaves the block.
//
// The read lock over one operation, in one of three modes:
//   rlNow       taken at once (running change detection; Changed tells
//               whether another user had changed the table);
//   rlIfStrict  taken at once only with strict change detection (moves:
//               otherwise the record layer takes it when a record must come
//               from disk);
//   rlLazily    never taken here: the record, index or BLOB layer takes it
//               when it must read from disk.
// Whichever way it was taken, a read lock the operation found not held at
// its start is released at its end: a read slot that outlived the call
// would keep every other user's update waiting until it timed out.
enum TReadLockMode : std::uint8_t { rlNow, rlIfStrict, rlLazily };

class TDataReadLock {
 public:
  explicit TDataReadLock(TDataFile& file, TReadLockMode mode = rlNow);
  ~TDataReadLock();
  TDataReadLock(const TDataReadLock&) = delete;
  TDataReadLock& operator=(const TDataReadLock&) = delete;
  bool Changed() const { return changed_; }
  void Release();

 private:
  TDataFile& file_;
  bool had_;
  bool changed_ = false;
};

class TDataWriteLock {
 public:
  explicit TDataWriteLock(TDataFile& file);
  ~TDataWriteLock();
  TDataWriteLock(const TDataWriteLock&) = delete;
  TDataWriteLock& operator=(const TDataWriteLock&) = delete;
  void Release();

 private:
  TDataFile& file_;
  bool took_ = false;
};

}  // namespace Dbdata
