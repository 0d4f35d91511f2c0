// TDataFile: the record cache, the free-record chain, field access inside a
// record buffer, default values and the validity checks.  The slot layout
// is drawn in record.h.
//
// Value forms after a field's presence byte (little-endian):
//   1 string     Size + 1 bytes: characters, a zero byte (trailing blanks
//                removed when stored)
//   2 date       i32 day number, 0001-01-01 = 1
//   3 BLOB       i32 >= 0 first block offset in the BLOB file (0 none);
//                < 0 an open BLOB buffer, FlipLongintSign of its handle
//   4 boolean    u16 0 / 1
//   5 small      i16            6 integer   i32
//   7 float      f64            8 BCD       i64 scaled decimal
//   9, 15 bytes  Size bytes    10 time      i32 ms since midnight
//  11 date+time  f64 day x 86400000 + ms   12 word  u16
//  13 long word  u32           14 extended  80-bit float (10 bytes)
#include <algorithm>
#include <cstring>

#include "engine/base/cleanup.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/textconv.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"

namespace Dbdata {

using namespace Dbbase;

namespace {
// Large enough for any field value (at most 256 bytes) and any literal.
constexpr std::size_t ValueScratchSize = 264;
}  // namespace

// ---- fetching ----------------------------------------------------------------

bool TDataFile::GetRecord(std::int32_t n, bool readAhead, bool indexOrder, int direction, TRecord*& record) {
  record = nullptr;
  if (n == 0) return true;
  if (n < 0 || n > header_.NextPhysicalRecord) RaiseError(VE_FILECORRUPT, FileName());
  if (n == header_.NextPhysicalRecord) {
    if (std::int64_t{n} + 1 > MaxRecordCount ||
        static_cast<std::int64_t>(header_.PhysicalRecordSize) * n > MaxRecordAreaBytes)
      RaiseError(VE_TABLEFULL, FileName());
    // The slot's space is taken before the slot exists: in exclusive use it
    // waits in the cache, and a full disk must fail this call, not the
    // write-back (see TFileHandler::ReserveSpace).
    ReserveSpace(SlotOffset(n), header_.PhysicalRecordSize);
    TRecord* r = TakeRecordObject();
    r->IncUseCount();
    r->SetRecordNumber(n);
    // The header now counts the slot; it must reach the disk even when the
    // caller leaves it unchanged, or the file would end short of it.
    r->MarkModified();
    ++cacheHits_;
    ++header_.NextPhysicalRecord;
    header_.HeaderModified = 1;
    record = r;
    return true;
  }
  if (TRecord* r = cache_.Find(n)) {
    r->IncUseCount();
    cache_.MoveToFront(r);
    ++cacheHits_;
    CalculateRecord(r);
    record = r;
    return true;
  }
  if (!strictChangeDetection_ && ReadLockDataFile()) return false;

  const bool forward = direction == 1;
  std::int32_t count = 1;
  if (readAhead) {
    if (indexOrder)
      count = std::min(IndexReadAheadCount(recordsPer32K_, forward), recordsPer32K_);
    else
      count = recordsPer32K_;
  }
  // The block never leaves the slots of the file.
  const std::int32_t room = forward ? header_.NextPhysicalRecord - n : n;
  count = std::max(1, std::min(count, room));
  TRecord* r = ReadRecordBuffers(n, count, direction);
  if (!r) RaiseError(VE_FILECORRUPT, FileName());
  r->IncUseCount();
  CalculateRecord(r);
  record = r;
  return true;
}

void TDataFile::PutRecord(TRecord* record) {
  if (record) record->DecUseCount();
}

void TDataFile::UseCurrentRecord() {
  if (currentRecord_) currentRecord_->IncUseCount();
}

std::uint8_t* TDataFile::GetCurrentRecordBuffer() {
  return currentRecord_ ? currentRecord_->GetRecordBufferPtr() : nullptr;
}

void TDataFile::CalculateRecord(TRecord* record) {
  if (record->FieldsCalculated) return;
  CalculateExpressionFields(record->GetRecordBufferPtr());
  record->FieldsCalculated = true;
}

TRecord* TDataFile::TakeRecordObject() {
  TRecord* r = nullptr;
  if (cache_.Count() >= cacheCapacity_) {
    ClearLastRecord(r);
  } else {
    r = new TRecord(this);
    cache_.PushFront(r);
  }
  return r;
}

TRecord* TDataFile::ReadRecordBuffers(std::int32_t n, std::int32_t count, int direction) {
  ++cacheMisses_;
  ++blockReads_;
  const bool forward = direction == 1;
  const std::int32_t first = forward ? n : n - count + 1;
  const std::int32_t last = first + count - 1;
  // Cached records of the block are neither recycled nor written back while
  // the block is processed.
  cache_.MarkRun(first, count, 1, true);
  TFinally clearMarks([&] { cache_.MarkRun(first, count, 1, false); });

  const std::int32_t size = header_.PhysicalRecordSize;
  const std::size_t bytes = static_cast<std::size_t>(count) * size;
  if (blockBuffer_.size() < bytes) blockBuffer_ = TZeroBuffer(bytes);
  std::uint8_t* block = blockBuffer_.data();
  SeekTo(SlotOffset(first));
  const std::int32_t got = Read(block, static_cast<std::int32_t>(bytes), Exclusive() || transactionLocked_);
  const std::int32_t slotsRead = got / size;

  // Walk from the end of the block farthest from n towards n, so that n is
  // put first in the cache last.
  TRecord* result = nullptr;
  const int step = forward ? -1 : 1;
  const std::int32_t start = forward ? last : first;
  for (std::int32_t k = start;; k += step) {
    const std::int32_t slot = k - first;
    if (slot < slotsRead) {
      std::uint8_t* source = block + static_cast<std::size_t>(slot) * size;
      TRecord* r = cache_.Find(k);
      if (r) {
        if (r->UseCount == 0 && !r->Modified) r->Read(source);
      } else {
        r = TakeRecordObject();
        r->SetRecordNumber(k);
        r->Read(source);
        r->SetReadAheadMark(true);
      }
      if (k == n) result = r;
    }
    if (k == n) break;
  }
  return result;
}

void TDataFile::ClearLastRecord(TRecord*& record) {
  // A record holding unwritten changes stays so until the next write-back;
  // a transaction without a journal writes nothing before the commit.
  const bool stay = ChangesStayInMemory();
  if (TRecord* r = cache_.Recycle(stay, [this] { return FlushRecordBuffers(); })) {
    if (r == currentRecord_) currentRecord_ = nullptr;
    r->UseCount = 0;
    r->SetRecordNumber(0);
    r->Initialize(false);
    cache_.MoveToFront(r);
    record = r;
    return;
  }
  if (!stay) RaiseError(VE_FILECORRUPT, FileName());
  // A transaction keeps its changes in memory: the cache grows instead.
  cacheCapacity_ += 1024;
  TRecord* r = new TRecord(this);
  cache_.PushFront(r);
  record = r;
}

// Sorted by record number, one write per run of neighbouring slots; a
// record counts as written only once its run is on disk.
bool TDataFile::FlushRecordBuffers() {
  cache_.UnparkAll();
  runList_.clear();
  cache_.CollectDirty(runList_);
  const std::size_t size = header_.PhysicalRecordSize;
  return WriteBackRuns(
      runList_, 1, size, writeBuffer_, [](TRecord* r, std::uint8_t* image) { r->Encode(image); },
      [this](std::int32_t n, const std::uint8_t* image, std::size_t bytes) {
        SeekTo(SlotOffset(n));
        Write(image, static_cast<std::int32_t>(bytes));
        ++blockWrites_;
      });
}

void TDataFile::ReleaseRecordBuffers() { cache_.UnpinAll(); }

void TDataFile::ClearRecordBuffers() {
  cache_.UnparkAll();
  for (TRecord* r = cache_.Front(); r; r = TRecordCache::Next(r)) {
    r->UseCount = 0;
    r->SetRecordNumber(0);
    r->Initialize(false);
  }
  currentRecord_ = nullptr;
}

void TDataFile::FreeRecordBuffers() {
  cache_.DestroyAll();
  currentRecord_ = nullptr;
  AdjustRecordBuffers();
}

void TDataFile::AdjustRecordBuffers() {
  const std::uint32_t logical = GetLogicalRecordSize();
  std::int32_t capacity = logical ? static_cast<std::int32_t>(RecordCacheBytes / logical) : 0;
  capacity = std::max(1, std::min(capacity, MaxRecordCacheCount));
  cacheCapacity_ = capacity;
  // Trim from the least recently used end; a record in use or holding
  // unwritten changes is never dropped.
  TRecord* r = cache_.Back();
  while (r && cache_.Count() > cacheCapacity_) {
    TRecord* prev = TRecordCache::Prev(r);
    if (r->UseCount == 0 && !r->Modified) {
      if (r == currentRecord_) currentRecord_ = nullptr;
      cache_.Destroy(r);
    }
    r = prev;
  }
}

void TDataFile::FlushBuffers(bool adjust, bool forceHeader, bool forceIndexHeader) {
  if (ReadOnly()) return;
  FlushRecordBuffers();
  WriteHeader(forceHeader);
  if (adjust) AdjustRecordBuffers();
  FlushCompanions(adjust, forceHeader, forceIndexHeader);
}

void TDataFile::ClearBuffers(bool adjust) {
  ClearRecordBuffers();
  if (adjust) AdjustRecordBuffers();
  ReadHeader();
  ClearCompanions(adjust);
}

void TDataFile::ReleaseBuffers() {
  ReleaseRecordBuffers();
  ReleaseCompanions();
}

// ---- free-record chain and record IDs ----------------------------------------

std::int32_t TDataFile::GetNextFreeRecordNumber() {
  if (header_.NextFreeRecord != 0 && IndexHasPrimaryKey()) return header_.NextFreeRecord;
  return header_.NextPhysicalRecord;
}

void TDataFile::SetNextFreeRecordNumber(std::int32_t n) {
  if (header_.NextFreeRecord == n) return;
  header_.NextFreeRecord = n;
  header_.HeaderModified = 1;
}

bool TDataFile::GetNextFreeRecord(TRecord*& record) {
  const std::int32_t n = GetNextFreeRecordNumber();
  const bool fromChain = n != header_.NextPhysicalRecord;
  if (!GetRecord(n, false, false, 1, record)) return false;
  if (fromChain) {
    // A chain that names a live slot is damaged: taking that slot would
    // overwrite a record.
    if (!record->GetIsDeleted()) {
      PutRecord(record);
      record = nullptr;
      RaiseError(VE_FILECORRUPT, FileName());
    }
    SetNextFreeRecordNumber(record->GetNextFreeRecord());
  }
  return true;
}

void TDataFile::SetNextFreeRecord(TRecord* record) {
  record->SetIsDeleted(true);
  record->SetNextFreeRecord(IndexHasPrimaryKey() ? header_.NextFreeRecord : 0);
  SetNextFreeRecordNumber(record->GetRecordNumber());
}

std::int32_t TDataFile::GetNextRecordID() {
  if (restructuring_) return 0;
  const std::int32_t id = header_.LastRecordID == 2147483647 ? 1 : header_.LastRecordID + 1;
  header_.LastRecordID = id;
  header_.HeaderModified = 1;
  return id;
}

std::int32_t TDataFile::GetRecordID(const std::uint8_t* buffer) { return GetI32(buffer + RecordIDOffset); }

void TDataFile::PutRecordID(std::int32_t id, std::uint8_t* buffer) { PutI32(buffer + RecordIDOffset, id); }

std::int32_t TDataFile::GetBlobRecord(const std::uint8_t* buffer) { return GetI32(buffer + RecordLinkOffset); }

// ---- field access ------------------------------------------------------------

std::uint8_t* TDataFile::FieldSlot(const TFieldDefinition& d, std::uint8_t* buffer) const {
  return buffer + d.Offset + (d.Calculated ? header_.PhysicalRecordSize : 0);
}

const std::uint8_t* TDataFile::FieldSlot(const TFieldDefinition& d, const std::uint8_t* buffer) const {
  return buffer + d.Offset + (d.Calculated ? header_.PhysicalRecordSize : 0);
}

void TDataFile::GetField(bool logical, std::uint16_t number, const std::uint8_t* buffer, void* value, bool& isNull) {
  const TFieldDefinition& d = Definition(logical, number);
  auto* out = static_cast<std::uint8_t*>(value);
  if (d.DataType == dtInteger && d.SubType == stAutoInc) {
    isNull = false;
    if (out) {
      std::memset(out, 0, d.PhysicalSize);
      std::memcpy(out, buffer + RecordIDOffset, 4);
    }
    return;
  }
  const std::uint8_t* slot = FieldSlot(d, buffer);
  isNull = slot[0] == 0;
  if (d.DataType == dtBlob) {
    const std::int32_t stored = GetI32(slot + 1);
    if (stored < 0) isNull = OpenBlobSize(stored) == 0;
  }
  if (out) {
    std::memset(out, 0, d.PhysicalSize);
    std::memcpy(out, slot + 1, d.PhysicalSize);
  }
}

void TDataFile::PutField(bool logical, std::uint16_t number, std::uint8_t* buffer, const void* value,
                         bool allowCalculated) {
  const TFieldDefinition& d = Definition(logical, number);
  if (d.Calculated && !allowCalculated) return;
  const auto* in = static_cast<const std::uint8_t*>(value);
  if (d.DataType == dtInteger && d.SubType == stAutoInc) {
    if (in) std::memcpy(buffer + RecordIDOffset, in, 4);
  } else {
    std::uint8_t* slot = FieldSlot(d, buffer);
    std::uint8_t* dest = slot + 1;
    const std::size_t size = d.PhysicalSize;
    if (!in) {
      slot[0] = 0;
      std::memset(dest, 0, size);
    } else {
      switch (d.DataType) {
        case dtString: {
          std::size_t length = 0;
          while (length < size && in[length] != 0) ++length;
          while (length > 0 && in[length - 1] == ' ') --length;
          length = std::min<std::size_t>(length, d.Size);
          std::memset(dest, 0, size);
          std::memcpy(dest, in, length);
          slot[0] = length > 0 ? 1 : 0;
          break;
        }
        case dtBlob: {
          const std::int32_t v = GetI32(in);
          slot[0] = (v > 0 || (v < 0 && OpenBlobSize(v) > 0)) ? 1 : 0;
          std::memcpy(dest, in, 4);
          break;
        }
        case dtBoolean: {
          const std::uint16_t v = GetU16(in);
          PutU16(dest, v > 1 ? 1 : v);
          slot[0] = 1;
          break;
        }
        default:
          slot[0] = 1;
          std::memcpy(dest, in, size);
          break;
      }
    }
  }
  if (!d.Calculated && hasCalculatedFields_) CalculateExpressionFields(buffer);
}

const TLanguageSettings& TDataFile::TableSettings() {
  if (!settings_) settings_ = TableLanguageSettings(header_.LanguageID, header_.SortID);
  return *settings_;
}

void TDataFile::InitRecord(std::uint8_t* buffer) {
  std::memset(buffer, 0, GetLogicalRecordSize());
  if (!hasDefaults_) return;
  const TLanguageSettings& settings = TableSettings();
  std::uint8_t scratch[ValueScratchSize];
  for (std::uint16_t i = 1; i <= logicalFields_.size(); ++i) {
    const TFieldDefinition& d = *logicalFields_[i - 1];
    if (d.DefaultValue.empty()) continue;
    std::memset(scratch, 0, sizeof scratch);
    switch (d.DataType) {
      case dtBlob:
      case dtBytes:
      case dtLongWord:
      case dtExtended:
      case dtVarBytes:
        PutField(true, i, buffer, scratch);
        break;
      default:
        // A default that does not convert leaves the field null.
        if (ConvertLiteral(d.DefaultValue, d.DataType, d.PhysicalDecimals, scratch, settings))
          PutField(true, i, buffer, scratch);
        break;
    }
  }
}

void TDataFile::CheckRecordValidity(const std::uint8_t* buffer) {
  if (!hasValidityChecks_) return;
  std::uint8_t value[ValueScratchSize];
  for (std::uint16_t i = 1; i <= physicalFields_.size(); ++i) {
    const TFieldDefinition& d = *physicalFields_[i - 1];
    if (!d.Required && d.MinValue.empty() && d.MaxValue.empty()) continue;
    bool isNull = false;
    GetField(false, i, buffer, value, isNull);
    if (d.Required && isNull) RaiseField(VE_REQDERR, d.FieldName);
    if (!d.MinValue.empty() && !CheckField(d.MinValue, feMinimum, value, d)) RaiseField(VE_MINVALERR, d.FieldName);
    if (!d.MaxValue.empty() && !CheckField(d.MaxValue, feMaximum, value, d)) RaiseField(VE_MAXVALERR, d.FieldName);
  }
}

bool TDataFile::CheckField(std::string_view limit, TFieldExpressionType kind, const std::uint8_t* value,
                           const TFieldDefinition& definition) {
  const TLanguageSettings& s = TableSettings();
  std::uint8_t converted[ValueScratchSize] = {};
  int order = 0;  // value compared with the limit
  auto compare = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  std::int32_t i = 0;
  switch (definition.DataType) {
    case dtString: {
      std::size_t length = 0;
      while (length < definition.PhysicalSize && value[length] != 0) ++length;
      std::string_view text(reinterpret_cast<const char*>(value), length);
      order = CompareText(header_.LanguageID, header_.SortID, text, limit, false);
      break;
    }
    case dtFloat:
      if (!ConvertLiteral(limit, dtFloat, 0, converted, s)) return true;
      order = compare(GetF64(value), GetF64(converted));
      break;
    case dtBCD:
      if (!ConvertLiteral(limit, dtBCD, definition.PhysicalDecimals, converted, s)) return true;
      order = compare(GetI64(value), GetI64(converted));
      break;
    case dtDateTime:
      if (!ConvertLiteral(limit, dtDateTime, 0, converted, s)) return true;
      order = compare(GetF64(value), GetF64(converted));
      break;
    case dtDate:
      if (!ConvertLiteral(limit, dtDateTime, 0, converted, s)) return true;
      order = compare(static_cast<double>(GetI32(value)) * MSecsPerDay, GetF64(converted));
      break;
    case dtTime: {
      // A time limit is a time of day; a full date and time contributes its
      // time of day.
      std::int32_t ms = 0;
      if (ConvertLiteral(limit, dtTime, 0, converted, s)) {
        ms = GetI32(converted);
      } else if (ConvertLiteral(limit, dtDateTime, 0, converted, s)) {
        std::int32_t day = 0;
        SplitDateTime(GetF64(converted), day, ms);
      } else {
        return true;
      }
      order = compare(GetI32(value), ms);
      break;
    }
    case dtInteger:
      if (!TryStrToInt(limit, i)) return true;
      order = compare(GetI32(value), i);
      break;
    case dtSmallInt:
      if (!TryStrToInt(limit, i)) return true;
      order = compare(std::int32_t{GetI16(value)}, i);
      break;
    case dtWord:
      if (!TryStrToInt(limit, i)) return true;
      order = compare(std::int32_t{GetU16(value)}, i);
      break;
    default:
      return true;
  }
  return kind == feMinimum ? order >= 0 : order <= 0;
}

}  // namespace Dbdata
