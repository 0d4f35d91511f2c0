// TIndexFile: construction, opening, creating and closing the file, errors,
// and key comparison.
#include "engine/index/indexfile.h"

#include <algorithm>
#include <cstring>

#include "engine/base/cleanup.h"
#include "engine/base/errors.h"
#include "engine/base/language.h"
#include "engine/base/textutil.h"
#include "engine/index/indexfile_internal.h"

namespace Dbindx {

using namespace Dbbase;

TIndexFile::TIndexFile(TIndexOwner* owner) : TFileHandler(nullptr), owner_(owner) {
  path_.reserve(64);
}

TIndexFile::~TIndexFile() {
  if (IsOpen()) Quietly([&] { CloseFile(); });
}

// ---- errors -------------------------------------------------------------------------

// Every error of the index file names the index file, except VE_TABLEFULL:
// a full file concerns the whole table, whose name is the data file's.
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
  cur_ = TPos();
  hasCurrent_ = false;
  bof_ = false;
  eof_ = false;
  range_.active = false;
  range_.beginSeq = 1;
  range_.endSeq = GetHeaderRecordCount();
  filterMode_ = false;
  filterRecordCount_ = 0;
  cache_.ResetStatistics();
}

void TIndexFile::CreateFile() {
  TFileHandler::CreateFile();
  header_ = TIndexHeader();
  header_.FormatVersion = IndexFormatVersion;
  header_.FileSize = IndexHeaderSize;
  TKeyDefinition internal;
  internal.KeyName = InternalKeyName;
  internal.KeySize = InternalKeySize;
  Slot(InternalKeyIndex).Assign(internal);
  MarkHeaderModified();
  keyIndex_ = 0;
  UpdateInternalKeyInformation();
  range_.begin = TZeroBuffer(MaxKeySize);
  range_.end = TZeroBuffer(MaxKeySize);
  ResetNavigationState();
  ResetPosition();
}

void TIndexFile::OpenFile() {
  TFileHandler::OpenFile();
  engineLock_.Forget();
  try {
    ReadHeader();
    if (header_.FormatVersion != IndexFormatVersion) RaiseIndex(VE_BADVERSION);
  } catch (...) {
    // A file that cannot be used is not left open.
    TFileHandler::CloseFile();
    throw;
  }
  ResetNavigationState();
  range_.begin = TZeroBuffer(MaxKeySize);
  range_.end = TZeroBuffer(MaxKeySize);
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
  ResetPageCache();
  path_.clear();
  filterMode_ = false;
  filterBitmap_.Resize(0);
  range_.active = false;
  range_.begin = TZeroBuffer();
  range_.end = TZeroBuffer();
  cur_ = TPos();
  hasCurrent_ = false;
  range_.beginSeq = 0;
  range_.endSeq = 0;
  filterRecordCount_ = 0;
  ReadUnLock();
  WriteUnLock();
  TFileHandler::CloseFile();
}

// ---- key comparison -------------------------------------------------------------------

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

}  // namespace Dbindx
