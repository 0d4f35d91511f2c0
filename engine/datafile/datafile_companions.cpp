// TDataFile: the index and BLOB file objects it owns.
//
// The companion files learn about their table through two small owner
// interfaces; one adapter object answers both for the data file, so the
// data file itself keeps a single base class.
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/language.h"
#include "engine/base/textutil.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/expr/evaluate.h"
#include "engine/expr/filterrecord.h"
#include "engine/index/indexfile.h"
#include "engine/index/indexowner.h"
#include "engine/index/keydef.h"

namespace Dbdata {

using namespace Dbbase;

struct TDataFile::TCompanionOwners final : public Dbindx::TIndexOwner,
                                           public Dbblob::TBlobFileOwner,
                                           public Dbexpr::TFilterFieldLookup,
                                           public Dbexpr::TRecordFieldReader {
  explicit TCompanionOwners(TDataFile& dataFile) : df(dataFile) {}
  TDataFile& df;
  TPinnedRecord filterRecord;  // from ReadFilterRecord to EndFilterRecords

  // Index file side.
  std::string DataFileName() const override { return df.FileName(); }
  std::uint16_t LanguageID() const override { return df.header_.LanguageID; }
  std::uint16_t SortID() const override { return df.header_.SortID; }
  const TFieldDefinition* FieldDefinition(std::uint16_t fieldNumber) const override {
    return df.FindDefinition(false, fieldNumber);
  }
  bool Encrypted() const override { return df.header_.Encrypted; }
  bool Repairing() const override { return df.repairing_; }
  bool TransactionActive() const override { return df.transactionActive_; }
  bool ChangesStayInMemory() const override { return df.ChangesStayInMemory(); }
  bool StrictChangeDetection() const override { return df.strictChangeDetection_; }
  bool ReadLockDetectChanges() override { return df.ReadLockDataFile(); }
  std::int32_t PhysicalRecordsUsed() const override { return df.header_.NextPhysicalRecord - 1; }

  // Filters of the index file: field lookup, field values and records.
  Dbexpr::TFilterFieldLookup* FilterFieldLookup() override { return this; }
  Dbexpr::TRecordFieldReader* FilterFieldReader() override { return this; }
  TFieldDefinition GetFieldDefinitionByName(std::string_view name) override {
    TFieldDefinition d;
    df.GetFieldDefinitionByName(false, name, d);
    return d;
  }
  std::string GetFilterFileName() const override { return df.FileName(); }
  void ReadFieldValue(const std::uint8_t* record, std::size_t, Dbexpr::TFilterToken& token) override {
    bool isNull = false;
    df.GetField(false, token.FieldNumber, record, token.Value.data(), isNull);
    token.Blank = isNull;
  }
  TFilterRecordState ReadFilterRecord(std::int32_t n, const std::uint8_t*& buffer, std::size_t& size) override {
    EndFilterRecords();
    buffer = nullptr;
    size = 0;
    TRecord* record = nullptr;
    if (!df.GetRecord(n, true, false, 1, record)) return frChanged;
    if (!record) return frDeleted;
    filterRecord.Reset(record);
    const std::uint8_t* data = record->GetRecordBufferPtr();
    // Byte 0 of a record is its state: 0 live, anything else deleted.
    if (!data || data[0] != 0) return frDeleted;
    buffer = data;
    size = df.GetLogicalRecordSize();
    return frLive;
  }
  void EndFilterRecords() override {
    filterRecord.Reset();
  }

  // BLOB file side.
  std::uint16_t GetBlobBlockSize() override { return df.GetBlobBlockSize(); }
  bool GetIsEncrypted() override { return df.header_.Encrypted; }
  std::string GetDataFileName() override { return df.FileName(); }
  bool GetStrictChangeDetection() override { return df.strictChangeDetection_; }
  bool GetTransactionLocked() override { return df.transactionLocked_; }
  bool ChangesStayInMemory() override { return df.ChangesStayInMemory(); }
  bool GetRepairing() override { return df.repairing_; }
  void DoRepairLog(std::string_view line) override { df.DoRepairLog(std::string(line)); }
  bool ReadLockDataFile() override { return df.ReadLockDataFile(); }
  void PutBlobOffset(bool flag, std::uint16_t fieldNumber, std::uint8_t* recordBuffer,
                     std::int32_t offset) override {
    std::uint8_t value[4];
    PutI32(value, offset);
    df.PutField(flag, fieldNumber, recordBuffer, value);
  }
};

TDataFile::TDataFile(TEngineObject* owner) : TFileHandler(owner) {
  owners_ = std::make_unique<TCompanionOwners>(*this);
  indexFile_ = std::make_unique<Dbindx::TIndexFile>(owners_.get());
  blobFile_ = std::make_unique<Dbblob::TBlobFile>(*owners_);
}

TDataFile::~TDataFile() {
  Quietly([&] { CloseFile(); });
  blobFile_.reset();
  indexFile_.reset();
}

void TDataFile::PrepareCompanion(TFileHandler& file) {
  if (file.IsOpen()) return;
  file.SetInMemory(InMemory());
  file.SetFileName(FileName());
  file.SetExclusive(Exclusive());
  file.SetReadOnly(ReadOnly());
}

bool TDataFile::BlobFileUsed() const { return header_.BlobFieldCount > 0; }

void TDataFile::CreateCompanions() {
  PrepareCompanion(*indexFile_);
  indexFile_->CreateFile();
  if (!BlobFileUsed()) {
    // A table created over an older one of the same name must not inherit
    // the older table's BLOB file.
    Quietly([&] {
      PrepareCompanion(*blobFile_);
      if (blobFile_->Exists()) blobFile_->DeleteFile();
    });
    return;
  }
  try {
    PrepareCompanion(*blobFile_);
    blobFile_->CreateFile();
  } catch (...) {
    KeepingError([&] {
      indexFile_->CloseFile();
      indexFile_->DeleteFile();
    });
    throw;
  }
}

void TDataFile::OpenCompanions() {
  PrepareCompanion(*indexFile_);
  indexFile_->OpenFile();
  if (BlobFileUsed()) {
    PrepareCompanion(*blobFile_);
    // A repair keeps the records of a table whose BLOB file is gone; their
    // references then name no block and are cleared (a verify-only repair,
    // which opens read-only, leaves the file missing).
    if (!repairing_ || blobFile_->Exists())
      blobFile_->OpenFile();
    else if (!ReadOnly())
      blobFile_->CreateFile();
  }
}

// An open reads the data, index and BLOB headers before it holds any lock,
// so one of them may be read while another program's commit is copying it
// into the file: the change counter at its start already the new one, a
// later field (the index's record count at 3974, a root, the data file's
// free-record head) still the old one.  Change detection compares the
// counters only and would take such a header for the current one, and the
// next update would write the stale field back (a record count one off
// for good).  Under the read lock no commit is being applied, so the
// headers read there are whole; when any differs from the one the open
// read, everything read with it goes (pages, blocks, records) and the
// position is found again.
void TDataFile::ConfirmHeadersUnderReadLock() {
  if (Exclusive() || InMemory()) return;
  if (!readLocked_) ReadLockDataFile();
  bool same = true;
  auto reread = [&](auto& file, std::size_t size) {
    std::vector<std::uint8_t> before(size), after(size);
    file.Header().Encode(before.data());
    file.ReadHeader();
    file.Header().Encode(after.data());
    same = same && before == after;
  };
  reread(*this, DataHeaderSize);
  if (indexFile_->IsOpen()) reread(*indexFile_, Dbindx::IndexHeaderSize);
  const bool withBlob = BlobFileUsed() && blobFile_->IsOpen();
  if (withBlob) reread(*blobFile_, Dbblob::BlobHeaderSize);
  // What was read with a changed header goes, as after a replay.
  if (!same) DetectOthersChanges(true);
}

void TDataFile::CloseCompanions() {
  TCleanupSteps steps;
  steps.Run([&] {
    if (blobFile_->IsOpen()) blobFile_->CloseFile();
  });
  steps.Run([&] {
    if (indexFile_->IsOpen()) indexFile_->CloseFile();
  });
  steps.RaiseFirst();
}

void TDataFile::SetCompanionWriteThrough(bool on) {
  indexFile_->SetOSWriteThrough(on);
  blobFile_->SetOSWriteThrough(on);
}

void TDataFile::FlushCompanionsToDisk() {
  if (indexFile_->IsOpen()) indexFile_->Flush();
  if (BlobFileUsed() && blobFile_->IsOpen()) blobFile_->Flush();
}

void TDataFile::AddIndexes(std::uint8_t keyCount, const Dbindx::TKeyDefinition* keys) {
  indexFile_->AddPrimaryKey(keys[0]);
  for (std::uint8_t k = 1; k <= keyCount; ++k) indexFile_->AddSecondaryKey(keys[k]);
}

bool TDataFile::IndexHasPrimaryKey() const { return indexFile_->IsOpen() && !indexFile_->GetNoPrimaryKey(); }

std::int32_t TDataFile::IndexReadAheadCount(std::int32_t count, bool forward) {
  if (!indexFile_->IsOpen()) return 1;
  return indexFile_->GetNumReadAheadRecords(count, forward);
}

void TDataFile::FlushCompanions(bool adjust, bool forceHeader, bool forceIndexHeader) {
  if (indexFile_->IsOpen()) {
    indexFile_->FlushPageBuffers();
    indexFile_->WriteHeader(forceIndexHeader);
    if (adjust) indexFile_->AdjustPageBuffers();
  }
  if (BlobFileUsed() && blobFile_->IsOpen()) {
    blobFile_->FlushBlockBuffers();
    blobFile_->WriteHeader(forceHeader);
    if (adjust) blobFile_->AdjustBlockBuffers();
  }
}

void TDataFile::ClearCompanions(bool adjust) {
  if (indexFile_->IsOpen()) {
    indexFile_->ClearPageBuffers();
    if (adjust) indexFile_->AdjustPageBuffers();
    indexFile_->ReadHeader();
  }
  if (BlobFileUsed() && blobFile_->IsOpen()) {
    blobFile_->ClearBlockBuffers();
    if (adjust) blobFile_->AdjustBlockBuffers();
    blobFile_->ReadHeader();
  }
}

void TDataFile::ReleaseCompanions() {
  if (indexFile_->IsOpen()) indexFile_->ReleasePageBuffers();
  if (blobFile_->IsOpen()) blobFile_->ReleaseBlockBuffers();
}

// ---- index definitions of a new structure ------------------------------------

void TDataFile::VerifyIndexInformation(std::uint16_t languageID, std::uint16_t sortID, std::uint16_t fieldCount,
                                       const TFieldDefinition* fields, std::uint8_t keyCount,
                                       Dbindx::TKeyDefinition* keys, bool noPrimaryKeyAllowed) {
  auto findField = [&](std::uint16_t number) -> const TFieldDefinition* {
    for (std::uint16_t i = 0; i < fieldCount; ++i)
      if (fields[i].FieldNumber == number) return &fields[i];
    return nullptr;
  };
  // A bad or repeated index name is refused as the index file refuses it
  // when the index is added: naming the index file.
  const std::string indexFileName = indexFile_->ProperFileName(FileName());
  std::vector<std::string> names;
  for (int k = 0; k <= keyCount; ++k) {
    Dbindx::TKeyDefinition& key = keys[k];
    const bool primary = k == 0;
    std::uint32_t size = 0;
    std::uint8_t count = 0;
    bool noPrimary = false;
    for (int j = 0; j < Dbindx::MaxKeyFields && key.KeyFields[j] != 0; ++j) {
      const TFieldDefinition* f = findField(key.KeyFields[j]);
      if (!f) {
        if (primary && j == 0 && noPrimaryKeyAllowed) {
          noPrimary = true;
          break;
        }
        RaiseError(VE_INVALIDIDXDESC, FileName(), std::to_string(key.KeyFields[j]), key.KeyName);
      }
      size += f->PhysicalSize + 1u;
      ++count;
    }
    if (primary && count == 0 && noPrimaryKeyAllowed) noPrimary = true;
    if (noPrimary) {
      // A table without primary index: the entry names no field at all.
      key.KeyFields.fill(0);
      key.KeyFieldDescending.fill(false);
      size = 0;
      count = 0;
    } else if (size == 0 || size > static_cast<std::uint32_t>(MaxKeyFieldBytes)) {
      RaiseError(VE_INVALIDKEYSIZE, FileName(), {}, key.KeyName);
    }
    if (primary) {
      key.KeyName.clear();
    } else {
      std::string upper = BuildUpperString(languageID, sortID, AllTrim(key.KeyName));
      if (upper.empty() || !IsAlpha(upper[0])) RaiseError(VE_INVALIDINDEXNAME, indexFileName, {}, key.KeyName);
      for (const std::string& other : names)
        if (other == upper) RaiseError(VE_INDEXEXISTS, indexFileName, {}, key.KeyName);
      names.push_back(std::move(upper));
      if (!key.KeyUnique) size += 4;
    }
    key.KeyFieldCount = count;
    key.KeySize = static_cast<std::uint16_t>(size);
    key.RootPtr = 0;
    key.NextFreePagePtr = 0;
  }
}

}  // namespace Dbdata
