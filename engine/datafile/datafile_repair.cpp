// TDataFile::RepairDataFile: a closed table checked and mended as a whole.
//
// The repair opens the table itself with the repairing flag set (the open
// then accepts a header that disagrees with the field definitions or with
// the file's length) and, in this order:
//
//   1. field definitions: offsets and numbers recomputed from the types;
//   2. header: record size, calculated length, BLOB field count, the file
//      cut to whole slots and the slot count taken from the file's length
//      (a slot written before its header is kept, never dropped);
//   3. companions: every index emptied (its definitions checked and kept),
//      the BLOB file's header mended and its free list dropped;
//   4. one walk over the slots in physical order through the record cache
//      with read-ahead: each live record's BLOB chains checked and its keys
//      added to every index, each deleted slot linked into a new free-record
//      chain with its BLOB chains freed;
//   5. the records whose record ID was 0 or repeated an earlier record's get
//      fresh IDs above every ID seen, and their keys then;
//   6. the record count, the next record ID and the BLOB free list (every
//      block no value keeps) are set, and the table is closed, which writes
//      everything.
//
// Each finding is one line of the repair log (at most 255 characters).  A
// verify-only run changes no byte of the three files: it repairs scratch
// copies of them instead and reports each finding in its "error not fixed"
// wording, so that it names exactly what a mending run would mend.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/index/indexfile.h"
#include "engine/index/keydef.h"

namespace Dbdata {

using namespace Dbbase;

namespace {

std::string N(std::int64_t n) { return std::to_string(n); }

// The mending wording of a finding turned into its report-only wording:
// "error fixed" and whatever follows it become "error not fixed", a removed
// key field is "not removed".
std::string ReportOnlyWording(std::string line) {
  if (const auto at = line.find("error fixed"); at != std::string::npos) {
    line.replace(at, std::string::npos, "error not fixed");
  } else if (const auto field = line.find(", field removed"); field != std::string::npos) {
    line.replace(field, std::string::npos, ", field not removed");
  }
  return line;
}

// Record IDs seen in live records: a bitmap for the usual small IDs, a hash
// set for the rest.
class TSeenIDs {
 public:
  // True when id was not seen before (and notes it).
  bool Insert(std::int32_t id) {
    if (id > 0 && id < kBitmapLimit) {
      const auto k = static_cast<std::size_t>(id);
      if (k >= bits_.size()) bits_.resize(std::max(k + 1, bits_.size() * 2));
      if (bits_[k]) return false;
      bits_[k] = true;
      return true;
    }
    return others_.insert(id).second;
  }

 private:
  static constexpr std::int32_t kBitmapLimit = 64 * 1024 * 1024;
  std::vector<bool> bits_;
  std::unordered_set<std::int32_t> others_;
};

}  // namespace

// What the walk over the slots keeps: the IDs seen, and the slots that need
// a fresh record ID once the largest ID of the table is known.  The
// internal index's key of a slot is its state and record ID, so the IDs of
// the live records must differ from each other, and those of the deleted
// slots from each other.
struct TDataFile::TRepairWalk {
  TSeenIDs liveIDs, deletedIDs;
  std::vector<std::int32_t> liveNeedID, deletedNeedID;
  bool done = false;
  // The indexes that get keys: one whose key size could not be mended would
  // not fit any key buffer.
  std::array<bool, Dbindx::KeySlotCount> usable{};
};

void TDataFile::DoRepairLog(const std::string& line) {
  if (!repairLogCallback_) return;
  std::string text = repairReportOnly_ ? ReportOnlyWording(line) : line;
  if (text.size() > 255) text.resize(255);
  repairLogCallback_(text);
}

void TDataFile::DoRepairProgress(std::int32_t currentRecord, std::uint16_t percentDone) {
  if (repairProgressCallback_) repairProgressCallback_(currentRecord, percentDone);
}

void TDataFile::RepairDataFile(bool verifyOnly) {
  if (InMemory()) return;
  if (IsOpen()) RaiseError(VE_TABLEOPEN, FileName());
  if (!Exclusive()) RaiseError(VE_NEEDEXCLACCESS, FileName());
  if (!verifyOnly && ReadOnly()) RaiseError(VE_OSEACCES, FileName());
  if (verifyOnly)
    VerifyByRepairingCopy();
  else
    RepairInPlace(false);
}

void TDataFile::RepairInPlace(bool reportOnly) {
  // Closing clears the callbacks; the repair keeps the caller's for its
  // whole run.
  const pLogCallback log = repairLogCallback_;
  const pProgressCallback progress = repairProgressCallback_;
  repairing_ = true;
  repairReportOnly_ = reportOnly;
  TFinally done([&] {
    TFinally cleared([&] {
      repairing_ = false;
      repairReportOnly_ = false;
      repairLogCallback_ = log;
      repairProgressCallback_ = progress;
    });
    Close();
  });
  Open();
  repairLogCallback_ = log;
  repairProgressCallback_ = progress;
  // A file the system lets this program only read opens read-only.
  if (ReadOnly()) RaiseError(VE_OSEACCES, FileName());
  RepairOpenTable();
}

void TDataFile::VerifyByRepairingCopy() {
  // The table is opened (read-only, exclusively: nobody writes while the
  // files are copied) only to copy its three files, byte for byte.
  const std::string copy = GetCurrentFileSession().TempFile(false);
  TDataFile scratch;
  scratch.SetFileName(copy);
  TFinally removeCopy([&] {
    Quietly([&] { scratch.Close(); });
    std::error_code ec;
    for (const std::string& name :
         {scratch.ProperFileName(copy), indexFile_->ProperFileName(copy), blobFile_->ProperFileName(copy)})
      std::filesystem::remove(name, ec);
  });
  {
    const pLogCallback log = repairLogCallback_;
    const pProgressCallback progress = repairProgressCallback_;
    const bool wasReadOnly = ReadOnly();
    SetReadOnly(true);
    repairing_ = true;
    TFinally restore([&] {
      TFinally cleared([&] {
        repairing_ = false;
        SetReadOnly(wasReadOnly);
        repairLogCallback_ = log;
        repairProgressCallback_ = progress;
      });
      Close();
    });
    Open();
    CopyFile(scratch.ProperFileName(copy));
    indexFile_->CopyFile(indexFile_->ProperFileName(copy));
    if (blobFile_->IsOpen()) blobFile_->CopyFile(blobFile_->ProperFileName(copy));
  }
  scratch.SetExclusive(true);
  scratch.SetRepairLogCallback([this](const std::string& line) {
    if (repairLogCallback_) repairLogCallback_(line);
  });
  scratch.SetRepairProgressCallback([this](std::int32_t current, std::uint16_t percent) {
    DoRepairProgress(current, percent);
  });
  scratch.RepairInPlace(true);
}

void TDataFile::RepairOpenTable() {
  ClearRecordBuffers();
  header_.FormatVersion = DataFormatVersion;
  SetHeaderModified();

  // ---- field definitions ----
  std::uint32_t running = RecordHeaderSize;
  std::uint32_t calculated = 0;
  std::uint16_t blobFields = 0;
  for (std::size_t i = 0; i < physicalFields_.size(); ++i) {
    TFieldDefinition& d = *physicalFields_[i];
    UpdateFieldSize(d);
    UpdateFieldDecimals(d);
    std::uint32_t offset;
    if (d.DataType == dtInteger && d.SubType == stAutoInc) {
      offset = RecordIDOffset;
    } else if (d.Calculated) {
      offset = calculated;
      calculated += d.PhysicalSize + 1u;
    } else {
      offset = running;
      running += d.PhysicalSize + 1u;
    }
    if (d.Offset != offset) {
      DoRepairLog("Invalid field offset for field " + d.FieldName + " in data file header, error fixed");
      d.Offset = static_cast<std::uint16_t>(offset);
    }
    if (d.FieldNumber != i + 1) {
      DoRepairLog("Invalid field number for field " + d.FieldName + " in data file header, error fixed");
      d.FieldNumber = static_cast<std::uint16_t>(i + 1);
    }
    if (d.DataType == dtBlob) ++blobFields;
  }
  if (running + calculated > 65535) RaiseError(VE_HEADERCORRUPT, FileName());

  // ---- header against the definitions and the file ----
  if (header_.PhysicalRecordSize != running) {
    DoRepairLog("Invalid physical record length in data file header, error fixed");
    header_.PhysicalRecordSize = static_cast<std::uint16_t>(running);
  }
  if (header_.CalculatedLength != calculated) {
    DoRepairLog("Invalid expression record length in data file header, error fixed");
    header_.CalculatedLength = static_cast<std::uint16_t>(calculated);
  }
  // The records in the cache have the size the header gave at opening.
  FreeRecordBuffers();
  physicalRecordSize_ = running;
  recordsPer32K_ = std::max<std::int32_t>(1, ReadAheadBytes / static_cast<std::int32_t>(running));
  ResyncLogicalFieldMapping();
  AdjustRecordBuffers();

  const std::int64_t d = DataHeaderSize + static_cast<std::int64_t>(FieldDefinitionBytes());
  std::int64_t length = GetSize();
  if (length > d) {
    const std::int64_t rest = (length - d) % running;
    if (rest != 0) {
      // A slot cut short at the end of the file was never whole on disk.
      DoRepairLog("Physical records not aligned on even record size boundaries, error fixed");
      length -= rest;
      SeekTo(length);
      Write(nullptr, 0);
    }
  }
  const std::int64_t slots = length > d ? (length - d) / running : 0;
  if (slots + 1 > MaxRecordCount) RaiseError(VE_HEADERCORRUPT, FileName());
  if (header_.NextPhysicalRecord != slots + 1) {
    DoRepairLog("Physical record count not correct, error fixed");
    header_.NextPhysicalRecord = static_cast<std::int32_t>(slots + 1);
  }
  const auto ticks = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  header_.ChangeCount = static_cast<std::int32_t>(ticks + static_cast<std::uint32_t>(header_.NextPhysicalRecord));
  if (header_.BlobFieldCount != blobFields) {
    DoRepairLog("Invalid BLOB field count in data file header, error fixed");
    header_.BlobFieldCount = blobFields;
  }
  SyncBlobFileWithFields();

  // ---- companions ----
  SetNextFreeRecordNumber(0);
  indexFile_->ClearPageBuffers();
  indexFile_->ClearHeader();
  indexFile_->RepairHeader(true);
  const bool withBlobs = BlobFileUsed() && blobFile_->IsOpen();
  if (withBlobs) {
    blobFile_->ClearBlockBuffers();
    blobFile_->RepairHeader(true);
    blobFile_->BeginRepairAccounting();
  }
  TFinally endAccounting([&] {
    if (withBlobs) blobFile_->EndRepairAccounting();
  });

  // ---- the slots ----
  const std::int32_t used = header_.NextPhysicalRecord - 1;
  std::int32_t live = 0;
  std::int32_t largestID = 0;
  TRepairWalk walk;
  for (int k = 0; k < Dbindx::KeySlotCount; ++k) {
    const std::uint16_t size = indexFile_->GetKeyDefinition(k).KeySize;
    walk.usable[static_cast<std::size_t>(k)] = size > 0 && size <= Dbindx::MaxKeySize;
  }
  repairWalk_ = &walk;
  TFinally forgetWalk([&] { repairWalk_ = nullptr; });
  for (std::int32_t n = 1; n <= used; ++n) {
    TRecord* r = nullptr;
    if (!GetRecord(n, true, false, 1, r) || !r) RaiseError(VE_FILECORRUPT, FileName());
    TFinally unpin([&] { PutRecord(r); });
    std::uint8_t* buffer = r->GetRecordBufferPtr();
    // A slot of zeros (the link aside, which reading fills in) was never
    // written: every record written has a record ID.
    const bool empty = buffer[RecordStateOffset] == 0 && r->GetRecordID() == 0 &&
                       std::all_of(buffer + RecordHeaderSize, buffer + running, [](std::uint8_t b) { return b == 0; });
    if (empty) {
      DoRepairLog("Empty physical record # " + N(n) + ", error fixed");
      DeleteSlotInRepair(r, withBlobs);
    } else if (r->GetIsDeleted()) {
      DeleteSlotInRepair(r, withBlobs);
    } else {
      const std::int32_t id = r->GetRecordID();
      // An ID another record has already would make two records one.
      const bool newID = id == 0 || !walk.liveIDs.Insert(id);
      if (newID) {
        DoRepairLog("Logical record ID for physical record # " + N(n) + " is invalid, error fixed");
        walk.liveNeedID.push_back(n);
      }
      largestID = std::max(largestID, id);
      if (RepairLiveRecord(r, withBlobs, !newID)) ++live;
    }
    DoRepairProgress(n, static_cast<std::uint16_t>(std::int64_t{n} * 100 / used));
  }

  // ---- fresh record IDs ----
  walk.done = true;
  if (header_.LastRecordID < largestID) {
    DoRepairLog("Invalid next available record ID (auto-increment), error fixed");
    header_.LastRecordID = largestID;
  }
  for (const std::int32_t n : walk.liveNeedID) {
    TRecord* r = nullptr;
    if (!GetRecord(n, false, false, 1, r) || !r) RaiseError(VE_FILECORRUPT, FileName());
    TFinally unpin([&] { PutRecord(r); });
    r->SetRecordID(GetNextRecordID());
    r->MarkModified();
    if (!AddRecordKeysInRepair(r, withBlobs)) --live;
  }
  for (const std::int32_t n : walk.deletedNeedID) {
    TRecord* r = nullptr;
    if (!GetRecord(n, false, false, 1, r) || !r) RaiseError(VE_FILECORRUPT, FileName());
    TFinally unpin([&] { PutRecord(r); });
    AddDeletedKeyInRepair(r);
  }

  indexFile_->SetHeaderRecordCount(live);
  if (withBlobs) blobFile_->ReclaimLostBlocks();
  WriteFields();
  header_.HeaderModified = 1;
}

void TDataFile::SyncBlobFileWithFields() {
  if (BlobFileUsed() && !blobFile_->IsOpen()) {
    // The header counted no BLOB field: the BLOB file was not opened (or
    // never made).
    PrepareCompanion(*blobFile_);
    if (blobFile_->Exists())
      blobFile_->OpenFile();
    else
      blobFile_->CreateFile();
  } else if (!BlobFileUsed() && blobFile_->IsOpen()) {
    blobFile_->CloseFile();
  }
}

// The BLOB fields of a slot in repair that hold anything: a clean NULL
// (flag and offset both zero) is skipped, while a NULL flag over a non-zero
// offset is passed on so that the caller can clear it.
void TDataFile::ForEachStoredBlobInRepair(std::uint8_t* buffer,
                                          const std::function<void(std::uint16_t, bool, std::int32_t)>& step) {
  ForEachBlobField([&](std::uint16_t i, const TFieldDefinition&) {
    std::uint8_t value[4];
    bool isNull = false;
    GetField(false, i, buffer, value, isNull);
    const std::int32_t stored = GetI32(value);
    if (!(isNull && stored == 0)) step(i, isNull, stored);
  });
}

bool TDataFile::RepairLiveRecord(TRecord* r, bool withBlobs, bool keysNow) {
  const std::int32_t n = r->GetRecordNumber();
  std::uint8_t* buffer = r->GetRecordBufferPtr();
  // The keys are checked before the BLOB chains are: a record that cannot
  // stay frees its chains as they are.
  if (keysNow && !KeysFitInRepair(buffer)) {
    RemoveRecordInRepair(r, withBlobs);
    return false;
  }
  if (withBlobs) {
    ForEachStoredBlobInRepair(buffer, [&](std::uint16_t i, bool isNull, std::int32_t stored) {
      std::int32_t offset = stored;
      if (isNull || !blobFile_->IsBlockOffset(offset)) {
        DoRepairLog("Invalid BLOB offset into BLOB file for physical record # " + N(n) + ", error fixed");
        offset = 0;
      } else {
        blobFile_->RepairBlobBlocks(true, offset, n);
        if (offset == stored) return;
      }
      std::uint8_t value[4];
      PutI32(value, offset);
      PutField(false, i, buffer, value);
      r->MarkModified();
    });
  }
  if (keysNow) AddKeysInRepair(buffer, n);
  return true;
}

bool TDataFile::AddRecordKeysInRepair(TRecord* r, bool withBlobs) {
  std::uint8_t* buffer = r->GetRecordBufferPtr();
  if (!KeysFitInRepair(buffer)) {
    RemoveRecordInRepair(r, withBlobs);
    return false;
  }
  AddKeysInRepair(buffer, r->GetRecordNumber());
  return true;
}

bool TDataFile::KeysFitInRepair(const std::uint8_t* buffer) {
  repairKeys_.resize(static_cast<std::size_t>(Dbindx::KeySlotCount) * Dbindx::MaxKeySize);
  bool fit = true;
  ForEachUserIndex([&](std::uint8_t k) {
    if (!fit || !RepairableIndex(k)) return;
    std::uint8_t* key = repairKeys_.data() + static_cast<std::size_t>(k) * Dbindx::MaxKeySize;
    GetKeyValues(buffer, key, buffer);
    try {
      indexFile_->CheckForKeyViolation(key);
    } catch (...) {
      if (GetLastErrorNumber() != VE_KEYVIOL) throw;
      fit = false;
    }
  });
  return fit;
}

bool TDataFile::RepairableIndex(std::uint8_t k) const { return repairWalk_->usable[k]; }

void TDataFile::AddKeysInRepair(const std::uint8_t* buffer, std::int32_t n) {
  ForEachUserIndex([&](std::uint8_t k) {
    if (!RepairableIndex(k)) return;
    indexFile_->AddIndexKey(repairKeys_.data() + static_cast<std::size_t>(k) * Dbindx::MaxKeySize, n);
  });
  if (IndexHasPrimaryKey()) {
    std::uint8_t key[Dbindx::InternalKeySize];
    GetDeletedKeyValues(buffer, key, buffer);
    indexFile_->SetKeyIndex(Dbindx::InternalKeyIndex);
    indexFile_->AddIndexKey(key, n);
  }
}

void TDataFile::RemoveRecordInRepair(TRecord* r, bool withBlobs) {
  DoRepairLog("Error rebuilding index keys for physical record # " + N(r->GetRecordNumber()) +
              ", error fixed but physical record deleted");
  DeleteSlotInRepair(r, withBlobs);
}

void TDataFile::DeleteSlotInRepair(TRecord* r, bool withBlobs) {
  const std::int32_t n = r->GetRecordNumber();
  std::uint8_t* buffer = r->GetRecordBufferPtr();
  SetNextFreeRecord(r);
  r->MarkModified();
  if (withBlobs) {
    ForEachStoredBlobInRepair(buffer, [&](std::uint16_t i, bool isNull, std::int32_t stored) {
      if (!isNull && stored > 0) blobFile_->FreeBlobBlocks(stored, n);
      PutField(false, i, buffer, nullptr);
    });
  }
  AddDeletedKeyInRepair(r);
}

void TDataFile::AddDeletedKeyInRepair(TRecord* r) {
  if (!IndexHasPrimaryKey()) return;
  TRepairWalk& walk = *repairWalk_;
  const std::int32_t id = r->GetRecordID();
  if (id == 0 || !walk.deletedIDs.Insert(id)) {
    if (!walk.done) {
      walk.deletedNeedID.push_back(r->GetRecordNumber());
      return;
    }
    // Above every ID of the table: no other slot has it.
    r->SetRecordID(GetNextRecordID());
    r->MarkModified();
    walk.deletedIDs.Insert(r->GetRecordID());
  }
  std::uint8_t key[Dbindx::InternalKeySize];
  const std::uint8_t* buffer = r->GetRecordBufferPtr();
  GetDeletedKeyValues(buffer, key, buffer);
  indexFile_->SetKeyIndex(Dbindx::InternalKeyIndex);
  indexFile_->AddIndexKey(key, r->GetRecordNumber());
}

}  // namespace Dbdata
