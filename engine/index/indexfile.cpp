#include "engine/index/indexfile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include <unistd.h>

#include "engine/base/cipher.h"
#include "engine/base/cleanup.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/language.h"
#include "engine/base/session.h"
#include "engine/base/textutil.h"
#include "engine/index/indexfilter_internal.h"

namespace Dbindx {

using namespace Dbbase;

namespace {

// Compares the text areas of two keys in the table's language.
int CompareKeyText(std::uint16_t language, std::uint16_t sort, const std::uint8_t* a, const std::uint8_t* b,
                   int length) {
  // The collator compares zero-terminated texts; a text area holds at most
  // 251 bytes (a string field's value and its terminating zero).
  char x[256], y[256];
  int n = std::min(length, 255);
  std::memcpy(x, a, static_cast<std::size_t>(n));
  std::memcpy(y, b, static_cast<std::size_t>(n));
  x[n] = 0;
  y[n] = 0;
  return CompareStrings(language, sort, x, y, static_cast<std::uint8_t>(n), false);
}

}  // namespace

TIndexFile::TIndexFile(TIndexOwner* owner) : TFileHandler(nullptr), owner_(owner) {
  capacity_.fill(PageCacheCapacity);
  path_.reserve(64);
}

TIndexFile::~TIndexFile() {
  if (IsOpen()) Quietly([&] { CloseFile(); });
}

// ---- errors -------------------------------------------------------------------------

// Every error of the index file names the index file, except 9479: a full
// file concerns the whole table, whose name is the data file's.
void TIndexFile::RaiseIndex(TErrorCode number, std::string_view index) const {
  if (number == VE_TABLEFULL && owner_) RaiseError(number, owner_->DataFileName(), {}, index);
  RaiseError(number, FileName(), {}, index);
}

std::string TIndexFile::IndexNameForErrors() const {
  return keyIndex_ == 0 ? std::string(PrimaryKeyErrorName) : keyName_;
}

void TIndexFile::CheckExclusive() const {
  if (!Exclusive()) RaiseIndex(VE_NEEDEXCLACCESS);
}

// ---- file -----------------------------------------------------------------------------

std::string TIndexFile::ProperFileName(std::string_view name) {
  std::string s = AllTrim(name);
  std::size_t slash = s.find_last_of('/');
  std::size_t dot = s.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.erase(dot);
  return s + ".idx";
}

void TIndexFile::ResetNavigationState() {
  curPage_ = 0;
  curEntry_ = 0;
  curSeq_ = 0;
  curRecord_ = 0;
  hasCurrent_ = false;
  bof_ = false;
  eof_ = false;
  rangeActive_ = false;
  rangeBeginSeq_ = 1;
  rangeEndSeq_ = GetHeaderRecordCount();
  filterMode_ = false;
  filterRecordCount_ = 0;
  cacheHits_ = cacheMisses_ = pageReads_ = pageWrites_ = 0;
}

void TIndexFile::CreateFile() {
  TFileHandler::CreateFile();
  header_.fill(0);
  header_[hdr::FormatVersion] = IndexFormatVersion;
  PutI32(header_.data() + hdr::FileSize, IndexHeaderSize);
  TKeyDefinition internal;
  internal.KeyName = InternalKeyName;
  internal.KeySize = InternalKeySize;
  WriteKeyDefinition(Slot(InternalKeyIndex), internal);
  MarkHeaderModified();
  keyIndex_ = 0;
  UpdateInternalKeyInformation();
  rangeBegin_ = TZeroBuffer(MaxKeySize);
  rangeEnd_ = TZeroBuffer(MaxKeySize);
  ResetNavigationState();
  ResetPosition();
}

void TIndexFile::OpenFile() {
  TFileHandler::OpenFile();
  engineLock_.Forget();
  try {
    ReadHeader();
    if (header_[hdr::FormatVersion] != IndexFormatVersion) RaiseIndex(VE_BADVERSION);
  } catch (...) {
    // A file that cannot be used is not left open.
    TFileHandler::CloseFile();
    throw;
  }
  ResetNavigationState();
  rangeBegin_ = TZeroBuffer(MaxKeySize);
  rangeEnd_ = TZeroBuffer(MaxKeySize);
  keyIndex_ = 0;
  UpdateInternalKeyInformation();
  if (GetNoPrimaryKey()) {
    filterMode_ = true;
    UpdateRange();
    UpdateAllFilters();
    RebuildFilterBitmap();
  }
  if (!(owner_ && owner_->Repairing())) GotoFirstRecord();
}

void TIndexFile::CloseFile() {
  filters_.clear();
  ReleaseFilterBitmaps();
  DropAllPages();
  capacity_.fill(PageCacheCapacity);
  path_.clear();
  filterMode_ = false;
  filterBitmap_.Resize(0);
  rangeActive_ = false;
  rangeBegin_ = TZeroBuffer();
  rangeEnd_ = TZeroBuffer();
  curPage_ = 0;
  curEntry_ = 0;
  curSeq_ = 0;
  curRecord_ = 0;
  hasCurrent_ = false;
  rangeBeginSeq_ = 0;
  rangeEndSeq_ = 0;
  filterRecordCount_ = 0;
  cacheHits_ = cacheMisses_ = pageReads_ = pageWrites_ = 0;
  ReadUnLock();
  WriteUnLock();
  TFileHandler::CloseFile();
}

// ---- header ---------------------------------------------------------------------------

void TIndexFile::ReadHeader() {
  Seek(0, soFromBeginning);
  Read(header_.data(), IndexHeaderSize);
  if (Encrypted()) DecryptContent(header_.data(), IndexHeaderSize);
  header_[hdr::HeaderModified] = 0;
  // A damaged header must not size anything: the key of a selected index
  // is copied into buffers of MaxKeySize bytes, and the slots end at
  // KeySlotCount.
  if (GetKeyCount() >= KeySlotCount) RaiseIndex(VE_INDEXCORRUPT);
  for (int i = 0; i < KeySlotCount; ++i)
    if (GetU16(Slot(i) + kd::KeySize) > MaxKeySize) RaiseIndex(VE_INDEXCORRUPT);
}

void TIndexFile::WriteHeader(bool force) {
  if (!GetHeaderModified() && !force) return;
  PutI32(header_.data() + hdr::ChangeCount, GetChangeCount() + 1);
  std::array<std::uint8_t, IndexHeaderSize> image = header_;
  if (Encrypted()) EncryptContent(image.data(), IndexHeaderSize);
  Seek(0, soFromBeginning);
  Write(image.data(), IndexHeaderSize);
  header_[hdr::HeaderModified] = 0;
}

void TIndexFile::ClearHeader() {
  Seek(IndexHeaderSize, soFromBeginning);
  Write(nullptr, 0);
  header_[hdr::FormatVersion] = IndexFormatVersion;
  PutI32(header_.data() + hdr::FileSize, IndexHeaderSize);
  PutI32(header_.data() + hdr::RecordCount, 0);
  for (int i = 0; i <= GetKeyCount(); ++i) PutI32(Slot(i) + kd::RootPtr, 0);
  PutI32(Slot(InternalKeyIndex) + kd::RootPtr, 0);
  // Every free list goes, also those kept in the slots of deleted indexes:
  // their pages lay beyond the new end of the file.
  for (int i = 0; i < KeySlotCount; ++i) PutI32(Slot(i) + kd::NextFreePagePtr, 0);
  MarkHeaderModified();
  // Every cached page now lies beyond the end of the file.
  DropAllPages();
  ResetPosition();
}

bool TIndexFile::CheckForChanges() {
  std::uint8_t counter[4];
  Seek(0, soFromBeginning);
  Read(counter, 4);
  if (Encrypted()) DecryptContent(counter, 4);
  if (GetI32(counter) == GetChangeCount()) return false;
  ReadHeader();
  return true;
}

std::int32_t TIndexFile::GetChangeCount() const { return GetI32(header_.data() + hdr::ChangeCount); }

void TIndexFile::SetHeaderI32(int offset, std::int32_t value) {
  if (GetI32(header_.data() + offset) == value) return;
  PutI32(header_.data() + offset, value);
  MarkHeaderModified();
}

std::int32_t TIndexFile::GetRootPtr() const {
  return keyIndex_ < KeySlotCount ? GetI32(Slot(keyIndex_) + kd::RootPtr) : 0;
}
void TIndexFile::SetRootPtr(std::int32_t value) {
  if (keyIndex_ < KeySlotCount) SetHeaderI32(KeySlotOffset(keyIndex_) + kd::RootPtr, value);
}
std::int32_t TIndexFile::GetNextFreePagePtr() const {
  std::int32_t head = keyIndex_ < KeySlotCount ? GetI32(Slot(keyIndex_) + kd::NextFreePagePtr) : 0;
  return head ? head : GetFileSize();
}
void TIndexFile::SetNextFreePagePtr(std::int32_t value) {
  if (keyIndex_ < KeySlotCount) SetHeaderI32(KeySlotOffset(keyIndex_) + kd::NextFreePagePtr, value);
}
std::int32_t TIndexFile::GetFileSize() const { return GetI32(header_.data() + hdr::FileSize); }
void TIndexFile::SetFileSize(std::int32_t value) { SetHeaderI32(hdr::FileSize, value); }
bool TIndexFile::GetNoPrimaryKey() const { return header_[hdr::NoPrimaryKey] != 0; }
void TIndexFile::SetNoPrimaryKey(bool value) {
  if (GetNoPrimaryKey() == value) return;
  header_[hdr::NoPrimaryKey] = value;
  MarkHeaderModified();
}
std::uint8_t TIndexFile::GetKeyCount() const { return header_[hdr::KeyCount]; }
void TIndexFile::SetKeyCount(std::uint8_t value) {
  if (GetKeyCount() == value) return;
  header_[hdr::KeyCount] = value;
  MarkHeaderModified();
}
void TIndexFile::IncHeaderRecordCount() { SetHeaderRecordCount(GetHeaderRecordCount() + 1); }
void TIndexFile::DecHeaderRecordCount() { SetHeaderRecordCount(GetHeaderRecordCount() - 1); }
void TIndexFile::SetHeaderRecordCount(std::int32_t value) { SetHeaderI32(hdr::RecordCount, value); }
std::int32_t TIndexFile::GetHeaderRecordCount() const { return GetI32(header_.data() + hdr::RecordCount); }

// ---- key definitions ------------------------------------------------------------------

TKeyDefinition TIndexFile::GetKeyDefinition(int index) const {
  if (index < 0 || index >= KeySlotCount) return {};
  return ReadKeyDefinition(Slot(index));
}
std::array<std::uint16_t, MaxKeyFields> TIndexFile::GetKeyFields(int index) const {
  return GetKeyDefinition(index).KeyFields;
}
std::uint8_t TIndexFile::GetKeyFieldCount(int index) const {
  return index >= 0 && index < KeySlotCount ? Slot(index)[kd::KeyFieldCount] : 0;
}
bool TIndexFile::GetKeyUnique(int index) const {
  return index >= 0 && index < KeySlotCount && Slot(index)[kd::KeyUnique] != 0;
}
bool TIndexFile::GetKeyDescending(int index) const {
  return index >= 0 && index < KeySlotCount && Slot(index)[kd::KeyDescending] != 0;
}
bool TIndexFile::GetKeyFieldDescending(int n) const {
  return n >= 1 && n <= MaxKeyFields && currentDef_.KeyFieldDescending[n - 1];
}

void TIndexFile::SetKeyDefinition(int index, const TKeyDefinition& definition) {
  CheckExclusive();
  if (index < 0 || index >= KeySlotCount) RaiseIndex(VE_INDEXLIMIT);
  TKeyDefinition d = definition;
  d.KeyName = d.KeyName.substr(0, KeyNameLength);
  d.RootPtr = 0;
  d.NextFreePagePtr = GetI32(Slot(index) + kd::NextFreePagePtr);
  WriteKeyDefinition(Slot(index), d);
  MarkHeaderModified();
  if (index == keyIndex_) UpdateInternalKeyInformation();
}

void TIndexFile::UpdateKeyDefinition(int index, const TKeyDefinition& definition) {
  CheckExclusive();
  if (index < 0 || index >= KeySlotCount) RaiseIndex(VE_INDEXLIMIT);
  std::uint8_t* slot = Slot(index);
  PutShortStringField(slot + kd::KeyName, KeyNameLength, definition.KeyName);
  for (int i = 0; i < MaxKeyFields; ++i) PutU16(slot + kd::KeyFields + 2 * i, definition.KeyFields[i]);
  MarkHeaderModified();
  if (index == keyIndex_) UpdateInternalKeyInformation();
}

void TIndexFile::ClearKeyDefinition(TKeyDefinition& definition) {
  CheckExclusive();
  std::int32_t keep = definition.NextFreePagePtr;
  definition = TKeyDefinition();
  definition.NextFreePagePtr = keep;
}

namespace {
bool HasBlobField(TIndexOwner* owner, const TKeyDefinition& d) {
  if (!owner) return false;
  for (int i = 0; i < d.KeyFieldCount && i < MaxKeyFields; ++i) {
    const TFieldDefinition* f = owner->FieldDefinition(d.KeyFields[i]);
    if (f && f->DataType == dtBlob) return true;
  }
  return false;
}
}  // namespace

void TIndexFile::AddPrimaryKey(const TKeyDefinition& definition) {
  CheckExclusive();
  if (GetU16(Slot(0) + kd::KeySize) != 0) RaiseIndex(VE_PRIMARYKEYREDEFINE);
  if (definition.KeyFieldCount > MaxKeyFields) RaiseIndex(VE_INDEXLIMIT);
  if (definition.KeyFieldCount == 0) {
    SetNoPrimaryKey(true);
    TKeyDefinition empty;
    empty.NextFreePagePtr = GetI32(Slot(0) + kd::NextFreePagePtr);
    WriteKeyDefinition(Slot(0), empty);
  } else {
    if (HasBlobField(owner_, definition)) RaiseIndex(VE_INVALIDINDEXTYPE, PrimaryKeyErrorName);
    SetNoPrimaryKey(false);
    TKeyDefinition d = definition;
    d.KeyName.clear();
    d.RootPtr = 0;
    d.NextFreePagePtr = GetI32(Slot(0) + kd::NextFreePagePtr);
    WriteKeyDefinition(Slot(0), d);
  }
  MarkHeaderModified();
  if (keyIndex_ == 0) UpdateInternalKeyInformation();
}

void TIndexFile::AddSecondaryKey(const TKeyDefinition& definition) {
  CheckExclusive();
  if (GetKeyCount() >= MaxSecondaryKeys || definition.KeyFieldCount > MaxKeyFields) RaiseIndex(VE_INDEXLIMIT);
  std::string name = AllTrim(definition.KeyName);
  if (name.empty()) RaiseIndex(VE_INDEXNAMEREQUIRED);
  if (!IsAlpha(name[0])) RaiseIndex(VE_INVALIDINDEXNAME, name);
  std::string upper = Cp1252UpperCase(name);
  for (int i = 1; i <= GetKeyCount(); ++i) {
    if (Cp1252UpperCase(AllTrim(GetShortStringField(Slot(i) + kd::KeyName, KeyNameLength))) == upper)
      RaiseIndex(VE_INDEXEXISTS, name);
  }
  if (HasBlobField(owner_, definition)) RaiseIndex(VE_INVALIDINDEXTYPE, name);
  int slot = GetKeyCount() + 1;
  TKeyDefinition d = definition;
  d.KeyName = d.KeyName.substr(0, KeyNameLength);
  d.RootPtr = 0;
  // The slot keeps the free pages an index deleted earlier left there.
  d.NextFreePagePtr = GetI32(Slot(slot) + kd::NextFreePagePtr);
  WriteKeyDefinition(Slot(slot), d);
  SetKeyCount(static_cast<std::uint8_t>(slot));
  MarkHeaderModified();
}

void TIndexFile::DeleteNextIndexPage(std::int32_t offset, int depth) {
  TPin page(this, GetPage(offset));
  if (!page.get() || depth > 64) RaiseIndex(VE_INDEXCORRUPT);
  if (!page->IsLeaf()) {
    // Children first, then the page itself.
    std::vector<std::int32_t> children;
    for (int i = 1; i <= page->NumberOfKeyEntries(); ++i) children.push_back(page->Value(i));
    for (std::int32_t child : children) DeleteNextIndexPage(child, depth + 1);
  }
  SetNextFreePage(page.get());
}

void TIndexFile::DeletePrimarySecondaryKey(bool secondary) {
  CheckExclusive();
  if (PhysicalOrder() || keyIndex_ == InternalKeyIndex) RaiseIndex(VE_INDEXCORRUPT);
  if (GetRootPtr()) {
    DeleteNextIndexPage(GetRootPtr(), 0);
    SetRootPtr(0);
  }
  // Slots move below; no cached page may keep its old slot.
  FlushPageBuffers();
  FreePageBuffers();
  // The current index decides what goes; the flag is the caller's view of it.
  (void)secondary;
  int removed = keyIndex_;
  if (removed == 0) {
    SetNoPrimaryKey(true);
    TKeyDefinition empty;
    empty.NextFreePagePtr = GetI32(Slot(0) + kd::NextFreePagePtr);
    WriteKeyDefinition(Slot(0), empty);
  } else {
    std::array<std::uint8_t, KeyDefinitionSize> gone;
    std::memcpy(gone.data(), Slot(removed), KeyDefinitionSize);
    int count = GetKeyCount();
    for (int i = removed; i < count; ++i) std::memcpy(Slot(i), Slot(i + 1), KeyDefinitionSize);
    // The removed definition keeps its free pages just past the last
    // remaining secondary index, where the next AddSecondaryKey finds them.
    PutI32(gone.data() + kd::RootPtr, 0);
    std::memcpy(Slot(count), gone.data(), KeyDefinitionSize);
    SetKeyCount(static_cast<std::uint8_t>(count - 1));
  }
  MarkHeaderModified();
  keyIndex_ = 0;
  UpdateInternalKeyInformation();
  ResetPosition();
}

void TIndexFile::UpdateInternalKeyInformation() {
  if (keyIndex_ >= KeySlotCount) {
    currentDef_ = TKeyDefinition();
    keyName_.clear();
    info_ = TPageKeyInfo();
    info_.KeyIndex = keyIndex_;
    caseInsensitive_ = false;
    keyFieldCount_ = 0;
    byteCompare_ = true;
    return;
  }
  currentDef_ = ReadKeyDefinition(Slot(keyIndex_));
  keyName_ = currentDef_.KeyName;
  info_.KeySize = currentDef_.KeySize;
  info_.KeyIndex = keyIndex_;
  info_.KeyDescending = currentDef_.KeyDescending;
  info_.KeyUnique = currentDef_.KeyUnique;
  info_.KeyCompression = currentDef_.KeyCompression;
  caseInsensitive_ = currentDef_.KeyCaseInsensitive;
  keyFieldCount_ = currentDef_.KeyFieldCount;
  byteCompare_ = true;
  if (keyIndex_ != InternalKeyIndex && owner_ && owner_->LanguageID() != 0) {
    for (int i = 0; i < keyFieldCount_ && i < MaxKeyFields; ++i) {
      const TFieldDefinition* f = owner_->FieldDefinition(currentDef_.KeyFields[i]);
      if ((f && f->DataType == dtString) || currentDef_.KeyFieldDescending[i]) byteCompare_ = false;
    }
  }
}

void TIndexFile::SetKeyIndex(std::uint8_t index) {
  if (index == keyIndex_) return;
  // An index that does not exist is not selected; the caller checks.
  if (index != NoKeyIndex && index != InternalKeyIndex && index > GetKeyCount()) return;
  keyIndex_ = index;
  UpdateInternalKeyInformation();
  // Physical order is served by the bitmaps.  Leaving it keeps them: the
  // data file selects each index in turn to maintain its keys, and its next
  // refresh of range and filters settles the filter mode
  // (CheckForActiveFilters).
  if (PhysicalOrder()) filterMode_ = true;
}

void TIndexFile::SetKeyName(std::string_view name) {
  std::uint8_t index = 0;
  std::string upper = Cp1252UpperCase(AllTrim(name));
  if (!upper.empty()) {
    for (int i = 1; i <= GetKeyCount(); ++i) {
      if (Cp1252UpperCase(AllTrim(GetShortStringField(Slot(i) + kd::KeyName, KeyNameLength))) == upper) {
        index = static_cast<std::uint8_t>(i);
        break;
      }
    }
  }
  SetKeyIndex(index);
}

// ---- key comparison -------------------------------------------------------------------

int TIndexFile::CompareKeys(const std::uint8_t* key1, const std::uint8_t* key2, int length, bool descending,
                            const TKeyDefinition* definition) const {
  bool bytes = keyIndex_ == InternalKeyIndex || !owner_ || owner_->LanguageID() == 0;
  if (!bytes) return CompareWithLanguage(key1, key2, length, descending, definition ? *definition : currentDef_);
  int r = std::memcmp(key1, key2, static_cast<std::size_t>(length));
  r = (r > 0) - (r < 0);
  return descending ? -r : r;
}

int TIndexFile::CompareWithLanguage(const std::uint8_t* key1, const std::uint8_t* key2, int length,
                                    bool descending, const TKeyDefinition& d) const {
  auto bytes = [&](int from, int count) {
    if (count <= 0) return 0;
    int r = std::memcmp(key1 + from, key2 + from, static_cast<std::size_t>(count));
    r = (r > 0) - (r < 0);
    return descending ? -r : r;
  };
  int result = 0;
  int pos = 0, start = 0;
  for (int field = 0; result == 0 && field < d.KeyFieldCount && field < MaxKeyFields && start < length; ++field) {
    const TFieldDefinition* f = owner_->FieldDefinition(d.KeyFields[field]);
    int size = f ? f->PhysicalSize : 0;
    if (!f || f->DataType != dtString) {
      if (d.KeyFieldDescending[field] && start + 1 < length) {
        // With a language the key bytes of a descending field are not
        // inverted, so its value bytes compare in reverse here; the null
        // indicator still puts nulls first, as for text fields.
        result = bytes(pos, start - pos + 1);
        if (result) break;
        // As for text fields, a descending field sorts descending whatever
        // the index's own flag says.
        int valueLength = std::min(size, length - start - 1);
        int raw = std::memcmp(key1 + start + 1, key2 + start + 1, static_cast<std::size_t>(valueLength));
        result = -((raw > 0) - (raw < 0));
        pos = start + 1 + size;
      }
      start += size + 1;
      continue;
    }
    // Everything since the last text field, this field's indicator included.
    result = bytes(pos, std::min(start, length - 1) - pos + 1);
    if (result) break;
    pos = start + 1;
    int textLength = std::min(size, length - pos);
    if (textLength > 0) {
      result = CompareKeyText(owner_->LanguageID(), owner_->SortID(), key1 + pos, key2 + pos, textLength);
      if (descending || d.KeyFieldDescending[field]) result = -result;
    }
    pos += size;
    start += size + 1;
  }
  if (result == 0 && pos < length) result = bytes(pos, length - pos);
  return result;
}

// ---- page cache -------------------------------------------------------------------
//
// Each list is ordered from least (front) to most (back) recently used.

int TIndexFile::CachedPageCount() const {
  return keyIndex_ < KeySlotCount ? static_cast<int>(lists_[keyIndex_].size() + parked_[keyIndex_].size()) : 0;
}

void TIndexFile::UnparkAllPages() {
  for (int slot = 0; slot < KeySlotCount; ++slot) UnparkPages(slot);
}

void TIndexFile::DropAllPages() {
  for (int slot = 0; slot < KeySlotCount; ++slot) {
    lists_[slot].clear();
    parked_[slot].clear();
    pageIndex_[slot].clear();
  }
}

void TIndexFile::EncodePage(TPage* page, std::uint8_t* image) {
  page->Write(image);
  if (Encrypted()) EncryptContent(image, PageSize);
}

void TIndexFile::ReadPageImage(std::int32_t offset, std::uint8_t* image) {
  Seek(offset, soFromBeginning);
  // Pages appended in memory may not exist on disk yet while the file is
  // open exclusively or a transaction runs.
  bool acceptShort = Exclusive() || InTransaction();
  std::int32_t got = Read(image, PageSize, acceptShort);
  if (got < PageSize) std::memset(image + std::max(got, 0), 0, PageSize - std::max(got, 0));
  ++pageReads_;
  if (Encrypted()) DecryptContent(image, PageSize);
}

bool TIndexFile::FlushLastPageBuffer() {
  UnparkPages(keyIndex_);
  auto& list = List();
  for (auto& p : list) {
    if (p->modified && p->useCount == 0) {
      if (io_.size() < static_cast<std::size_t>(PageSize)) io_.Resize(PageSize);
      EncodePage(p.get(), io_.data());
      Seek(p->offset, soFromBeginning);
      Write(io_.data(), PageSize);
      ++pageWrites_;
      return true;
    }
  }
  return false;
}

TPage* TIndexFile::ClearLastPage() {
  auto& list = List();
  const bool transaction = InTransaction();
  if (!transaction) UnparkPages(keyIndex_);
  for (int round = 0; round < 2; ++round) {
    for (auto it = list.begin(); it != list.end();) {
      const auto next = std::next(it);
      TPage* p = it->get();
      if (!p->modified && p->useCount == 0) {
        p->ClearUseCount();
        p->Initialize(info_);
        if (p->offset != 0) pageIndex_[keyIndex_].erase(p->offset);
        p->offset = 0;
        list.splice(list.end(), list, it);
        return p;
      }
      // Changed in this transaction: it stays so until the commit.
      if (transaction && p->modified) parked_[keyIndex_].splice(parked_[keyIndex_].end(), list, it);
      it = next;
    }
    if (round == 0 && (transaction || !FlushLastPageBuffer())) break;
  }
  if (InTransaction()) {
    capacity_[keyIndex_] += 64;
    list.push_back(std::make_unique<TPage>(info_, &FileName()));
    return list.back().get();
  }
  RaiseIndex(VE_INDEXCORRUPT);
}

TPage* TIndexFile::TakePageObject() {
  auto& list = List();
  if (CachedPageCount() < capacity_[keyIndex_]) {
    list.push_back(std::make_unique<TPage>(info_, &FileName()));
    return list.back().get();
  }
  return ClearLastPage();
}

TPage* TIndexFile::GetPage(std::int32_t offset, bool headerOnly) {
  if (offset == 0 || keyIndex_ >= KeySlotCount) return nullptr;
  auto& list = List();
  if (offset == GetFileSize()) {
    if (GetFileSize() > MaxIndexFileSize) RaiseIndex(VE_TABLEFULL);
    ReserveSpace(offset, PageSize);
    TPage* page = TakePageObject();  // now last in the list
    page->IncUseCount();
    page->offset = offset;
    pageIndex_[keyIndex_][offset] = std::prev(list.end());
    ++cacheHits_;
    SetFileSize(GetFileSize() + PageSize);
    return page;
  }
  if (auto found = pageIndex_[keyIndex_].find(offset); found != pageIndex_[keyIndex_].end()) {
    const auto it = found->second;
    TPage* page = it->get();
    page->IncUseCount();
    if (!InTransaction()) {
      UnparkPages(keyIndex_);
      list.splice(list.end(), list, it);
    }
    ++cacheHits_;
    return page;
  }
  if (owner_ && !owner_->StrictChangeDetection() && owner_->ReadLockDetectChanges()) return nullptr;
  if (offset < IndexHeaderSize || offset > GetFileSize() || (offset - IndexHeaderSize) % PageSize != 0)
    RaiseIndex(VE_INDEXCORRUPT);
  ++cacheMisses_;
  TPage* page = TakePageObject();
  if (io_.size() < static_cast<std::size_t>(PageSize)) io_.Resize(PageSize);
  ReadPageImage(offset, io_.data());
  page->offset = offset;
  pageIndex_[keyIndex_][offset] = std::prev(list.end());
  try {
    page->Read(io_.data(), headerOnly);
  } catch (...) {
    page->Initialize(info_);
    pageIndex_[keyIndex_].erase(offset);
    page->offset = 0;
    throw;
  }
  page->IncUseCount();
  return page;
}

void TIndexFile::PutPage(TPage* page) {
  if (page) page->DecUseCount();
}

TPage* TIndexFile::GetNextFreePage() {
  std::int32_t head = GetNextFreePagePtr();
  bool append = head == GetFileSize();
  TPage* page = GetPage(head, true);
  if (!page) RaiseIndex(VE_INDEXCORRUPT);
  // A page taken from the free list names the next free page in its link.
  if (!append) SetNextFreePagePtr(page->RightPageOffset());
  page->Initialize(info_);
  return page;
}

void TIndexFile::SetNextFreePage(TPage* page) {
  std::int32_t head = GetNextFreePagePtr();
  std::int32_t next = head == GetFileSize() ? 0 : head;
  page->Initialize(info_);
  page->SetRightPageOffset(next);
  page->freePage = true;
  page->modified = true;
  SetNextFreePagePtr(page->offset);
}

bool TIndexFile::FlushPageBuffers() {
  UnparkAllPages();
  std::vector<TPage*> dirty;
  auto collect = [&](int slot) {
    for (auto& p : lists_[slot])
      if (p->modified && p->useCount == 0 && p->offset != 0) dirty.push_back(p.get());
  };
  for (int i = 0; i <= GetKeyCount() && i < KeySlotCount; ++i) collect(i);
  collect(InternalKeyIndex);
  if (dirty.empty()) return false;
  std::sort(dirty.begin(), dirty.end(), [](TPage* a, TPage* b) { return a->offset < b->offset; });
  std::size_t need = dirty.size() * PageSize;
  if (io_.size() < need) io_.Resize(need);
  for (std::size_t i = 0; i < dirty.size();) {
    std::size_t j = i;
    while (j + 1 < dirty.size() && dirty[j + 1]->offset == dirty[j]->offset + PageSize) ++j;
    for (std::size_t k = i; k <= j; ++k) EncodePage(dirty[k], io_.data() + (k - i) * PageSize);
    Seek(dirty[i]->offset, soFromBeginning);
    Write(io_.data(), static_cast<std::int32_t>((j - i + 1) * PageSize));
    ++pageWrites_;
    i = j + 1;
  }
  if (io_.size() > 16u * PageSize) io_.Resize(PageSize);
  return true;
}

void TIndexFile::FreePageBuffers() {
  DropAllPages();
  path_.clear();
  AdjustPageBuffers();
}

void TIndexFile::ClearPageBuffers() {
  UnparkAllPages();
  for (auto& index : pageIndex_) index.clear();
  for (int slot = 0; slot < KeySlotCount; ++slot)
    for (auto& p : lists_[slot]) {
      p->ClearUseCount();
      p->Initialize(p->KeyInfo());
      p->offset = 0;
    }
  path_.clear();
}

void TIndexFile::ReleasePageBuffers() {
  UnparkAllPages();
  for (auto& list : lists_)
    for (auto& p : list) p->ClearUseCount();
  path_.clear();
}

void TIndexFile::AdjustPageBuffers() {
  UnparkAllPages();
  for (int slot = 0; slot < KeySlotCount; ++slot) {
    auto& list = lists_[slot];
    // Only clean, unpinned page objects are destroyed: a dirty page is kept
    // until a flush has written it.
    for (auto it = list.begin(); it != list.end() && static_cast<int>(list.size()) > PageCacheCapacity;) {
      if (!(*it)->modified && (*it)->useCount == 0) {
        if ((*it)->offset != 0) pageIndex_[slot].erase((*it)->offset);
        it = list.erase(it);
      } else
        ++it;
    }
    capacity_[slot] = std::max<int>(PageCacheCapacity, static_cast<int>(list.size()));
  }
}

// ---- searching a page ---------------------------------------------------------------

int TIndexFile::SearchPage(const TPage* page, const std::uint8_t* key, int length, bool& equal) const {
  int lo = 1, hi = page->NumberOfKeyEntries(), found = 0;
  equal = false;
  while (lo <= hi) {
    int mid = (lo + hi) >> 1;
    int c = Compare(page->Key(mid), key, length);
    if (c < 0) {
      found = mid;
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid - 1;
    } else {
      equal = true;
      return mid;
    }
  }
  return found;
}

// ---- updates --------------------------------------------------------------------------
//
// An update pins its whole root-to-leaf path in path_ (path_[0] the root).
// Each path page's KeyCounter stays on the entry the descent chose, which is
// what separator maintenance, splits and merges use to find a page's entry
// in its parent.  Subtree counts are adjusted on the way down.

namespace {
constexpr std::size_t kMaxTreeDepth = 64;
}

void TIndexFile::ReleasePath() {
  for (TPage* p : path_) PutPage(p);
  path_.clear();
}

bool TIndexFile::SearchIndexKeys(const std::uint8_t* key) {
  std::int32_t offset = GetRootPtr();
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(this, GetPage(offset));
    if (!page.get() || page->NumberOfKeyEntries() == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    bool equal;
    int i = SearchPage(page.get(), key, info_.KeySize, equal);
    if (page->IsLeaf()) return equal;
    offset = page->Value(i ? i : 1);
  }
  return false;
}

// The pages a change of the tree may add are reserved before the tree
// changes (see TFileHandler::ReserveSpace), so that a full disk refuses the
// change whole instead of leaving half a split in the cache.  The index's
// free pages serve first; only the rest can make the file grow.  The walk
// along the free list reads at most `pages` links.
void TIndexFile::ReserveInsertPages(std::size_t pages) {
  const std::int32_t end = GetFileSize();
  if (pages == 0 || IsSpaceReserved(end, static_cast<std::int64_t>(pages) * PageSize)) return;
  for (std::int32_t head = GetNextFreePagePtr(); pages > 0 && head != 0 && head != end;) {
    TPin page(this, GetPage(head, true));
    if (!page.get()) break;
    --pages;
    head = page->RightPageOffset();
  }
  if (pages > 0) ReserveSpace(end, static_cast<std::int64_t>(pages) * PageSize);
}

// The new pages an insertion along path_ (from the root to the leaf, the
// leaf's cursor on the entry after which the key goes) will take: a page
// splits when one more entry overflows it, and each split adds an entry to
// its parent; a split root adds a new root.  A compressed leaf's growth
// depends on its neighbours' bytes, so it counts as splitting.
std::size_t TIndexFile::InsertSplitPages() const {
  std::size_t pages = 0;
  for (std::size_t level = path_.size(); level-- > 0;) {
    const TPage* page = path_[level];
    const bool splits =
        page->IsCompressedLeaf() || page->NumberOfKeyEntries() + 1 > page->GetMaximumKeyEntries();
    if (!splits) return pages;
    ++pages;
  }
  return pages + 1;
}

void TIndexFile::CheckForKeyViolation(const std::uint8_t* key) {
  bool unique = keyIndex_ == 0 || (keyIndex_ <= MaxSecondaryKeys && info_.KeyUnique);
  if (unique && SearchIndexKeys(key)) RaiseIndex(VE_KEYVIOL, IndexNameForErrors());
}

void TIndexFile::AddIndexKey(const std::uint8_t* key, std::int32_t recordNumber) {
  BeginIndexKeyInsert(key, recordNumber);
}

void TIndexFile::RemoveIndexKey(const std::uint8_t* key) { BeginIndexKeyDelete(key); }

void TIndexFile::UpdateIndexKey(const std::uint8_t* oldKey, const std::uint8_t* newKey,
                                std::int32_t recordNumber) {
  if (!SearchIndexKeys(oldKey)) RaiseIndex(VE_KEYNOTFOUND, IndexNameForErrors());
  BeginIndexKeyDelete(oldKey);
  bool changed = false;
  try {
    BeginIndexKeyInsert(newKey, recordNumber, &changed);
  } catch (...) {
    // Refused before the tree changed (no room for the pages of its
    // splits): the old key goes back where it was, so that the update
    // changes nothing.  It needs no page the deletion did not free.
    if (!changed) {
      KeepingError([&] { BeginIndexKeyInsert(oldKey, recordNumber); });
    }
    throw;
  }
}

void TIndexFile::BeginIndexKeyInsert(const std::uint8_t* key, std::int32_t recordNumber, bool* changed) {
  if (PhysicalOrder()) return;
  struct TGuard {
    TIndexFile* f;
    ~TGuard() { f->ReleasePath(); }
  } guard{this};
  ReleasePath();
  std::int32_t offset = GetRootPtr();
  if (!offset) {
    TPage* page = GetNextFreePage();
    if (changed) *changed = true;
    path_.push_back(page);
    page->SetPageType(ptRootLeaf);
    page->KeyCounter = 0;
    page->InsertKeyEntry(key);
    page->SetValue(1, recordNumber);
    SetRootPtr(page->offset);
    return;
  }
  std::int32_t parent = 0;
  for (;;) {
    TPage* page = GetPage(offset);
    if (!page) RaiseIndex(VE_INDEXCORRUPT);
    path_.push_back(page);
    page->parentPageOffset = parent;
    if (page->NumberOfKeyEntries() == 0 || path_.size() > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    bool equal;
    int i = SearchPage(page, key, info_.KeySize, equal);
    if (page->IsLeaf()) {
      page->KeyCounter = static_cast<std::uint16_t>(i);
      break;
    }
    // A key below every key of the page goes down the first entry; the
    // separators on the way are lowered once it is in its leaf.
    if (i == 0) i = 1;
    page->KeyCounter = static_cast<std::uint16_t>(i);
    parent = offset;
    offset = page->Value(i);
  }
  // Nothing has changed yet: the pages a split may need come first, then
  // the counts along the path.
  ReserveInsertPages(InsertSplitPages());
  if (changed) *changed = true;
  for (std::size_t level = 0; level + 1 < path_.size(); ++level) {
    TPage* page = path_[level];
    page->SetLowerCount(page->KeyCounter, page->LowerCount(page->KeyCounter) + 1);
  }
  InsertIndexKey(static_cast<int>(path_.size()) - 1, key, recordNumber, 0);
}

void TIndexFile::InsertIndexKey(int level, const std::uint8_t* key, std::int32_t value, std::int32_t lowerCount) {
  TPage* page = path_[level];
  page->InsertKeyEntry(key);
  int at = page->KeyCounter;
  page->SetValue(at, value);
  page->SetLowerCount(at, lowerCount);
  if (at == 1) UpdateUpperIndexKeys(level);
  if (page->Overflows()) SplitIntoPage(level);
}

// The key of each parent entry is the lowest key below it: a new first key
// of a page is copied upwards while the changed entry is its page's first.
void TIndexFile::UpdateUpperIndexKeys(int level) {
  for (int l = level; l > 0; --l) {
    TPage* child = path_[l];
    if (child->KeyCounter != 1 || child->NumberOfKeyEntries() == 0) break;
    TPage* parent = path_[l - 1];
    if (parent->KeyCounter == 0) parent->KeyCounter = 1;
    if (std::memcmp(parent->Key(parent->KeyCounter), child->Key(1), info_.KeySize) != 0)
      parent->UpdateKeyEntry(child->Key(1));
  }
}

void TIndexFile::SplitIntoPage(int level) {
  TPage* page = path_[level];
  bool leaf = page->IsLeaf();
  bool wasRoot = page->IsRoot();
  TPin right(this, GetNextFreePage());
  right->SetPageType(leaf ? ptLeaf : ptInner);
  page->SetPageType(leaf ? ptLeaf : ptInner);
  int count = page->NumberOfKeyEntries();
  int upper = count / 2;
  right->MoveEntriesFrom(*page, count - upper + 1, upper, 0);
  if (page->IsCompressedLeaf()) {
    // Neither half may exceed the entry area once compressed anew.
    while (right->CompressedBytes() > PageDataSize && right->NumberOfKeyEntries() > 1)
      page->MoveEntriesFrom(*right.get(), 1, 1, page->NumberOfKeyEntries());
    while (page->CompressedBytes() > PageDataSize && page->NumberOfKeyEntries() > 1)
      right->MoveEntriesFrom(*page, page->NumberOfKeyEntries(), 1, 0);
    if (page->CompressedBytes() > PageDataSize || right->CompressedBytes() > PageDataSize)
      RaiseIndex(VE_INDEXCORRUPT);
  }
  std::int32_t oldRight = page->RightPageOffset();
  right->SetRightPageOffset(oldRight);
  right->SetLeftPageOffset(page->offset);
  page->SetRightPageOffset(right->offset);
  if (oldRight) {
    TPin next(this, GetPage(oldRight));
    if (!next.get()) RaiseIndex(VE_INDEXCORRUPT);
    next->SetLeftPageOffset(right->offset);
  }
  right->parentPageOffset = page->parentPageOffset;
  if (wasRoot) {
    TPin root(this, GetNextFreePage());
    root->SetPageType(ptRoot);
    root->KeyCounter = 0;
    root->InsertKeyEntry(page->Key(1));
    root->SetValue(1, page->offset);
    root->SetLowerCount(1, page->GetTotalLowerKeyEntryCount());
    root->InsertKeyEntry(right->Key(1));
    root->SetValue(2, right->offset);
    root->SetLowerCount(2, right->GetTotalLowerKeyEntryCount());
    root->modified = true;
    page->parentPageOffset = root->offset;
    right->parentPageOffset = root->offset;
    SetRootPtr(root->offset);
    return;
  }
  if (level == 0) RaiseIndex(VE_INDEXCORRUPT);
  TPage* parent = path_[level - 1];
  parent->SetLowerCount(parent->KeyCounter, page->GetTotalLowerKeyEntryCount());
  InsertIndexKey(level - 1, right->Key(1), right->offset, right->GetTotalLowerKeyEntryCount());
}

void TIndexFile::BeginIndexKeyDelete(const std::uint8_t* key) {
  if (PhysicalOrder()) return;
  struct TGuard {
    TIndexFile* f;
    ~TGuard() { f->ReleasePath(); }
  } guard{this};
  ReleasePath();
  std::int32_t offset = GetRootPtr();
  if (!offset) RaiseIndex(VE_KEYNOTFOUND, IndexNameForErrors());
  std::int32_t parent = 0;
  for (;;) {
    TPage* page = GetPage(offset);
    if (!page) RaiseIndex(VE_INDEXCORRUPT);
    path_.push_back(page);
    page->parentPageOffset = parent;
    if (page->NumberOfKeyEntries() == 0 || path_.size() > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    bool equal;
    int i = SearchPage(page, key, info_.KeySize, equal);
    if (page->IsLeaf()) {
      if (!equal) RaiseIndex(VE_KEYNOTFOUND, IndexNameForErrors());
      page->KeyCounter = static_cast<std::uint16_t>(i);
      break;
    }
    if (i == 0) RaiseIndex(VE_KEYNOTFOUND, IndexNameForErrors());
    page->KeyCounter = static_cast<std::uint16_t>(i);
    parent = offset;
    offset = page->Value(i);
  }
  // The key is there: one fewer below every entry of the path.
  for (std::size_t l = 0; l + 1 < path_.size(); ++l) {
    TPage* p = path_[l];
    p->SetLowerCount(p->KeyCounter, p->LowerCount(p->KeyCounter) - 1);
  }
  DeleteIndexKey(static_cast<int>(path_.size()) - 1);
}

void TIndexFile::DeleteIndexKey(int level) {
  TPage* page = path_[level];
  page->DeleteKeyEntry();
  if (page->NumberOfKeyEntries() > 0) UpdateUpperIndexKeys(level);
  if (level == 0) {
    if (page->NumberOfKeyEntries() == 0) {
      SetNextFreePage(page);
      SetRootPtr(0);
    } else {
      CollapseRoot();
    }
    return;
  }
  if (page->IsCompressedLeaf()) {
    // Compressed leaves are never merged; only an empty one goes.
    if (page->NumberOfKeyEntries() == 0) RemoveEmptyPage(level);
    return;
  }
  const int maximum = page->GetMaximumKeyEntries();
  if (page->NumberOfKeyEntries() >= maximum / 2) return;
  TPage* parent = path_[level - 1];
  const int entry = parent->KeyCounter;
  if (parent->NumberOfKeyEntries() == 1) {
    // The page is its parent's only child; its level neighbours belong to
    // other parents, so it is neither merged nor rebalanced: it stays
    // under-full until it is empty, and an empty page is removed.
    if (page->NumberOfKeyEntries() == 0) RemoveEmptyPage(level);
    return;
  }
  if (entry > 1) {
    // Last child, or one in the middle: the left neighbour.
    TPin left(this, GetPage(page->LeftPageOffset()));
    if (!left.get()) RaiseIndex(VE_INDEXCORRUPT);
    if (page->NumberOfKeyEntries() + left->NumberOfKeyEntries() < maximum) {
      left->MoveEntriesFrom(*page, 1, page->NumberOfKeyEntries(), left->NumberOfKeyEntries());
      std::int32_t next = page->RightPageOffset();
      left->SetRightPageOffset(next);
      if (next) {
        TPin after(this, GetPage(next));
        if (!after.get()) RaiseIndex(VE_INDEXCORRUPT);
        after->SetLeftPageOffset(left->offset);
      }
      SetNextFreePage(page);
      parent->SetLowerCount(entry - 1, left->GetTotalLowerKeyEntryCount());
      parent->KeyCounter = static_cast<std::uint16_t>(entry);
      DeleteIndexKey(level - 1);
    } else {
      int total = page->NumberOfKeyEntries() + left->NumberOfKeyEntries();
      int wantLeft = (total + 1) / 2;
      int have = left->NumberOfKeyEntries();
      if (have > wantLeft)
        page->MoveEntriesFrom(*left.get(), wantLeft + 1, have - wantLeft, 0);
      else if (have < wantLeft)
        left->MoveEntriesFrom(*page, 1, wantLeft - have, have);
      parent->KeyCounter = static_cast<std::uint16_t>(entry);
      parent->UpdateKeyEntry(page->Key(1));
      parent->SetLowerCount(entry, page->GetTotalLowerKeyEntryCount());
      parent->SetLowerCount(entry - 1, left->GetTotalLowerKeyEntryCount());
    }
  } else {
    // The first child: the right neighbour.
    TPin right(this, GetPage(page->RightPageOffset()));
    if (!right.get()) RaiseIndex(VE_INDEXCORRUPT);
    if (page->NumberOfKeyEntries() + right->NumberOfKeyEntries() < maximum) {
      right->MoveEntriesFrom(*page, 1, page->NumberOfKeyEntries(), 0);
      std::int32_t prev = page->LeftPageOffset();
      right->SetLeftPageOffset(prev);
      if (prev) {
        TPin before(this, GetPage(prev));
        if (!before.get()) RaiseIndex(VE_INDEXCORRUPT);
        before->SetRightPageOffset(right->offset);
      }
      SetNextFreePage(page);
      parent->KeyCounter = 2;
      parent->UpdateKeyEntry(right->Key(1));
      parent->SetLowerCount(2, right->GetTotalLowerKeyEntryCount());
      parent->KeyCounter = 1;
      DeleteIndexKey(level - 1);
    } else {
      int total = page->NumberOfKeyEntries() + right->NumberOfKeyEntries();
      int wantPage = total / 2;
      int have = page->NumberOfKeyEntries();
      if (have < wantPage)
        page->MoveEntriesFrom(*right.get(), 1, wantPage - have, have);
      else if (have > wantPage)
        right->MoveEntriesFrom(*page, wantPage + 1, have - wantPage, 0);
      parent->SetLowerCount(1, page->GetTotalLowerKeyEntryCount());
      parent->KeyCounter = 2;
      parent->UpdateKeyEntry(right->Key(1));
      parent->SetLowerCount(2, right->GetTotalLowerKeyEntryCount());
      parent->KeyCounter = 1;
      // A page that had lost every entry now starts with a key taken from
      // its neighbour: its separator changes, up the path.
      page->KeyCounter = 1;
      UpdateUpperIndexKeys(level);
    }
  }
}

void TIndexFile::RemoveEmptyPage(int level) {
  TPage* page = path_[level];
  std::int32_t prev = page->LeftPageOffset(), next = page->RightPageOffset();
  if (prev) {
    TPin before(this, GetPage(prev));
    if (!before.get()) RaiseIndex(VE_INDEXCORRUPT);
    before->SetRightPageOffset(next);
  }
  if (next) {
    TPin after(this, GetPage(next));
    if (!after.get()) RaiseIndex(VE_INDEXCORRUPT);
    after->SetLeftPageOffset(prev);
  }
  SetNextFreePage(page);
  DeleteIndexKey(level - 1);
}

// A non-leaf root left with one entry hands the root over to its child
// (repeatedly, so that a non-leaf root always has two entries or more).
void TIndexFile::CollapseRoot() {
  TPage* root = path_[0];
  if (root->IsLeaf() || root->NumberOfKeyEntries() != 1) return;
  TPin current(this, nullptr);
  TPage* page = root;
  while (!page->IsLeaf() && page->NumberOfKeyEntries() == 1) {
    std::int32_t child = page->Value(1);
    SetNextFreePage(page);
    TPage* next = GetPage(child);
    if (!next) RaiseIndex(VE_INDEXCORRUPT);
    current.reset(next);
    next->SetPageType(next->IsLeaf() ? ptRootLeaf : ptRoot);
    next->SetLeftPageOffset(0);
    next->SetRightPageOffset(0);
    next->parentPageOffset = 0;
    SetRootPtr(child);
    page = next;
  }
}

// ---- navigation ---------------------------------------------------------------------
//
// A position is (leaf page offset, entry, sequence number, record).  Pages
// are fetched anew by offset (a cache hit while the cache holds them) and
// pinned only while looked at.  When a page read reports a change by
// another process the operation starts again from the root; the position
// changes only once the whole operation has succeeded.

TPage* TIndexFile::FetchForNav(std::int32_t offset) {
  TPage* page = GetPage(offset);
  if (!page) throw TNavRestart{};
  return page;
}

void TIndexFile::ResetPosition() {
  curPage_ = 0;
  curEntry_ = 0;
  curSeq_ = 0;
  curRecord_ = 0;
  hasCurrent_ = false;
  bof_ = true;
  eof_ = true;
}

void TIndexFile::SetPosition(const TPos& pos) {
  TPin page(this, FetchForNav(pos.page));
  curPage_ = pos.page;
  curEntry_ = pos.entry;
  curSeq_ = pos.seq;
  curRecord_ = page->Value(pos.entry);
  std::memcpy(curKey_.data(), page->Key(pos.entry), info_.KeySize);
  hasCurrent_ = true;
}

bool TIndexFile::KeyAt(const TPos& pos, std::uint8_t* out) {
  TPin page(this, FetchForNav(pos.page));
  if (pos.entry < 1 || pos.entry > page->NumberOfKeyEntries()) return false;
  std::memcpy(out, page->Key(pos.entry), info_.KeySize);
  return true;
}

bool TIndexFile::LocateFirst(TPos& pos) {
  std::int32_t offset = GetRootPtr();
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(this, FetchForNav(offset));
    if (page->NumberOfKeyEntries() == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    if (page->IsLeaf()) {
      pos = TPos{offset, 1, 1, page->Value(1)};
      return true;
    }
    offset = page->Value(1);
  }
  return false;
}

bool TIndexFile::LocateLast(TPos& pos) {
  std::int32_t offset = GetRootPtr();
  std::int32_t before = 0;
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(this, FetchForNav(offset));
    int n = page->NumberOfKeyEntries();
    if (n == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    before += page->GetPageKeyCount(n);
    if (before > MaxIndexEntryCount) RaiseIndex(VE_INDEXCORRUPT);
    if (page->IsLeaf()) {
      pos = TPos{offset, n, before + 1, page->Value(n)};
      return true;
    }
    offset = page->Value(n);
  }
  return false;
}

bool TIndexFile::LocateKey(const std::uint8_t* key, int length, bool lower, TPos& pos, bool* exact) {
  if (exact) *exact = false;
  std::int32_t offset = GetRootPtr();
  std::int32_t before = 0;
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(this, FetchForNav(offset));
    int n = page->NumberOfKeyEntries();
    if (n == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    bool equal;
    int i = SearchPage(page.get(), key, length, equal);
    if (!page->IsLeaf()) {
      int c = i ? i : 1;
      before += page->GetPageKeyCount(c);
      if (before > MaxIndexEntryCount) RaiseIndex(VE_INDEXCORRUPT);
      offset = page->Value(c);
      continue;
    }
    if (exact) *exact = equal;
    if (lower) {
      int idx = equal ? i : i + 1;
      if (idx <= n) {
        pos = TPos{offset, idx, before + idx, page->Value(idx)};
        return true;
      }
      std::int32_t next = page->RightPageOffset();
      if (!next) return false;
      page.reset(FetchForNav(next));
      if (page->NumberOfKeyEntries() == 0) RaiseIndex(VE_INDEXCORRUPT);
      pos = TPos{next, 1, before + n + 1, page->Value(1)};
      return true;
    }
    if (i >= 1) {
      pos = TPos{offset, i, before + i, page->Value(i)};
      return true;
    }
    std::int32_t prev = page->LeftPageOffset();
    if (!prev) return false;
    page.reset(FetchForNav(prev));
    int m = page->NumberOfKeyEntries();
    if (m == 0) RaiseIndex(VE_INDEXCORRUPT);
    pos = TPos{prev, m, before, page->Value(m)};
    return true;
  }
  return false;
}

bool TIndexFile::LocateSequence(std::int32_t seq, TPos& pos) {
  std::int32_t offset = GetRootPtr();
  std::int32_t remaining = seq;
  for (std::size_t depth = 0; offset; ++depth) {
    TPin page(this, FetchForNav(offset));
    int n = page->NumberOfKeyEntries();
    if (n == 0 || depth > kMaxTreeDepth) RaiseIndex(VE_INDEXCORRUPT);
    if (page->IsLeaf()) {
      if (remaining < 1 || remaining > n) return false;
      pos = TPos{offset, static_cast<int>(remaining), seq, page->Value(remaining)};
      return true;
    }
    int e = 1;
    for (; e < n; ++e) {
      std::int32_t lc = page->LowerCount(e);
      if (remaining <= lc) break;
      remaining -= lc;
    }
    offset = page->Value(e);
  }
  return false;
}

bool TIndexFile::StepPos(TPos& pos, bool forward) {
  TPin page(this, FetchForNav(pos.page));
  if (forward) {
    if (pos.entry < page->NumberOfKeyEntries()) {
      ++pos.entry;
    } else {
      std::int32_t next = page->RightPageOffset();
      if (!next) return false;
      page.reset(FetchForNav(next));
      if (page->NumberOfKeyEntries() == 0) RaiseIndex(VE_INDEXCORRUPT);
      pos.page = next;
      pos.entry = 1;
    }
    ++pos.seq;
  } else {
    if (pos.entry > 1) {
      --pos.entry;
    } else {
      std::int32_t prev = page->LeftPageOffset();
      if (!prev) return false;
      page.reset(FetchForNav(prev));
      if (page->NumberOfKeyEntries() == 0) RaiseIndex(VE_INDEXCORRUPT);
      pos.page = prev;
      pos.entry = page->NumberOfKeyEntries();
    }
    --pos.seq;
  }
  pos.record = page->Value(pos.entry);
  return true;
}

bool TIndexFile::SeekVisible(TPos& pos, bool forward) {
  while (!Visible(pos.record))
    if (!StepPos(pos, forward)) return false;
  return true;
}

// side: -1 below the begin key, 1 above the end key, 0 inside.
bool TIndexFile::InRange(const std::uint8_t* key, int& side) const {
  side = 0;
  if (Compare(key, rangeBegin_.data(), info_.KeySize) < 0)
    side = -1;
  else if (Compare(key, rangeEnd_.data(), info_.KeySize) > 0)
    side = 1;
  return side == 0;
}

void TIndexFile::GotoFirstRecord() {
  if (PhysicalOrder()) return PhysicalFirst();
  if (GetHeaderRecordCount() <= 0) return ResetPosition();
  Navigate([&] {
    TPos p;
    bool ok;
    if (filterMode_) {
      // An active range is already part of the filter bitmap.
      ok = LocateFirst(p) && SeekVisible(p, true);
    } else if (!rangeActive_) {
      ok = LocateFirst(p);
    } else {
      std::array<std::uint8_t, MaxKeySize> key;
      int side;
      ok = LocateKey(rangeBegin_.data(), info_.KeySize, true, p) && KeyAt(p, key.data()) && InRange(key.data(), side);
    }
    if (!ok) return ResetPosition();
    SetPosition(p);
    bof_ = eof_ = false;
  });
}

void TIndexFile::GotoLastRecord() {
  if (PhysicalOrder()) return PhysicalLast();
  if (GetHeaderRecordCount() <= 0) return ResetPosition();
  Navigate([&] {
    TPos p;
    bool ok;
    if (filterMode_) {
      ok = LocateLast(p) && SeekVisible(p, false);
    } else if (!rangeActive_) {
      ok = LocateLast(p);
    } else {
      std::array<std::uint8_t, MaxKeySize> key;
      int side;
      ok = LocateKey(rangeEnd_.data(), info_.KeySize, false, p) && KeyAt(p, key.data()) && InRange(key.data(), side);
    }
    if (!ok) return ResetPosition();
    SetPosition(p);
    bof_ = eof_ = false;
  });
}

void TIndexFile::SkipIndexKeys(std::int32_t count) {
  if (PhysicalOrder()) return PhysicalSkip(count);
  if (!hasCurrent_ || count == 0) return;
  Navigate([&] {
    const bool forward = count > 0;
    std::int64_t steps = forward ? count : -static_cast<std::int64_t>(count);
    TPos last{curPage_, curEntry_, curSeq_, curRecord_};
    TPos walk = last;
    bool ranOff = false;
    std::array<std::uint8_t, MaxKeySize> key;
    while (steps > 0) {
      if (!StepPos(walk, forward)) {
        ranOff = true;
        break;
      }
      if (filterMode_) {
        if (!Visible(walk.record)) continue;
      } else if (rangeActive_) {
        int side;
        KeyAt(walk, key.data());
        if (!InRange(key.data(), side)) {
          ranOff = true;
          break;
        }
      }
      last = walk;
      --steps;
    }
    SetPosition(last);
    bof_ = ranOff && !forward;
    eof_ = ranOff && forward;
  });
}

void TIndexFile::GotoSequenceNumber(std::int32_t n) {
  if (PhysicalOrder()) return GotoRecordNumber(n);
  if (n < 1) {
    bof_ = true;
    return;
  }
  std::int64_t target = static_cast<std::int64_t>(n) + rangeBeginSeq_ - 1;
  if (target > rangeEndSeq_) {
    eof_ = true;
    return;
  }
  if (GetHeaderRecordCount() <= 0) return ResetPosition();
  Navigate([&] {
    TPos p;
    if (!LocateSequence(static_cast<std::int32_t>(target), p)) return ResetPosition();
    bool atEnd = false;
    if (filterMode_ && !Visible(p.record)) {
      TPos q = p;
      if (SeekVisible(q, true)) {
        p = q;
      } else {
        q = p;
        if (!SeekVisible(q, false)) return ResetPosition();
        p = q;
        atEnd = true;
      }
    }
    SetPosition(p);
    bof_ = false;
    eof_ = atEnd;
  });
}

bool TIndexFile::Find(const std::uint8_t* key, bool nearest, bool keepBounds) {
  if (PhysicalOrder()) return false;
  const bool wasBof = bof_, wasEof = eof_;
  bool result = false;
  bool searched = false;
  Navigate([&] {
    result = false;
    searched = GetRootPtr() != 0;
    if (rangeActive_ && !filterMode_) {
      if (Compare(key, rangeBegin_.data(), info_.KeySize) < 0) return GotoFirstRecord();
      if (Compare(key, rangeEnd_.data(), info_.KeySize) > 0) return GotoLastRecord();
    }
    TPos p;
    bool exact = false;
    bool located = LocateKey(key, info_.KeySize, true, p, &exact);
    if (located && exact && Visible(p.record)) {
      SetPosition(p);
      bof_ = eof_ = false;
      result = true;
      return;
    }
    if (!nearest) return;
    if (!located) {
      // Nothing at or after the key: EOF on the last key.
      TPos q;
      if (!LocateLast(q) || (filterMode_ && !SeekVisible(q, false))) return ResetPosition();
      SetPosition(q);
      bof_ = false;
      eof_ = true;
      return;
    }
    if (filterMode_) {
      TPos q = p;
      if (SeekVisible(q, true)) {
        SetPosition(q);
        bof_ = eof_ = false;
        return;
      }
      q = p;
      if (!SeekVisible(q, false)) return ResetPosition();
      SetPosition(q);
      bof_ = false;
      eof_ = true;
      return;
    }
    if (rangeActive_) {
      std::array<std::uint8_t, MaxKeySize> k;
      int side;
      KeyAt(p, k.data());
      if (!InRange(k.data(), side)) {
        GotoLastRecord();
        eof_ = true;
        return;
      }
    }
    SetPosition(p);
    bof_ = eof_ = false;
  });
  if (keepBounds && searched) {
    if (wasBof) {
      SkipIndexKeys(-1);
      if (!bof_) SkipIndexKeys(1);
    } else {
      bof_ = false;
    }
    if (wasEof) {
      SkipIndexKeys(1);
      if (!eof_) SkipIndexKeys(-1);
    } else {
      eof_ = false;
    }
  }
  return result;
}

bool TIndexFile::ExactFind(const std::uint8_t* key, std::uint16_t length) {
  if (PhysicalOrder()) return false;
  int len = std::min<int>(length, info_.KeySize);
  bool result = false;
  Navigate([&] {
    result = false;
    TPos p;
    bool exact = false;
    if (LocateKey(key, len, true, p, &exact) && exact) {
      SetPosition(p);
      bof_ = eof_ = false;
      result = true;
    }
  });
  return result;
}

std::int32_t TIndexFile::GetRecordNumber() const { return hasCurrent_ ? curRecord_ : 0; }

std::int32_t TIndexFile::GetSequenceNumber() const {
  if (!hasCurrent_) return 0;
  if (PhysicalOrder()) return curSeq_;
  return curSeq_ - rangeBeginSeq_ + 1;
}

std::int32_t TIndexFile::GetRecordCount() const {
  if (filterMode_) return filterRecordCount_;
  if (PhysicalOrder()) return GetHeaderRecordCount();
  if (rangeBeginSeq_ <= 0 || rangeEndSeq_ <= 0) return 0;
  return std::max<std::int32_t>(0, rangeEndSeq_ - rangeBeginSeq_ + 1);
}

const std::uint8_t* TIndexFile::GetKeyEntryPtr() const {
  return hasCurrent_ && !PhysicalOrder() ? curKey_.data() : nullptr;
}

// ---- ranges ---------------------------------------------------------------------------

void TIndexFile::SetBeginRange(const std::uint8_t* key) {
  if (PhysicalOrder() || rangeBegin_.size() == 0) return;
  std::memset(rangeBegin_.data(), 0, rangeBegin_.size());
  std::memcpy(rangeBegin_.data(), key, info_.KeySize);
}

void TIndexFile::SetEndRange(const std::uint8_t* key) {
  if (PhysicalOrder() || rangeEnd_.size() == 0) return;
  std::memset(rangeEnd_.data(), 0, rangeEnd_.size());
  std::memcpy(rangeEnd_.data(), key, info_.KeySize);
}

void TIndexFile::ActivateRange() {
  if (PhysicalOrder()) return;
  rangeActive_ = true;
}

void TIndexFile::CancelRange() {
  if (PhysicalOrder()) return;
  if (rangeBegin_.size()) std::memset(rangeBegin_.data(), 0, rangeBegin_.size());
  if (rangeEnd_.size()) std::memset(rangeEnd_.data(), 0, rangeEnd_.size());
  rangeBeginSeq_ = 1;
  rangeEndSeq_ = GetHeaderRecordCount();
  rangeActive_ = false;
}

void TIndexFile::UpdateRange() {
  // Not while the range or the filter bitmaps are being rebuilt (a change
  // detected by a page read may call back into the table).
  if (updatingRange_ || updatingFilters_) return;
  struct TGuard {
    bool& flag;
    ~TGuard() { flag = false; }
  } guard{updatingRange_};
  updatingRange_ = true;
  if (!rangeActive_ || PhysicalOrder()) {
    rangeBeginSeq_ = 1;
    rangeEndSeq_ = GetHeaderRecordCount();
    return;
  }
  if (Compare(rangeBegin_.data(), rangeEnd_.data(), info_.KeySize) > 0) {
    rangeBeginSeq_ = rangeEndSeq_ = 0;
    return;
  }
  Navigate([&] {
    TPos p;
    std::int32_t begin = LocateKey(rangeBegin_.data(), info_.KeySize, true, p) ? p.seq : 0;
    std::int32_t end = LocateKey(rangeEnd_.data(), info_.KeySize, false, p) ? p.seq : 0;
    rangeBeginSeq_ = begin;
    rangeEndSeq_ = end;
  });
}

// ---- read-ahead -----------------------------------------------------------------------

std::int32_t TIndexFile::GetNumReadAheadRecords(std::int32_t count, bool forward) {
  if (PhysicalOrder()) return CountSequentialRawRecords(count, forward);
  if (!hasCurrent_ || !curPage_) return 1;
  TPage* page = GetPage(curPage_);
  if (!page) return 1;
  TPin pin(this, page);
  if (curEntry_ < 1 || curEntry_ > page->NumberOfKeyEntries()) return 1;
  page->KeyCounter = static_cast<std::uint16_t>(curEntry_);
  // In filter mode the walk skips every record outside the filter bitmap
  // (a filter, a range, deleted slots): reading those ahead would only fill
  // the record cache with records nobody visits.
  return page->CountSequentialRecords(count, forward, filterMode_ ? &filterBitmap_ : nullptr);
}

std::int32_t TIndexFile::CountSequentialRawRecords(std::int32_t count, bool forward) const {
  if (!hasCurrent_ || filterBitmap_.Empty()) return 1;
  std::int32_t highest = PhysicalHighest();
  std::int32_t n = 1;
  std::int32_t r = curRecord_;
  while (n < count) {
    r += forward ? 1 : -1;
    if (r < 1 || r > highest || !filterBitmap_.IsOn(r)) break;
    ++n;
  }
  return n;
}

// ---- physical order -----------------------------------------------------------------------

std::int32_t TIndexFile::PhysicalHighest() const { return owner_ ? owner_->PhysicalRecordsUsed() : 0; }

void TIndexFile::PhysicalFirst() {
  std::int32_t n = 0;
  if (filterBitmap_.Empty() || !filterBitmap_.Next(PhysicalHighest(), n)) return ResetPosition();
  curRecord_ = n;
  curSeq_ = 1;
  curPage_ = 0;
  hasCurrent_ = true;
  bof_ = eof_ = false;
}

// The last record's sequence number is its rank among the set bits (the
// number of visible records), as every other physical-order operation
// counts, rather than the header's record count.
void TIndexFile::PhysicalLast() {
  std::int32_t highest = PhysicalHighest();
  std::int32_t n = highest + 1;
  if (filterBitmap_.Empty() || !filterBitmap_.Previous(highest, n)) return ResetPosition();
  curRecord_ = n;
  curSeq_ = filterBitmap_.CountUpTo(n, highest);
  curPage_ = 0;
  hasCurrent_ = true;
  bof_ = eof_ = false;
}

void TIndexFile::PhysicalSkip(std::int32_t count) {
  if (!hasCurrent_ || count == 0 || filterBitmap_.Empty()) return;
  std::int32_t highest = PhysicalHighest();
  bool forward = count > 0;
  std::int64_t steps = forward ? count : -static_cast<std::int64_t>(count);
  bool ranOff = false;
  while (steps > 0) {
    std::int32_t n = curRecord_;
    bool ok = forward ? filterBitmap_.Next(highest, n) : filterBitmap_.Previous(highest, n);
    if (!ok) {
      ranOff = true;
      break;
    }
    curRecord_ = n;
    curSeq_ += forward ? 1 : -1;
    --steps;
  }
  bof_ = ranOff && !forward;
  eof_ = ranOff && forward;
}

void TIndexFile::GotoRecordNumber(std::int32_t n) {
  if (!PhysicalOrder()) return;
  bof_ = eof_ = false;
  std::int32_t highest = PhysicalHighest();
  if (filterBitmap_.Empty()) return ResetPosition();
  std::int32_t r = n;
  if (!(r >= 1 && r <= highest && filterBitmap_.IsOn(r))) {
    std::int32_t next = std::max(r, 0);
    std::int32_t prev = std::min(r, highest + 1);
    if (filterBitmap_.Next(highest, next))
      r = next;
    else if (filterBitmap_.Previous(highest, prev))
      r = prev;
    else
      return ResetPosition();
  }
  curRecord_ = r;
  curSeq_ = filterBitmap_.CountUpTo(r, highest);
  curPage_ = 0;
  hasCurrent_ = true;
}

// ---- verification ---------------------------------------------------------------------------

namespace {
[[noreturn]] void VerifyFail(const std::string& file, const char* what) {
  RaiseError(VE_INDEXCORRUPT, file, {}, {}, what);
}
}  // namespace

std::int32_t TIndexFile::VerifySubtree(std::int32_t offset, int depth, int& leafDepth,
                                       std::vector<std::vector<std::int32_t>>& levels, const std::uint8_t* low) {
  if (depth > static_cast<int>(kMaxTreeDepth)) VerifyFail(FileName(), "tree too deep");
  TPin page(this, GetPage(offset));
  if (!page.get()) VerifyFail(FileName(), "page missing");
  const int n = page->NumberOfKeyEntries();
  const bool root = depth == 0;
  if (n == 0) VerifyFail(FileName(), "empty page");
  std::uint8_t expectType = page->IsLeaf() ? (root ? ptRootLeaf : ptLeaf) : (root ? ptRoot : ptInner);
  if (page->PageType() != expectType) VerifyFail(FileName(), "wrong page type");
  if (page->Overflows()) VerifyFail(FileName(), "page overfull");
  if (page->IsCompressedLeaf()) {
    TPage copy(page->KeyInfo());
    std::vector<std::uint8_t> image(PageSize);
    bool wasModified = page->modified;
    page->Write(image.data());
    page->modified = wasModified;  // Write clears it; a dirty page still has to reach the disk
    copy.Read(image.data(), false);
    if (copy.NumberOfKeyEntries() != n) VerifyFail(FileName(), "compressed entries do not read back");
    for (int i = 1; i <= n; ++i)
      if (std::memcmp(copy.Key(i), page->Key(i), info_.KeySize) != 0 || copy.Value(i) != page->Value(i))
        VerifyFail(FileName(), "compressed entries do not read back");
  }
  if (!root && page->IsLeaf() == false && n < 1) VerifyFail(FileName(), "non-leaf page empty");
  if (low && std::memcmp(page->Key(1), low, info_.KeySize) != 0) VerifyFail(FileName(), "parent key is not the child's first key");
  for (int i = 2; i <= n; ++i)
    if (Compare(page->Key(i - 1), page->Key(i), info_.KeySize) >= 0) VerifyFail(FileName(), "keys out of order within a page");
  if (static_cast<int>(levels.size()) <= depth) levels.resize(depth + 1);
  levels[depth].push_back(offset);
  if (page->IsLeaf()) {
    if (leafDepth < 0) leafDepth = depth;
    if (leafDepth != depth) VerifyFail(FileName(), "leaves at different depths");
    return n;
  }
  std::int32_t total = 0;
  std::vector<std::uint8_t> keys(static_cast<std::size_t>(n) * info_.KeySize);
  std::vector<std::int32_t> children(n), counts(n);
  for (int i = 1; i <= n; ++i) {
    std::memcpy(keys.data() + (i - 1) * info_.KeySize, page->Key(i), info_.KeySize);
    children[i - 1] = page->Value(i);
    counts[i - 1] = page->LowerCount(i);
  }
  page.reset(nullptr);
  for (int i = 0; i < n; ++i) {
    std::int32_t below = VerifySubtree(children[i], depth + 1, leafDepth, levels, keys.data() + i * info_.KeySize);
    if (below != counts[i]) VerifyFail(FileName(), "subtree count differs");
    total += below;
  }
  return total;
}

std::int32_t TIndexFile::VerifyIndex(std::vector<std::int32_t>* treePages, std::vector<std::int32_t>* freePages) {
  if (PhysicalOrder()) return 0;
  std::vector<std::vector<std::int32_t>> levels;
  int leafDepth = -1;
  std::int32_t keys = 0;
  if (GetRootPtr()) keys = VerifySubtree(GetRootPtr(), 0, leafDepth, levels, nullptr);
  // Every level is one doubly linked list in key order.
  std::array<std::uint8_t, MaxKeySize> lastKey{};
  for (auto& level : levels) {
    for (std::size_t i = 0; i < level.size(); ++i) {
      TPin page(this, GetPage(level[i]));
      std::int32_t expectLeft = i ? level[i - 1] : 0;
      std::int32_t expectRight = i + 1 < level.size() ? level[i + 1] : 0;
      if (page->LeftPageOffset() != expectLeft || page->RightPageOffset() != expectRight)
        VerifyFail(FileName(), "level links broken");
      if (i && Compare(lastKey.data(), page->Key(1), info_.KeySize) >= 0) VerifyFail(FileName(), "keys out of order across pages");
      std::memcpy(lastKey.data(), page->Key(page->NumberOfKeyEntries()), info_.KeySize);
    }
    if (treePages) treePages->insert(treePages->end(), level.begin(), level.end());
  }
  // The free list: distinct pages inside the file, no cycle.
  std::int32_t head = GetI32(Slot(keyIndex_) + kd::NextFreePagePtr);
  std::vector<std::int32_t> seen;
  while (head) {
    if (head < IndexHeaderSize || head >= GetFileSize() || seen.size() > static_cast<std::size_t>(GetFileSize() / PageSize))
      VerifyFail(FileName(), "free list broken");
    seen.push_back(head);
    TPin page(this, GetPage(head, true));
    head = page->RightPageOffset();
  }
  if (freePages) freePages->insert(freePages->end(), seen.begin(), seen.end());
  return keys;
}

}  // namespace Dbindx
