// TIndexFile: the header in memory, the key definition slots and the
// choice of the current index.
#include "engine/index/indexfile.h"

#include <cstring>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/language.h"
#include "engine/base/textutil.h"
#include "engine/index/indexfile_internal.h"

namespace Dbindx {

using namespace Dbbase;

// ---- header ---------------------------------------------------------------------------

void TIndexFile::ReadHeader() {
  // ReadHeader reads the whole header image from offset 0, decrypts it when the file is encrypted,
  // and decodes it into header_, replacing every field held in memory.
  std::array<std::uint8_t, IndexHeaderSize> image;
  Seek(0, soFromBeginning);
  Read(image.data(), IndexHeaderSize);
  if (Encrypted()) DecryptContent(image.data(), IndexHeaderSize);
  header_.Decode(image.data());
  // The header in memory now matches the file, so a later WriteHeader without force writes nothing
  // until a setter marks it again.
  header_.HeaderModified = 0;
  // A damaged header must not size anything: the key of a selected index
  // is copied into buffers of MaxKeySize bytes, and the slots end at
  // KeySlotCount.
  if (GetKeyCount() >= KeySlotCount) RaiseIndex(VE_INDEXCORRUPT);
  // Slot 0 is the primary index, so KeyCount counts secondaries only, and the loop checks every
  // slot, unused ones included.
  for (const TKeySlot& slot : header_.Slots)
    if (slot.KeySize > MaxKeySize) RaiseIndex(VE_INDEXCORRUPT);
}

// WriteHeader writes only a modified header, unless force is set. Each write moves ChangeCount,
// which is how ChangeCounterMoved in another reader notices it.
void TIndexFile::WriteHeader(bool force) {
  if (!GetHeaderModified() && !force) return;
  // Wraps instead of overflowing: readers only compare it for equality.
  header_.ChangeCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(header_.ChangeCount) + 1u);
  // The image is encoded and encrypted whole, in the same order ReadHeader undoes.
  std::array<std::uint8_t, IndexHeaderSize> image;
  header_.Encode(image.data());
  if (Encrypted()) EncryptContent(image.data(), IndexHeaderSize);
  Seek(0, soFromBeginning);
  Write(image.data(), IndexHeaderSize);
  header_.HeaderModified = 0;
}

// ClearHeader resets the header to an empty file: FileSize becomes IndexHeaderSize, so the next
// page that has no free list to come from is placed right after the header.
void TIndexFile::ClearHeader() {
  Seek(IndexHeaderSize, soFromBeginning);
  Write(nullptr, 0);
  header_.FormatVersion = IndexFormatVersion;
  header_.FileSize = IndexHeaderSize;
  header_.RecordCount = 0;
  // Runs 0..KeyCount inclusive because slot 0 is the primary index. The internal index lies
  // outside that range and is cleared on its own.
  for (int i = 0; i <= GetKeyCount(); ++i) Slot(i).RootPtr = 0;
  Slot(InternalKeyIndex).RootPtr = 0;
  // Every free list goes, also those kept in the slots of deleted indexes:
  // their pages lay beyond the new end of the file.
  for (TKeySlot& slot : header_.Slots) slot.NextFreePagePtr = 0;
  MarkHeaderModified();
  // Every cached page now lies beyond the end of the file.
  DropAllPages();
  ResetPosition();
}

// ChangeCounterMoved reads only the first 4 bytes of the file and compares them with ChangeCount
// held in memory. The header is not reread here.
bool TIndexFile::ChangeCounterMoved() {
  std::uint8_t counter[4];
  Seek(0, soFromBeginning);
  Read(counter, 4);
  if (Encrypted()) DecryptContent(counter, 4);
  return GetI32(counter) != GetChangeCount();
}

// CheckForChanges rereads the header only when the counter moved. A true result tells the caller
// that state drawn from the old header is stale.
bool TIndexFile::CheckForChanges() {
  if (!ChangeCounterMoved()) return false;
  ReadHeader();
  return true;
}

std::int32_t TIndexFile::GetChangeCount() const { return header_.ChangeCount; }

// The root of the current index. A keyIndex_ beyond the slots, such as no index at all, reads as
// 0, and the setter then changes nothing.
std::int32_t TIndexFile::GetRootPtr() const { return keyIndex_ < KeySlotCount ? Slot(keyIndex_).RootPtr : 0; }
void TIndexFile::SetRootPtr(std::int32_t value) {
  if (keyIndex_ < KeySlotCount) SetHeaderField(Slot(keyIndex_).RootPtr, value);
}
// A head of 0 means the slot's free list is empty, so a new page goes at the end of the file. For
// example, head 0 and FileSize 8192 give 8192.
std::int32_t TIndexFile::GetNextFreePagePtr() const {
  std::int32_t head = keyIndex_ < KeySlotCount ? Slot(keyIndex_).NextFreePagePtr : 0;
  return head ? head : GetFileSize();
}
void TIndexFile::SetNextFreePagePtr(std::int32_t value) {
  if (keyIndex_ < KeySlotCount) SetHeaderField(Slot(keyIndex_).NextFreePagePtr, value);
}
std::int32_t TIndexFile::GetFileSize() const { return header_.FileSize; }
void TIndexFile::SetFileSize(std::int32_t value) { SetHeaderField(header_.FileSize, value); }
bool TIndexFile::GetNoPrimaryKey() const { return header_.NoPrimaryKey != 0; }
// Marks the header only on a real change, so setting the same value costs no header write.
void TIndexFile::SetNoPrimaryKey(bool value) {
  if (GetNoPrimaryKey() == value) return;
  header_.NoPrimaryKey = value;
  MarkHeaderModified();
}
std::uint8_t TIndexFile::GetKeyCount() const { return header_.KeyCount; }
void TIndexFile::SetKeyCount(std::uint8_t value) { SetHeaderField(header_.KeyCount, value); }
void TIndexFile::IncHeaderRecordCount() { SetHeaderRecordCount(GetHeaderRecordCount() + 1); }
void TIndexFile::DecHeaderRecordCount() { SetHeaderRecordCount(GetHeaderRecordCount() - 1); }
void TIndexFile::SetHeaderRecordCount(std::int32_t value) { SetHeaderField(header_.RecordCount, value); }
std::int32_t TIndexFile::GetHeaderRecordCount() const { return header_.RecordCount; }

// ---- key definitions ------------------------------------------------------------------

TKeyDefinition TIndexFile::GetKeyDefinition(int index) const {
  // An index outside the slots yields a default definition instead of raising.
  if (index < 0 || index >= KeySlotCount) return {};
  return Slot(index).Definition();
}
std::array<std::uint16_t, MaxKeyFields> TIndexFile::GetKeyFields(int index) const {
  return GetKeyDefinition(index).KeyFields;
}
std::uint8_t TIndexFile::GetKeyFieldCount(int index) const {
  return index >= 0 && index < KeySlotCount ? Slot(index).KeyFieldCount : 0;
}
bool TIndexFile::GetKeyUnique(int index) const {
  return index >= 0 && index < KeySlotCount && Slot(index).KeyUnique != 0;
}
bool TIndexFile::GetKeyDescending(int index) const {
  return index >= 0 && index < KeySlotCount && Slot(index).KeyDescending != 0;
}
// n is 1-based and reads the current index's definition, not a slot chosen by the caller.
bool TIndexFile::GetKeyFieldDescending(int n) const {
  return n >= 1 && n <= MaxKeyFields && currentDef_.KeyFieldDescending[n - 1];
}

// SetKeyDefinition replaces a slot whole: the name is cut to KeyNameLength and the root is
// dropped. The slot's free list is kept, so pages freed earlier stay reusable. The cached key
// information is refreshed when the slot is the current one.
void TIndexFile::SetKeyDefinition(int index, const TKeyDefinition& definition) {
  CheckExclusive();
  if (index < 0 || index >= KeySlotCount) RaiseIndex(VE_INDEXLIMIT);
  TKeyDefinition d = definition;
  d.KeyName = d.KeyName.substr(0, KeyNameLength);
  d.RootPtr = 0;
  d.NextFreePagePtr = Slot(index).NextFreePagePtr;
  Slot(index).Assign(d);
  MarkHeaderModified();
  if (index == keyIndex_) UpdateInternalKeyInformation();
}

// UpdateKeyDefinition changes only the name and the field numbers. Root, size and flags stay as
// they were.
void TIndexFile::UpdateKeyDefinition(int index, const TKeyDefinition& definition) {
  CheckExclusive();
  if (index < 0 || index >= KeySlotCount) RaiseIndex(VE_INDEXLIMIT);
  TKeySlot& slot = Slot(index);
  slot.SetName(definition.KeyName);
  slot.KeyFields = definition.KeyFields;
  MarkHeaderModified();
  if (index == keyIndex_) UpdateInternalKeyInformation();
}

// ClearKeyDefinition resets everything but the free list pointer, which belongs to the slot, not
// to the key.
void TIndexFile::ClearKeyDefinition(TKeyDefinition& definition) {
  CheckExclusive();
  std::int32_t keep = definition.NextFreePagePtr;
  definition = TKeyDefinition();
  definition.NextFreePagePtr = keep;
}

namespace {
// HasBlobField checks nothing without an owner. It looks at KeyFieldCount fields, and never past
// MaxKeyFields.
bool HasBlobField(TIndexOwner* owner, const TKeyDefinition& d) {
  if (!owner) return false;
  for (int i = 0; i < d.KeyFieldCount && i < MaxKeyFields; ++i) {
    const TFieldDefinition* f = owner->FieldDefinition(d.KeyFields[i]);
    if (f && f->DataType == dtBlob) return true;
  }
  return false;
}
}  // namespace

// AddPrimaryKey raises if slot 0 already has a key size. Zero fields means a table without a
// primary index: slot 0 is emptied but keeps its free list.
void TIndexFile::AddPrimaryKey(const TKeyDefinition& definition) {
  CheckExclusive();
  if (Slot(0).KeySize != 0) RaiseIndex(VE_PRIMARYKEYREDEFINE);
  if (definition.KeyFieldCount > MaxKeyFields) RaiseIndex(VE_INDEXLIMIT);
  if (definition.KeyFieldCount == 0) {
    SetNoPrimaryKey(true);
    TKeyDefinition empty;
    empty.NextFreePagePtr = Slot(0).NextFreePagePtr;
    Slot(0).Assign(empty);
  } else {
    if (HasBlobField(owner_, definition)) RaiseIndex(VE_INVALIDINDEXTYPE, PrimaryKeyErrorName);
    SetNoPrimaryKey(false);
    TKeyDefinition d = definition;
    d.KeyName.clear();
    d.RootPtr = 0;
    d.NextFreePagePtr = Slot(0).NextFreePagePtr;
    Slot(0).Assign(d);
  }
  MarkHeaderModified();
  if (keyIndex_ == 0) UpdateInternalKeyInformation();
}

// AddSecondaryKey compares names trimmed and in CP1252 capitals, so "Name" and " NAME " collide.
// The new key takes slot KeyCount+1: with KeyCount 2 it goes to slot 3, and KeyCount becomes 3.
void TIndexFile::AddSecondaryKey(const TKeyDefinition& definition) {
  CheckExclusive();
  if (GetKeyCount() >= MaxSecondaryKeys || definition.KeyFieldCount > MaxKeyFields) RaiseIndex(VE_INDEXLIMIT);
  std::string name = AllTrim(definition.KeyName);
  if (name.empty()) RaiseIndex(VE_INDEXNAMEREQUIRED);
  if (!IsAlpha(name[0])) RaiseIndex(VE_INVALIDINDEXNAME, name);
  std::string upper = Cp1252UpperCase(name);
  for (int i = 1; i <= GetKeyCount(); ++i) {
    if (Cp1252UpperCase(AllTrim(Slot(i).Name())) == upper)
      RaiseIndex(VE_INDEXEXISTS, name);
  }
  if (HasBlobField(owner_, definition)) RaiseIndex(VE_INVALIDINDEXTYPE, name);
  int slot = GetKeyCount() + 1;
  TKeyDefinition d = definition;
  d.KeyName = d.KeyName.substr(0, KeyNameLength);
  d.RootPtr = 0;
  // The slot keeps the free pages an index deleted earlier left there.
  d.NextFreePagePtr = Slot(slot).NextFreePagePtr;
  Slot(slot).Assign(d);
  SetKeyCount(static_cast<std::uint8_t>(slot));
  MarkHeaderModified();
}

// DeleteNextIndexPage walks the tree depth first. Entries 1..NumberOfKeyEntries of an inner page
// point to its children, and each page goes to the free list after its children. A depth past
// kMaxTreeDepth raises instead of recursing without end.
void TIndexFile::DeleteNextIndexPage(std::int32_t offset, int depth) {
  TPin page(GetPage(offset));
  if (!page.get() || depth > static_cast<int>(kMaxTreeDepth)) RaiseIndex(VE_INDEXCORRUPT);
  if (!page->IsLeaf()) {
    // Children first, then the page itself.
    std::vector<std::int32_t> children;
    for (int i = 1; i <= page->NumberOfKeyEntries(); ++i) children.push_back(page->Value(i));
    for (std::int32_t child : children) DeleteNextIndexPage(child, depth + 1);
  }
  SetNextFreePage(page.get());
}

// DeletePrimarySecondaryKey removes the current index, not one named by the flag. Its tree pages
// are freed into its slot's free list before the slots move.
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
    empty.NextFreePagePtr = Slot(0).NextFreePagePtr;
    Slot(0).Assign(empty);
  } else {
    TKeySlot gone = Slot(removed);
    int count = GetKeyCount();
    // Secondaries behind the removed one move down a slot. With KeyCount 3, removing slot 1 moves
    // slots 2 and 3 to 1 and 2, puts the removed slot at 3, and sets KeyCount to 2.
    for (int i = removed; i < count; ++i) Slot(i) = Slot(i + 1);
    // The removed definition keeps its free pages just past the last
    // remaining secondary index, where the next AddSecondaryKey finds them.
    gone.RootPtr = 0;
    Slot(count) = gone;
    SetKeyCount(static_cast<std::uint8_t>(count - 1));
  }
  MarkHeaderModified();
  // Afterwards the primary index is current and the position is reset.
  keyIndex_ = 0;
  UpdateInternalKeyInformation();
  ResetPosition();
}

// UpdateInternalKeyInformation copies the current slot into currentDef_ and the page key info.
// byteCompare_ stays true unless the table has a language and a key other than the internal one
// holds a string field or a descending field.
void TIndexFile::UpdateInternalKeyInformation() {
  // No slot is selected, so every cached key value returns to its default.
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
  Slot(keyIndex_).FillDefinition(currentDef_);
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

// SetKeyIndex ignores an index past KeyCount, other than the no-index and internal values, and
// leaves the selection unchanged.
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

// SetKeyName selects the primary index (0) for an empty name or a name no secondary matches. For
// example, " cust " selects the slot named "CUST", and "nosuch" selects 0.
void TIndexFile::SetKeyName(std::string_view name) {
  std::uint8_t index = 0;
  std::string upper = Cp1252UpperCase(AllTrim(name));
  if (!upper.empty()) {
    for (int i = 1; i <= GetKeyCount(); ++i) {
      if (Cp1252UpperCase(AllTrim(Slot(i).Name())) == upper) {
        index = static_cast<std::uint8_t>(i);
        break;
      }
    }
  }
  SetKeyIndex(index);
}

}  // namespace Dbindx
