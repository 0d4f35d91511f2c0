// TDataFile: operations on a table as a whole (emptying, copying, renaming,
// deleting) and the memory image of an in-memory table.
//
// Memory image (all sizes signed 32-bit, little-endian; each content is the
// file's bytes exactly as stored, enciphered parts included):
//
//   offset          length   content
//   0               4        D, size of the data file
//   4               D        the data file
//   4 + D           4        I, size of the index file
//   8 + D           4        the index file (I bytes)
//   8 + D + I       4        B, size of the BLOB file   } only when the table
//   12 + D + I      B        the BLOB file              } has BLOB fields
//
// The image is D + I + 8 bytes long, or D + I + B + 12 with BLOB fields.
#include <cstring>

#include "engine/base/diskio.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/textutil.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/index/indexfile.h"
#include "engine/index/indexheader.h"

namespace Dbdata {

using namespace Dbbase;

// ---- whole-table operations ----------------------------------------------------

void TDataFile::EmptyDataFile() {
  if (!IsOpen()) return;
  if (!Exclusive()) RaiseError(VE_NEEDEXCLACCESS, FileName());
  if (ReadOnly()) RaiseError(VE_OSEACCES, FileName());
  if (transactionActive_) RaiseError(VE_TABLEOPEN, FileName());
  // Open BLOB buffers name chains of the BLOB file that is about to go.
  FreeBlobs();
  ClearHeader();
  ClearRecordBuffers();
  indexFile_->ClearHeader();
  indexFile_->ClearPageBuffers();
  if (BlobFileUsed()) {
    blobFile_->ClearHeader();
    blobFile_->ClearBlockBuffers();
  }
  // Each file was cut already; its header goes out now, so that the files
  // never disagree with their headers on disk (a table whose header counts
  // slots its file no longer holds does not open).
  FlushBuffers(false, false, false);
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataFile::CopyDataFile(std::string_view destination) {
  if (!IsOpen()) return;
  // The transaction's changes sit in the caches and must not reach the
  // files before its commit: a copy now would hold none of them, or part.
  if (transactionLocked_) RaiseError(VE_TABLEOPEN, FileName());
  if (AllTrim(destination).empty()) RaiseError(VE_OSEINVALIDPATH, FileName());
  TDataReadLock lock(*this);
  ReleaseBuffers();
  {
    // The current record stays pinned as a move left it, also when the
    // flush or a copy fails.
    TFinally pinAgain([&] { UseCurrentRecord(); });
    FlushBuffers(false, false, false);
  }
  TFileHandler::CopyFile(ProperFileName(destination));
  indexFile_->CopyFile(indexFile_->ProperFileName(destination));
  if (BlobFileUsed()) blobFile_->CopyFile(blobFile_->ProperFileName(destination));
  lock.Release();
}

void TDataFile::RenameDataFile(std::string_view newName) {
  if (IsOpen()) RaiseError(VE_TABLEOPEN, FileName());
  PrepareCompanion(*indexFile_);
  PrepareCompanion(*blobFile_);
  const std::string oldName = FileName();
  const bool blobs = blobFile_->Exists();
  TFileHandler::RenameFile(newName);
  try {
    indexFile_->RenameFile(newName);
  } catch (...) {
    KeepingError([&] { TFileHandler::RenameFile(oldName); });
    throw;
  }
  if (blobs) {
    try {
      blobFile_->RenameFile(newName);
    } catch (...) {
      KeepingError([&] {
        indexFile_->RenameFile(oldName);
        TFileHandler::RenameFile(oldName);
      });
      throw;
    }
  }
  // The journal goes along: one a crash left to replay must stay beside
  // its table.
  TFileHandler journal;
  journal.SetFileName(oldName.substr(0, oldName.size() - 4) + ".jnl");
  if (InMemory() || !journal.Exists()) return;
  try {
    // A journal under the new name belongs to no table (the data file's
    // move, which never replaces, went through): an orphan goes.
    TFileHandler orphan;
    orphan.SetFileName(JournalFileName());
    if (orphan.Exists()) orphan.DeleteFile();
    journal.RenameFile(JournalFileName());
  } catch (...) {
    KeepingError([&] {
      if (blobs) blobFile_->RenameFile(oldName);
      indexFile_->RenameFile(oldName);
      TFileHandler::RenameFile(oldName);
    });
    throw;
  }
  // The journal's new name must survive a power cut as the table's does
  // (one left under the old name would be lost to the table).
  if (!SyncDirectoryOf(JournalFileName()) || !SyncDirectoryOf(oldName)) RaiseError(VE_WRITEERR, JournalFileName());
}

void TDataFile::DeleteDataFile() {
  if (IsOpen()) RaiseError(VE_TABLEOPEN, FileName());
  TFileHandler::DeleteFile();
  PrepareCompanion(*indexFile_);
  indexFile_->DeleteFile();
  PrepareCompanion(*blobFile_);
  if (blobFile_->Exists()) blobFile_->DeleteFile();
  if (InMemory()) return;
  TFileHandler journal;
  journal.SetFileName(JournalFileName());
  if (!journal.Exists()) return;
  journal.DeleteFile();
  // Gone for good: after a power cut, a journal that came back could meet
  // a new table of the same name and structure.
  if (!SyncDirectoryOf(JournalFileName())) RaiseError(VE_WRITEERR, JournalFileName());
}

// ---- memory image ---------------------------------------------------------------

namespace {

// The whole content of a memory file into image at offset.
void ReadWholeFile(TFileHandler& file, std::uint8_t* image, std::int32_t size) {
  file.Seek(0, soFromBeginning);
  if (size > 0) file.Read(image, size);
}

// Replaces a memory file's content by part: written from offset 0 and cut
// behind it, so that nothing of a longer earlier content stays (a data file
// longer than its header counts does not open again).
void ReplaceWholeFile(TFileHandler& file, const std::uint8_t* part, std::int32_t size) {
  file.Seek(0, soFromBeginning);
  if (size > 0) file.Write(part, size);
  file.Write(nullptr, 0);
}

}  // namespace

void TDataFile::CheckMemoryImage() const {
  if (ReadOnly()) RaiseError(VE_OSEACCES, FileName());
}

std::int32_t TDataFile::GetBufferSize() const {
  if (!MemoryImageAllowed()) return 0;
  return static_cast<std::int32_t>(memoryImage_.size());
}

void TDataFile::ResizeMemoryBuffer(std::int32_t size) {
  if (size <= 0) {
    memoryImage_ = TZeroBuffer();
    return;
  }
  if (static_cast<std::size_t>(size) == memoryImage_.size()) return;
  memoryImage_.Resize(static_cast<std::size_t>(size));
}

void TDataFile::BeginBufferLoad() {
  if (!MemoryImageAllowed()) return;
  // An in-memory table is mostly open exclusively, where changes stay in
  // the caches (and the header in memory) until a flush: an image of the
  // files alone would miss them, or hold records its header does not count
  // and never load.  They are written out first, as a copy does.  Inside a
  // transaction nothing is written: the image is the committed table.
  if (!transactionActive_) {
    ReleaseBuffers();
    TFinally pinAgain([&] { UseCurrentRecord(); });
    FlushBuffers(false, false, false);
  }
  const std::int32_t d = GetSize();
  const std::int32_t i = indexFile_->GetSize();
  const bool blobs = BlobFileUsed();
  const std::int32_t b = blobs ? blobFile_->GetSize() : 0;
  const std::int64_t total = 8LL + d + i + (blobs ? 4LL + b : 0);
  if (total > 0x7FFFFFFF) RaiseError(VE_OSEINVALIDMEMLEN, FileName());
  ResizeMemoryBuffer(0);
  ResizeMemoryBuffer(static_cast<std::int32_t>(total));
  try {
    std::uint8_t* p = memoryImage_.data();
    PutI32(p, d);
    ReadWholeFile(*this, p + 4, d);
    p += 4 + d;
    PutI32(p, i);
    ReadWholeFile(*indexFile_, p + 4, i);
    p += 4 + i;
    if (blobs) {
      PutI32(p, b);
      ReadWholeFile(*blobFile_, p + 4, b);
    }
  } catch (...) {
    ResizeMemoryBuffer(0);
    throw;
  }
}

std::int32_t TDataFile::LoadFromBuffer(void* destination, std::int32_t position, std::int32_t count) {
  if (!MemoryImageAllowed()) return 0;
  CheckMemoryImage();
  const std::int32_t size = static_cast<std::int32_t>(memoryImage_.size());
  if (position < 0 || count <= 0 || position >= size) return 0;
  const std::int32_t n = count < size - position ? count : size - position;
  std::memcpy(destination, memoryImage_.data() + position, static_cast<std::size_t>(n));
  return n;
}

void TDataFile::EndBufferLoad() {
  if (!MemoryImageAllowed()) return;
  ResizeMemoryBuffer(0);
}

std::int32_t TDataFile::SaveToBuffer(const void* source, std::int32_t position, std::int32_t count) {
  if (!MemoryImageAllowed()) return 0;
  CheckMemoryImage();
  if (position < 0 || count < 0 || static_cast<std::int64_t>(position) + count > 0x7FFFFFFF)
    RaiseError(VE_OSEINVALIDMEMLEN, FileName());
  if (count == 0) {
    ResizeMemoryBuffer(position);
    return 0;
  }
  if (static_cast<std::size_t>(position) + count > memoryImage_.size()) ResizeMemoryBuffer(position + count);
  std::memcpy(memoryImage_.data() + position, source, static_cast<std::size_t>(count));
  return count;
}

void TDataFile::EndBufferSave() {
  if (!MemoryImageAllowed()) return;
  // The image goes whatever happens below.
  TFinally dropImage([&] { ResizeMemoryBuffer(0); });
  CheckMemoryImage();
  if (transactionActive_) RaiseError(VE_TABLEOPEN, FileName());
  const bool blobs = BlobFileUsed();
  FreeBlobs();
  if (memoryImage_.size() == 0) {
    ClearHeader();
    WriteHeader(false);
    FreeRecordBuffers();
    indexFile_->ClearHeader();
    indexFile_->WriteHeader(true);
    indexFile_->FreePageBuffers();
    if (blobs) {
      blobFile_->ClearHeader();
      blobFile_->WriteHeader(true);
      blobFile_->FreeBlockBuffers();
    }
  } else {
    // Every size and the data file's structure are checked before a byte
    // is written: an image of another table, or a cut one, leaves the
    // table as it was.
    const std::uint8_t* image = memoryImage_.data();
    const std::int64_t size = static_cast<std::int64_t>(memoryImage_.size());
    std::int64_t at = 0;
    auto part = [&](std::int32_t minimum, const std::uint8_t*& content, std::int32_t& length) {
      if (at + 4 > size) RaiseError(VE_HEADERCORRUPT, FileName());
      length = GetI32(image + at);
      if (length < minimum || at + 4 + length > size) RaiseError(VE_HEADERCORRUPT, FileName());
      content = image + at + 4;
      at += 4 + static_cast<std::int64_t>(length);
    };
    const std::uint8_t *data = nullptr, *index = nullptr, *blob = nullptr;
    std::int32_t d = 0, i = 0, b = 0;
    const std::int32_t definitions = FieldDefinitionBytes();
    part(DataHeaderSize + definitions, data, d);
    part(Dbindx::IndexHeaderSize, index, i);
    if (blobs) part(Dbblob::BlobHeaderSize, blob, b);
    if (at != size) RaiseError(VE_HEADERCORRUPT, FileName());
    TDataHeaderData h;
    h.Decode(data);
    const std::int64_t slots = d - DataHeaderSize - definitions;
    if (h.FormatVersion != DataFormatVersion || h.FieldCount != header_.FieldCount ||
        h.PhysicalRecordSize != header_.PhysicalRecordSize || h.BlobFieldCount != header_.BlobFieldCount ||
        h.CalculatedLength != header_.CalculatedLength || h.Encrypted != header_.Encrypted ||
        slots % h.PhysicalRecordSize != 0 || slots / h.PhysicalRecordSize + 1 != h.NextPhysicalRecord ||
        h.NextFreeRecord < 0 || h.NextFreeRecord >= h.NextPhysicalRecord)
      RaiseError(VE_HEADERCORRUPT, FileName());
    // The field definitions are not read again: the image's must be the
    // table's own, byte for byte.
    TZeroBuffer own(static_cast<std::size_t>(definitions));
    SeekTo(DataHeaderSize);
    Read(own.data(), definitions);
    if (std::memcmp(own.data(), data + DataHeaderSize, static_cast<std::size_t>(definitions)) != 0)
      RaiseError(VE_HEADERCORRUPT, FileName());

    ReplaceWholeFile(*this, data, d);
    ReplaceWholeFile(*indexFile_, index, i);
    if (blobs) ReplaceWholeFile(*blobFile_, blob, b);
    ReadHeader();
    FreeRecordBuffers();
    indexFile_->ReadHeader();
    indexFile_->FreePageBuffers();
    if (blobs) {
      blobFile_->ReadHeader();
      blobFile_->FreeBlockBuffers();
    }
  }
  ResetRange();
  DropFilter(nullptr);
  SetToBegin();
}

}  // namespace Dbdata
