// TDataFile: the current index, index keys of records, moves, find, ranges,
// bookmarks, and adding and dropping indexes of an open table.
//
// The position itself (current index, entry, BOF/EOF, range) is kept by the
// index file; the data file builds keys, asks the index file to move, and
// then loads the record at the new position into the record cache as the
// current record (pinned until the next load).
//
// Key of a record for an index over fields F1..Fn (KeySize bytes, zero
// first):
//
//   per field   1 presence byte (1 value, 0 null)
//               PhysicalSize bytes of the value in key form (keyenc.h)
//               a descending field of an index that is not descending as
//               a whole, in a table without language, is inverted (each
//               byte b -> 255 - b; a string's terminating byte stays 0)
//   suffix      non-unique secondary index only: the record ID of the ID
//               source, 4 bytes big-endian with the sign bit inverted
//
// Bookmark: in physical order the 4-byte little-endian physical record
// number; otherwise the current index entry's key (KeySize bytes, all zero
// when there is no entry).
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/keyenc.h"
#include "engine/base/language.h"
#include "engine/base/session.h"
#include "engine/base/textutil.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/expr/filtertoken.h"
#include "engine/index/filter.h"
#include "engine/index/indexfile.h"
#include "engine/index/keydef.h"

namespace Dbdata {

using namespace Dbbase;
using Dbindx::TKeyDefinition;

// The read lock around one move (TDataReadLock, rlIfStrict): with strict
// change detection it is taken first (running change detection); otherwise
// the record layer takes it when a record must come from disk.  A move made
// by change detection itself runs under the lock that detected the change,
// which stays.
// ---- index selection and information --------------------------------------------------

std::uint8_t TDataFile::GetKeyIndex() const { return indexFile_->GetKeyIndex(); }

std::string TDataFile::GetKeyName() const { return indexFile_->GetKeyName(); }

bool TDataFile::GetPhysicalOrder() const { return indexFile_->PhysicalOrder(); }

void TDataFile::SetKeyIndex(std::uint8_t index) {
  if (index == indexFile_->GetKeyIndex()) return;
  TDataReadLock lock(*this);
  indexFile_->CancelRange();
  rangeStartKey_.clear();
  rangeEndKey_.clear();
  indexFile_->SetKeyIndex(index);
  if (indexFile_->GetKeyIndex() != index) {
    // The index stays as it was, without its range.
    RefreshRangeAndFilters();
    RaiseError(VE_INVALIDINDEXNAME, FileName(), {}, std::to_string(index));
  }
  RefreshRangeAndFilters();
  RepositionCurrentRecord();
}

void TDataFile::SetKeyName(std::string_view name) {
  const std::string wanted = Cp1252UpperCase(AllTrim(name));
  if (wanted == Cp1252UpperCase(AllTrim(indexFile_->GetKeyName())) && !indexFile_->PhysicalOrder() &&
      indexFile_->GetKeyIndex() != Dbindx::InternalKeyIndex)
    return;
  TDataReadLock lock(*this);
  indexFile_->CancelRange();
  rangeStartKey_.clear();
  rangeEndKey_.clear();
  const std::uint8_t previous = indexFile_->GetKeyIndex();
  indexFile_->SetKeyName(name);
  // The index file falls back to the primary index for an unknown name;
  // the table then stays on its index, without its range.
  if (Cp1252UpperCase(AllTrim(indexFile_->GetKeyName())) != wanted) {
    indexFile_->SetKeyIndex(previous);
    RefreshRangeAndFilters();
    RaiseError(VE_INVALIDINDEXNAME, FileName(), {}, std::string(name));
  }
  RefreshRangeAndFilters();
  RepositionCurrentRecord();
}

std::uint8_t TDataFile::GetKeyCount() const { return indexFile_->GetKeyCount(); }

void TDataFile::GetKeyFields(std::uint8_t index, std::array<std::uint16_t, 16>& fieldNumbers) const {
  fieldNumbers = indexFile_->GetKeyFields(index);
}

void TDataFile::GetKeyDefinition(std::uint8_t index, TKeyDefinition& definition) const {
  definition = indexFile_->GetKeyDefinition(index);
}

std::uint8_t TDataFile::GetKeyFieldCount() const {
  const std::uint8_t k = indexFile_->GetKeyIndex();
  return k < Dbindx::KeySlotCount ? indexFile_->GetKeyFieldCount(k) : 0;
}

bool TDataFile::GetKeyUnique() const {
  const std::uint8_t k = indexFile_->GetKeyIndex();
  return k < Dbindx::KeySlotCount && indexFile_->GetKeyUnique(k);
}

std::uint16_t TDataFile::GetKeySize() const { return indexFile_->GetKeySize(); }
std::int32_t TDataFile::GetIndexPageCacheHits() const { return indexFile_->GetIndexPageCacheHits(); }
std::int32_t TDataFile::GetIndexPageCacheMisses() const { return indexFile_->GetIndexPageCacheMisses(); }
std::int32_t TDataFile::GetIndexPageReads() const { return indexFile_->GetIndexPageReads(); }
std::int32_t TDataFile::GetIndexPageWrites() const { return indexFile_->GetIndexPageWrites(); }

bool TDataFile::CurrentIsNonUniqueSecondary() const {
  const std::uint8_t k = indexFile_->GetKeyIndex();
  return k >= 1 && k <= indexFile_->GetKeyCount() && !indexFile_->GetKeyUnique(k);
}

// ---- keys of records -------------------------------------------------------------------

void TDataFile::PrepareDataForIndex(const TFieldDefinition& definition, const std::uint8_t* value,
                                    std::uint8_t* keyField, bool caseInsensitive, bool descending) {
  TKeyField f;
  f.DataType = definition.DataType;
  f.PhysicalSize = definition.PhysicalSize;
  f.CaseInsensitive = caseInsensitive;
  f.Language = header_.LanguageID;
  f.Sort = header_.SortID;
  EncodeKeyValue(f, value, keyField);
  if (descending && header_.LanguageID == 0) {
    std::size_t n = definition.PhysicalSize;
    if (definition.DataType == dtString && n > 0) --n;  // the terminator stays 0
    FlipBuffer(keyField, n);
  }
}

void TDataFile::GetKeyValues(const std::uint8_t* record, std::uint8_t* key, const std::uint8_t* idSource,
                             const TKeyDefinition* definition) {
  TKeyDefinition primary;
  if (!definition) {
    if (indexFile_->GetKeyIndex() < Dbindx::KeySlotCount) {
      definition = &indexFile_->CurrentKeyDefinition();
    } else {
      primary = indexFile_->GetKeyDefinition(0);
      definition = &primary;
    }
  }
  const TKeyDefinition& d = *definition;
  const std::size_t keySize = std::min<std::size_t>(d.KeySize, Dbindx::MaxKeySize);
  std::memset(key, 0, keySize);
  std::array<std::uint8_t, 264> value{};
  std::size_t pos = 0;
  for (int i = 0; i < Dbindx::MaxKeyFields && i < d.KeyFieldCount && d.KeyFields[i] != 0; ++i) {
    const TFieldDefinition& fd = Definition(false, d.KeyFields[i]);
    const std::size_t segment = 1u + fd.PhysicalSize;
    // A definition whose fields do not fit its key size is damaged; it is
    // refused rather than written past the caller's KeySize bytes.
    if (pos + segment > keySize) RaiseError(VE_INVALIDKEYSIZE, FileName(), {}, d.KeyName);
    bool isNull = false;
    GetField(false, d.KeyFields[i], record, value.data(), isNull);
    TKeyField f;
    f.DataType = fd.DataType;
    f.PhysicalSize = fd.PhysicalSize;
    f.CaseInsensitive = d.KeyCaseInsensitive;
    f.Descending = !d.KeyDescending && d.KeyFieldDescending[i];
    f.Language = header_.LanguageID;
    f.Sort = header_.SortID;
    EncodeKeySegment(f, isNull ? nullptr : value.data(), key + pos);
    pos += segment;
  }
  if (CurrentIsNonUniqueSecondary() && idSource && pos + 4 <= keySize)
    FlipLongintBits(GetRecordID(idSource), key + pos);
}

void TDataFile::GetDeletedKeyValues(const std::uint8_t* record, std::uint8_t* key, const std::uint8_t* idSource) {
  key[0] = record[RecordStateOffset];
  FlipLongintBits(GetRecordID(idSource), key + 1);
}

// Bytes of the first fieldCount fields of an index's keys.
std::uint16_t TDataFile::KeyPrefixLength(const TKeyDefinition& definition, std::uint16_t fieldCount) const {
  std::uint32_t length = 0;
  for (int i = 0; i < fieldCount && i < definition.KeyFieldCount && i < Dbindx::MaxKeyFields; ++i) {
    const TFieldDefinition* fd = FindDefinition(false, definition.KeyFields[i]);
    if (!fd) break;
    length += 1u + fd->PhysicalSize;
  }
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(length, definition.KeySize));
}

// ---- loading the current record ------------------------------------------------------------

void TDataFile::RefreshCurrentRecord(int direction, bool readAhead) {
  for (int attempt = 0;; ++attempt) {
    const std::int32_t n = indexFile_->GetRecordNumber();
    PutRecord(currentRecord_);
    currentRecord_ = nullptr;
    if (n == 0) return;
    TRecord* r = nullptr;
    // A false result means another user changed the table; change
    // detection has re-established the position, which is read again.
    if (GetRecord(n, readAhead, !indexFile_->PhysicalOrder(), direction, r)) {
      currentRecord_ = r;
      return;
    }
    if (attempt >= MaxLoadAttempts) RaiseError(VE_FILECORRUPT, FileName());
  }
}

TErrorCode TDataFile::CopyCurrentRecord(std::uint8_t* buffer, TErrorCode atEnd) {
  if (atEnd != 0 || !currentRecord_) {
    if (buffer) InitRecord(buffer);
    return atEnd != 0 ? atEnd : static_cast<TErrorCode>(VE_EOF);
  }
  if (buffer) std::memcpy(buffer, currentRecord_->GetRecordBufferPtr(), GetLogicalRecordSize());
  return 0;
}

// ---- live records of a table without primary index --------------------------------------

// The index file builds its live-record bitmap from the internal index,
// which the data file keeps only in tables with a primary index; in a table
// without one it sets every bit, and deleted slots would show up in physical
// order and in every record count.  The data file knows the deleted slots
// from their state byte and clears their bits here, after each rebuild.
void TDataFile::ClearDeletedSlotsInLiveBitmap() {
  if (!indexFile_->GetNoPrimaryKey() || !indexFile_->FilterMode()) return;
  Dbbase::TRecordBitmap& live = indexFile_->LiveBitmap();
  if (live.Empty()) return;
  for (int attempt = 0;; ++attempt) {
    const std::int32_t used = GetPhysicalRecordsUsed();
    bool changed = false;
    for (std::int32_t n = 1; n <= used; ++n) {
      TRecord* r = nullptr;
      if (!GetRecord(n, true, false, 1, r)) {
        changed = true;
        break;
      }
      TPinnedRecord pin(r);
      if (r && r->GetIsDeleted()) live.TurnOff(n);
    }
    if (!changed) return;
    // Another user changed the table meanwhile; change detection rebuilt
    // the bitmaps, so the deleted slots are cleared again from the start.
    if (attempt >= MaxLoadAttempts) RaiseError(VE_FILECORRUPT, FileName());
  }
}

// The index file opens a table without primary index in physical order with
// every slot live; the first use after that corrects it.  Filters only take
// records away, so more visible records than the table holds is the sign.
void TDataFile::EnsurePhysicalOrderBitmap() {
  if (!indexFile_->IsOpen() || !indexFile_->GetNoPrimaryKey() || !indexFile_->FilterMode()) return;
  if (indexFile_->FilterRecordCount() <= indexFile_->GetHeaderRecordCount()) return;
  RefreshRangeAndFilters();
  RepositionCurrentRecord();
}

// ---- keeping the position valid ----------------------------------------------------------------

bool TDataFile::GetFiltersInEffect() const { return indexFile_->GetFiltersInEffect(); }

bool TDataFile::GetRangeInEffect() const { return indexFile_->GetRangeActive(); }

void TDataFile::RefreshRangeAndFilters() {
  if (!indexFile_->IsOpen()) return;
  // Filter mode follows the order and the filters (an index dropped or
  // added may have turned index 0 into physical order or back).
  indexFile_->CheckForActiveFilters();
  indexFile_->UpdateRange();
  if (indexFile_->PhysicalOrder() || GetFiltersInEffect()) {
    indexFile_->UpdateAllFilters();
    ClearDeletedSlotsInLiveBitmap();
    indexFile_->RebuildFilterBitmap();
  }
}

// An update of one record's bits needs the bitmaps of the whole table; the
// index file releases them whenever it leaves filter mode, as it does while
// an update selects each index in turn to change its keys.  Then they are
// rebuilt whole instead.
bool TDataFile::FilterBitmapsBuilt() const {
  return !indexFile_->LiveBitmap().Empty() && !indexFile_->FilterBitmap().Empty();
}

void TDataFile::RefreshRangeAndFilterUpdate(std::int32_t recordNumber, const std::uint8_t* buffer) {
  indexFile_->UpdateRange();
  if (!indexFile_->PhysicalOrder() && !GetFiltersInEffect()) return;
  if (!FilterBitmapsBuilt()) return RefreshRangeAndFilters();
  indexFile_->UpdateRecordInBitmap(recordNumber, buffer, GetLogicalRecordSize());
  indexFile_->RebuildFilterBitmap();
}

void TDataFile::RefreshRangeAndFilterDelete(std::int32_t recordNumber) {
  indexFile_->UpdateRange();
  if (!indexFile_->PhysicalOrder() && !GetFiltersInEffect()) return;
  if (!FilterBitmapsBuilt()) return RefreshRangeAndFilters();
  indexFile_->DeleteRecordInBitmap(recordNumber);
}

// Finds key (a full key of the current index) with nearest on and loads the
// record there; past the last key the last record is taken.
void TDataFile::PositionOnKey(const std::uint8_t* key, bool keepBounds) {
  indexFile_->Find(key, true, keepBounds);
  if (indexFile_->GetEOF() && !keepBounds) indexFile_->GotoLastRecord();
  RefreshCurrentRecord(1);
}

void TDataFile::RepositionCurrentRecord() {
  if (!indexFile_->IsOpen()) return;
  if (indexFile_->PhysicalOrder()) {
    if (currentRecord_ && currentRecord_->GetRecordNumber() > 0)
      indexFile_->GotoRecordNumber(currentRecord_->GetRecordNumber());
    else
      indexFile_->GotoFirstRecord();
    RefreshCurrentRecord(1);
    return;
  }
  std::array<std::uint8_t, Dbindx::MaxKeySize> key{};
  const std::uint16_t size = indexFile_->GetKeySize();
  if (currentRecord_ && currentRecord_->GetRecordNumber() > 0) {
    // A record deleted meanwhile still holds its values: its key finds the
    // record that took its place in index order.
    const std::uint8_t* buffer = currentRecord_->GetRecordBufferPtr();
    GetKeyValues(buffer, key.data(), buffer);
  } else if (indexFile_->GetKeyDescending(indexFile_->GetKeyIndex())) {
    // No current record: the first key in index order.
    std::memset(key.data(), 0xFF, size);
  }
  PositionOnKey(key.data(), false);
}

// ---- moves ---------------------------------------------------------------------------------

std::int32_t TDataFile::GetRecordNumber() const { return indexFile_->GetSequenceNumber(); }
std::int32_t TDataFile::GetPhysicalRecordNumber() const { return indexFile_->GetRecordNumber(); }
std::int32_t TDataFile::GetRecordCount() const {
  // Counting may first have to build the physical-order bitmap, which reads
  // records; the read lock that reading takes ends with the count, as it
  // does with a move.
  TDataFile& self = const_cast<TDataFile&>(*this);
  TDataReadLock lock(self, rlIfStrict);
  self.EnsurePhysicalOrderBitmap();
  return indexFile_->GetRecordCount();
}
std::int32_t TDataFile::GetActualRecordCount() const { return indexFile_->GetHeaderRecordCount(); }
bool TDataFile::GetBOF() const { return indexFile_->GetBOF(); }
bool TDataFile::GetEOF() const { return indexFile_->GetEOF(); }

void TDataFile::SetToBegin() {
  TDataReadLock lock(*this, rlIfStrict);
  EnsurePhysicalOrderBitmap();
  indexFile_->GotoFirstRecord();
  indexFile_->SkipIndexKeys(-1);
  indexFile_->SetBOF(true);
  RefreshCurrentRecord(1);
}

void TDataFile::SetToEnd() {
  TDataReadLock lock(*this, rlIfStrict);
  EnsurePhysicalOrderBitmap();
  indexFile_->GotoLastRecord();
  indexFile_->SkipIndexKeys(1);
  indexFile_->SetEOF(true);
  RefreshCurrentRecord(2);
}

TErrorCode TDataFile::GetNextRecord(std::uint8_t* buffer) {
  TDataReadLock lock(*this, rlIfStrict);
  EnsurePhysicalOrderBitmap();
  if (indexFile_->GetBOF())
    indexFile_->GotoFirstRecord();
  else
    indexFile_->SkipIndexKeys(1);
  if (indexFile_->GetEOF() || indexFile_->GetRecordNumber() == 0) {
    indexFile_->SetEOF(true);
    return CopyCurrentRecord(buffer, VE_EOF);
  }
  return LoadSteppedRecord(buffer, true);
}

TErrorCode TDataFile::GetPriorRecord(std::uint8_t* buffer) {
  TDataReadLock lock(*this, rlIfStrict);
  EnsurePhysicalOrderBitmap();
  if (indexFile_->GetEOF())
    indexFile_->GotoLastRecord();
  else
    indexFile_->SkipIndexKeys(-1);
  if (indexFile_->GetBOF() || indexFile_->GetRecordNumber() == 0) {
    indexFile_->SetBOF(true);
    return CopyCurrentRecord(buffer, VE_BOF);
  }
  return LoadSteppedRecord(buffer, false);
}

// The step was taken over cached pages; reading its record may find that
// another user changed the table, and change detection then finds the
// position again from the key stepped onto (the first key at or after it).
// When that key has gone, the position found lies after it, or on the last
// key when nothing follows: a forward move that lands behind its target has
// nothing left to reach, and a backward move that lands past it steps back
// once more.  Either way the move never returns a record it already passed.
TErrorCode TDataFile::LoadSteppedRecord(std::uint8_t* buffer, bool forward) {
  std::array<std::uint8_t, Dbindx::MaxKeySize> target, reached;
  for (int attempt = 0;; ++attempt) {
    const std::uint32_t restored = positionsRestored_;
    GetBookmark(target.data());
    RefreshCurrentRecord(forward ? 1 : 2);
    if (restored == positionsRestored_ || !currentRecord_) return CopyCurrentRecord(buffer, 0);
    GetBookmark(reached.data());
    int order = 0;
    CompareBookmarks(reached.data(), target.data(), order);
    if (forward ? order >= 0 : order <= 0) return CopyCurrentRecord(buffer, 0);
    if (forward) {
      indexFile_->SetEOF(true);
      return CopyCurrentRecord(buffer, VE_EOF);
    }
    indexFile_->SkipIndexKeys(-1);
    if (indexFile_->GetBOF() || indexFile_->GetRecordNumber() == 0) {
      indexFile_->SetBOF(true);
      return CopyCurrentRecord(buffer, VE_BOF);
    }
    if (attempt >= MaxLoadAttempts) RaiseError(VE_FILECORRUPT, FileName());
  }
}

TErrorCode TDataFile::GetCurrentRecord(std::uint8_t* buffer, bool lock, std::int32_t recordID) {
  TDataReadLock readLock(*this, rlIfStrict);
  EnsurePhysicalOrderBitmap();
  if (indexFile_->GetBOF()) return CopyCurrentRecord(buffer, VE_BOF);
  if (indexFile_->GetEOF() || indexFile_->GetRecordNumber() == 0) return CopyCurrentRecord(buffer, VE_EOF);
  if (!currentRecord_ || currentRecord_->GetRecordNumber() != indexFile_->GetRecordNumber())
    RefreshCurrentRecord(1);
  if (lock) {
    // Taking the lock runs change detection, which moves the position onto
    // a neighbour when another user deleted this record: the caller must
    // learn that, not go on to edit the neighbour.
    const TRecordIdentity wanted = CurrentRecordIdentity(recordID);
    if (recordID != 0 && wanted.Number == 0) {
      if (buffer) InitRecord(buffer);
      return VE_RECNOTFOUND;
    }
    const bool held = CheckForRecordWriteLock(wanted.Number);
    UserWriteLockRecord(wanted.Number);
    bool same = false;
    try {
      if (!currentRecord_ || currentRecord_->GetRecordNumber() != indexFile_->GetRecordNumber())
        RefreshCurrentRecord(1);
      same = IsCurrentRecord(wanted);
    } catch (...) {
      // The lock taken here goes with the failure.
      KeepingError([&] { if (!held) ReleaseRecordLock(wanted.Number); });
      throw;
    }
    if (!same) {
      if (!held) ReleaseRecordLock(wanted.Number);
      if (buffer) InitRecord(buffer);
      return VE_RECNOTFOUND;
    }
  } else if (recordID != 0 && !IsCurrentRecord(CurrentRecordIdentity(recordID))) {
    if (buffer) InitRecord(buffer);
    return VE_RECNOTFOUND;
  }
  return CopyCurrentRecord(buffer, 0);
}

void TDataFile::SetToRecordNumber(std::int32_t n) {
  TDataReadLock lock(*this, rlIfStrict);
  EnsurePhysicalOrderBitmap();
  if (indexFile_->PhysicalOrder())
    indexFile_->GotoRecordNumber(n);
  else
    indexFile_->GotoSequenceNumber(n);
  RefreshCurrentRecord(1);
}

// ---- find --------------------------------------------------------------------------------------

// The answer is about the record the search leaves current: when reading
// that record found another user's changes (change detection dropped the
// caches and put the position back by its key, possibly onto a neighbour),
// the search is made again over the fresh caches.
bool TDataFile::Find(bool isKey, const std::uint8_t* data, std::uint16_t fieldCount, bool nearest,
                     std::uint16_t partialLength, std::uint8_t* buffer) {
  if (!data) return false;
  TDataReadLock lock(*this, rlIfStrict);
  bool result = false;
  for (int attempt = 0;; ++attempt) {
    const std::uint32_t restored = positionsRestored_;
    result = SearchKey(isKey, data, fieldCount, nearest, partialLength);
    if (indexFile_->GetEOF()) indexFile_->GotoLastRecord();
    RefreshCurrentRecord(1, false);
    if (restored == positionsRestored_) break;
    if (attempt >= MaxLoadAttempts) RaiseError(VE_FILECORRUPT, FileName());
  }
  if (buffer && currentRecord_) std::memcpy(buffer, currentRecord_->GetRecordBufferPtr(), GetLogicalRecordSize());
  return result;
}

bool TDataFile::SearchKey(bool isKey, const std::uint8_t* data, std::uint16_t fieldCount, bool nearest,
                          std::uint16_t partialLength) {
  const std::uint8_t index = indexFile_->GetKeyIndex();
  const TKeyDefinition d = indexFile_->GetKeyDefinition(index < Dbindx::KeySlotCount ? index : 0);
  const std::uint16_t size = indexFile_->GetKeySize();
  std::array<std::uint8_t, Dbindx::MaxKeySize> key{};
  if (isKey)
    std::memcpy(key.data(), data, size);
  else
    GetKeyValues(data, key.data(), data);

  const bool wholeKeyIndex = index == 0 || (index <= indexFile_->GetKeyCount() && d.KeyUnique);
  bool result;
  if (wholeKeyIndex && (fieldCount >= d.KeyFieldCount || (fieldCount == 0 && partialLength == 0))) {
    result = indexFile_->Find(key.data(), nearest);
  } else {
    if (fieldCount == 0 && partialLength == 0) fieldCount = d.KeyFieldCount;
    fieldCount = std::min<std::uint16_t>(fieldCount, d.KeyFieldCount);
    std::uint32_t length = KeyPrefixLength(d, fieldCount);
    if (partialLength > 0 && fieldCount < d.KeyFieldCount) {
      const TFieldDefinition* next = FindDefinition(false, d.KeyFields[fieldCount]);
      const std::uint32_t part = next ? std::min<std::uint32_t>(partialLength, next->PhysicalSize) : 0;
      length += part + 1;
    }
    length = std::min<std::uint32_t>(length, size);
    // The first possible key with that prefix: the lowest bytes in index
    // order after it.
    if (d.KeyDescending)
      SetHighBytes(key.data(), static_cast<std::uint16_t>(length), size);
    else
      SetLowBytes(key.data(), static_cast<std::uint16_t>(length), size);
    indexFile_->Find(key.data(), true);
    const std::uint8_t* entry = indexFile_->GetKeyEntryPtr();
    result = entry && !indexFile_->GetEOF() && length > 0 &&
             indexFile_->CompareKeys(entry, key.data(), static_cast<int>(length), d.KeyDescending) == 0;
  }
  return result;
}

bool TDataFile::ExactFind(const std::uint8_t* record, std::uint8_t* buffer) {
  if (!record) return false;
  TDataReadLock lock(*this, rlIfStrict);
  std::array<std::uint8_t, Dbindx::MaxKeySize> key{};
  GetKeyValues(record, key.data(), record);
  std::uint16_t length = indexFile_->GetKeySize();
  if (CurrentIsNonUniqueSecondary() && length >= 4) length = static_cast<std::uint16_t>(length - 4);
  const bool result = indexFile_->ExactFind(key.data(), length);
  RefreshCurrentRecord(1, false);
  if (buffer && currentRecord_) std::memcpy(buffer, currentRecord_->GetRecordBufferPtr(), GetLogicalRecordSize());
  return result;
}

// ---- ranges ------------------------------------------------------------------------------------

void TDataFile::SetRange(bool isKey, const std::uint8_t* startData, std::uint16_t startFieldCount,
                         const std::uint8_t* endData, std::uint16_t endFieldCount) {
  TDataReadLock lock(*this, rlIfStrict);
  if (indexFile_->PhysicalOrder()) return;  // no keys to bound
  const std::uint8_t index = indexFile_->GetKeyIndex();
  const TKeyDefinition d = indexFile_->GetKeyDefinition(index < Dbindx::KeySlotCount ? index : 0);
  const std::uint16_t size = indexFile_->GetKeySize();
  const bool nonUnique = CurrentIsNonUniqueSecondary();
  // A missing start or end (the component layer passes none for a range
  // buffer that was not modified) is an open end: the first possible key
  // in index order for the start and the last possible key for the end.
  // Ascending, those are all 0x00 and all 0xFF; a wholly descending index
  // reverses its comparison, so there they are all 0xFF and all 0x00.  In
  // a table with a language the first byte, a presence byte, already
  // decides every comparison with them.
  auto build = [&](const std::uint8_t* data, std::uint16_t fieldCount, bool start) {
    std::vector<std::uint8_t> key(Dbindx::MaxKeySize, 0);
    const std::uint8_t low = d.KeyDescending ? 0xFF : 0x00;
    const std::uint8_t high = d.KeyDescending ? 0x00 : 0xFF;
    if (!data) {
      std::memset(key.data(), start ? low : high, size);
      return key;
    }
    if (isKey)
      std::memcpy(key.data(), data, size);
    else
      GetKeyValues(data, key.data(), data);
    if ((fieldCount > 0 && fieldCount < d.KeyFieldCount) || nonUnique) {
      const std::uint16_t count = fieldCount == 0 ? d.KeyFieldCount : fieldCount;
      const std::uint16_t prefix = KeyPrefixLength(d, count);
      if (prefix < size) std::memset(key.data() + prefix, start ? low : high, size - prefix);
    }
    return key;
  };
  rangeStartKey_ = build(startData, startFieldCount, true);
  rangeEndKey_ = build(endData, endFieldCount, false);
  indexFile_->SetBeginRange(rangeStartKey_.data());
  indexFile_->SetEndRange(rangeEndKey_.data());
  indexFile_->ActivateRange();
  RefreshRangeAndFilters();
  RepositionCurrentRecord();
}

void TDataFile::ResetRange() {
  TDataReadLock lock(*this, rlIfStrict);
  indexFile_->CancelRange();
  rangeStartKey_.clear();
  rangeEndKey_.clear();
  RefreshRangeAndFilters();
  RepositionCurrentRecord();
}

// ---- bookmarks ---------------------------------------------------------------------------------

std::uint16_t TDataFile::GetBookmarkSize() const {
  return indexFile_->PhysicalOrder() ? 4 : indexFile_->GetKeySize();
}

void TDataFile::GetBookmark(std::uint8_t* bookmark) const {
  if (indexFile_->PhysicalOrder()) {
    PutI32(bookmark, indexFile_->GetRecordNumber());
    return;
  }
  const std::uint16_t size = indexFile_->GetKeySize();
  if (const std::uint8_t* entry = indexFile_->GetKeyEntryPtr())
    std::memcpy(bookmark, entry, size);
  else
    std::memset(bookmark, 0, size);
}

void TDataFile::SetToBookmark(const std::uint8_t* bookmark, bool flag) {
  TDataReadLock lock(*this, rlIfStrict);
  EnsurePhysicalOrderBitmap();
  if (indexFile_->PhysicalOrder()) {
    const bool wasBof = indexFile_->GetBOF(), wasEof = indexFile_->GetEOF();
    indexFile_->GotoRecordNumber(GetI32(bookmark));
    if (flag && indexFile_->GetRecordNumber() != 0) {
      indexFile_->SetBOF(wasBof);
      indexFile_->SetEOF(wasEof);
    }
  } else {
    indexFile_->Find(bookmark, true, flag);
  }
  RefreshCurrentRecord(1);
}

void TDataFile::CompareBookmarks(const std::uint8_t* bookmark1, const std::uint8_t* bookmark2, int& result) const {
  if (indexFile_->PhysicalOrder()) {
    // Physical record numbers are stored little-endian: compare numbers,
    // not bytes.
    const std::int32_t a = GetI32(bookmark1), b = GetI32(bookmark2);
    result = (a > b) - (a < b);
    return;
  }
  const std::uint8_t index = indexFile_->GetKeyIndex();
  result = indexFile_->CompareKeys(bookmark1, bookmark2, indexFile_->GetKeySize(),
                                   index < Dbindx::KeySlotCount && indexFile_->GetKeyDescending(index));
}

// ---- another handle's record -------------------------------------------------------------------

void TDataFile::SetToRecordBuffer(TDataFile& other) {
  TDataReadLock lock(*this);
  EnsurePhysicalOrderBitmap();
  TRecord* source = other.CurrentRecord();
  if (indexFile_->PhysicalOrder()) {
    // Positions are physical record numbers: go to the other's record.
    if (source && source->GetRecordNumber() > 0)
      indexFile_->GotoRecordNumber(source->GetRecordNumber());
    else
      indexFile_->GotoFirstRecord();
    RefreshCurrentRecord(1);
    return;
  }
  std::array<std::uint8_t, Dbindx::MaxKeySize> key{};
  if (source && source->GetRecordNumber() > 0) {
    const std::uint8_t* buffer = source->GetRecordBufferPtr();
    GetKeyValues(buffer, key.data(), buffer);
  } else if (indexFile_->GetKeyDescending(indexFile_->GetKeyIndex())) {
    std::memset(key.data(), 0xFF, indexFile_->GetKeySize());
  }
  PositionOnKey(key.data(), false);
}

std::unique_ptr<TDataFile> TDataFile::CloneDataFile() {
  if (Exclusive()) RaiseError(VE_OSEACCES, FileName());
  TDataReadLock lock(*this);
  auto clone = std::make_unique<TDataFile>(Owner());
  clone->SetFileName(FileName());
  clone->SetExclusive(false);
  clone->SetReadOnly(ReadOnly());
  clone->SetInMemory(InMemory());
  clone->SetForceBufferFlush(forceBufferFlush_);
  clone->SetStrictChangeDetection(strictChangeDetection_);
  clone->LockRetryCount = LockRetryCount;
  clone->LockWaitTime = LockWaitTime;
  TFileSession& session = GetCurrentFileSession();
  const std::string password = GetPassword();
  const bool addPassword = header_.Encrypted && !session.CheckForPassword(password);
  if (addPassword) session.AddPassword(password);
  try {
    clone->Open();
  } catch (...) {
    if (addPassword) session.DeletePassword(password);
    throw;
  }
  if (addPassword) session.DeletePassword(password);

  // The same logical fields, calculated ones (and their compiled
  // expressions, which stay with whoever installed them) included.
  clone->DropRecordCacheForMapping();
  clone->logicalFields_.clear();
  for (const auto& d : logicalFields_) clone->logicalFields_.push_back(std::make_unique<TFieldDefinition>(*d));
  clone->calculatedLength_ = calculatedLength_;
  clone->hasCalculatedFields_ = hasCalculatedFields_;
  clone->AdjustRecordBuffers();

  const std::uint8_t index = indexFile_->GetKeyIndex();
  if (index == 0 || indexFile_->PhysicalOrder() || index == Dbindx::InternalKeyIndex)
    clone->SetKeyIndex(index);
  else
    clone->SetKeyName(indexFile_->GetKeyName());
  if (indexFile_->GetRangeActive() && !rangeStartKey_.empty()) {
    clone->rangeStartKey_ = rangeStartKey_;
    clone->rangeEndKey_ = rangeEndKey_;
    clone->indexFile_->SetBeginRange(rangeStartKey_.data());
    clone->indexFile_->SetEndRange(rangeEndKey_.data());
    clone->indexFile_->ActivateRange();
  }
  // Every active filter, an expression with its own copy of the tree.
  for (int i = 0; i < indexFile_->GetFilterCount(); ++i) {
    const Dbindx::TFilter* filter = indexFile_->GetFilter(i);
    if (!filter || !filter->Active()) continue;
    Dbexpr::PFilterToken tree;
    if (!filter->IsCallback()) tree = Dbexpr::CopyExpressionTokens(filter->Expression());
    Dbindx::TFilter* handle = nullptr;
    const TErrorCode result = clone->indexFile_->AddFilter(
        filter->CallbackData(), {}, tree.get(), tree != nullptr,
        filter->IsCallback() ? filter->Callback() : Dbindx::TFilterCallback{}, filter->CombineWithPrevious(), handle);
    if (result != 0) RaiseError(result, FileName());
    (void)tree.release();  // the clone's filter owns it now
    const TErrorCode activated = clone->indexFile_->ActivateFilter(handle);
    if (activated != 0) RaiseError(activated, FileName());
  }
  clone->RefreshRangeAndFilters();
  clone->SetToRecordBuffer(*this);
  return clone;
}

// ---- indexes of an open table ------------------------------------------------------------------

void TDataFile::CheckIndexChangeAllowed() const {
  if (!Exclusive()) RaiseError(VE_NEEDEXCLACCESS, FileName());
  if (ReadOnly()) RaiseError(VE_OSEACCES, FileName());
}

// Fills index (already added, empty) with the keys of every live record;
// a key that would violate a unique index is left out.  When the table just
// got its primary index, the internal index, which is kept only in tables
// with a primary index, receives every slot as well.
void TDataFile::FillNewIndex(std::uint8_t index, bool primaryWasMissing) {
  const std::int32_t used = GetPhysicalRecordsUsed();
  if (used <= 0) return;
  const std::uint8_t remembered = indexFile_->GetKeyIndex();
  TFinally restore([&] { indexFile_->SetKeyIndex(remembered); });
  std::array<std::uint8_t, Dbindx::MaxKeySize> key{};
  for (std::int32_t n = 1; n <= used; ++n) {
    TRecord* r = nullptr;
    if (!GetRecord(n, true, false, 1, r) || !r) RaiseError(VE_FILECORRUPT, FileName());
    {
      TPinnedRecord pin(r);
      const std::uint8_t* buffer = r->GetRecordBufferPtr();
      if (!r->GetIsDeleted()) {
        indexFile_->SetKeyIndex(index);
        GetKeyValues(buffer, key.data(), buffer);
        try {
          indexFile_->CheckForKeyViolation(key.data());
          indexFile_->AddIndexKey(key.data(), n);
        } catch (const EEngineError& e) {
          // Only a duplicate is left out silently; any other failure
          // would leave the index incomplete without a word.
          if (e.ErrorCode() != VE_KEYVIOL) throw;
        }
      }
      if (primaryWasMissing) {
        indexFile_->SetKeyIndex(Dbindx::InternalKeyIndex);
        GetDeletedKeyValues(buffer, key.data(), buffer);
        if (!indexFile_->SearchIndexKeys(key.data())) indexFile_->AddIndexKey(key.data(), n);
      }
    }
    if (indexProgressCallback_)
      indexProgressCallback_(n, static_cast<std::uint16_t>(static_cast<std::int64_t>(n) * 100 / used));
  }
}

namespace {

// KeySize and KeyFieldCount of a definition added to an open table.
void SizeNewKey(const TDataFile& table, TKeyDefinition& definition, bool primary,
                const std::function<const TFieldDefinition*(std::uint16_t)>& field) {
  std::uint32_t size = 0;
  std::uint8_t count = 0;
  for (int i = 0; i < Dbindx::MaxKeyFields && definition.KeyFields[i] != 0; ++i) {
    const TFieldDefinition* f = field(definition.KeyFields[i]);
    if (!f) RaiseError(VE_INVALIDIDXDESC, table.FileName(), std::to_string(definition.KeyFields[i]),
                       primary ? Dbindx::PrimaryKeyErrorName : definition.KeyName);
    size += 1u + f->PhysicalSize;
    ++count;
  }
  if (size > static_cast<std::uint32_t>(MaxKeyFieldBytes))
    RaiseError(VE_INVALIDKEYSIZE, table.FileName(), {},
               primary ? Dbindx::PrimaryKeyErrorName : definition.KeyName);
  if (!primary && !definition.KeyUnique) size += 4;
  definition.KeySize = static_cast<std::uint16_t>(size);
  definition.KeyFieldCount = count;
}

}  // namespace

void TDataFile::AddPrimaryKey(TKeyDefinition& definition) {
  CheckIndexChangeAllowed();
  SizeNewKey(*this, definition, true, [this](std::uint16_t n) { return FindDefinition(false, n); });
  const bool primaryWasMissing = indexFile_->GetNoPrimaryKey();
  indexFile_->CancelRange();
  rangeStartKey_.clear();
  rangeEndKey_.clear();
  indexFile_->AddPrimaryKey(definition);
  if (definition.KeyFieldCount > 0) FillNewIndex(0, primaryWasMissing);
  if (!restructuring_) {
    FlushBuffers(true, false, false);
    indexFile_->SetKeyIndex(0);
    RefreshRangeAndFilters();
    SetToBegin();
  }
}

void TDataFile::AddSecondaryKey(TKeyDefinition& definition) {
  CheckIndexChangeAllowed();
  SizeNewKey(*this, definition, false, [this](std::uint16_t n) { return FindDefinition(false, n); });
  indexFile_->AddSecondaryKey(definition);
  FillNewIndex(indexFile_->GetKeyCount(), false);
  if (!restructuring_) {
    FlushBuffers(true, false, false);
    SetKeyName(definition.KeyName);
    SetToBegin();
  }
}

void TDataFile::DeletePrimarySecondaryKey(std::string_view name, bool flag) {
  CheckIndexChangeAllowed();
  const std::string wanted = Cp1252UpperCase(AllTrim(name));
  indexFile_->CancelRange();
  rangeStartKey_.clear();
  rangeEndKey_.clear();
  indexFile_->SetKeyName(name);
  if (Cp1252UpperCase(AllTrim(indexFile_->GetKeyName())) != wanted || indexFile_->PhysicalOrder())
    RaiseError(VE_INVALIDINDEXNAME, FileName(), {}, std::string(name));
  indexFile_->DeletePrimarySecondaryKey(flag);
  if (!restructuring_) {
    indexFile_->SetKeyIndex(0);
    RefreshRangeAndFilters();
    SetToBegin();
  }
}

void TDataFile::DeletePrimarySecondaryKeyByIndex(std::uint8_t index, bool flag) {
  CheckIndexChangeAllowed();
  indexFile_->CancelRange();
  rangeStartKey_.clear();
  rangeEndKey_.clear();
  indexFile_->SetKeyIndex(index);
  if (indexFile_->GetKeyIndex() != index || indexFile_->PhysicalOrder())
    RaiseError(VE_INVALIDINDEXNAME, FileName(), {}, std::to_string(index));
  indexFile_->DeletePrimarySecondaryKey(flag);
}

}  // namespace Dbdata
