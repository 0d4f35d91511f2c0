// TDataFile: files, the table header, the field definitions and the checks
// of a new table structure.  The byte layouts are drawn in datafile.h and
// fielddef.h.
#include <chrono>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "engine/base/cipher.h"
#include "engine/base/endian.h"
#include "engine/base/errors.h"
#include "engine/base/session.h"
#include "engine/base/shortstr.h"
#include "engine/base/textutil.h"
#include "engine/blob/blobfile.h"
#include "engine/datafile/datafile.h"
#include "engine/datafile/datafile_internal.h"
#include "engine/index/indexfile.h"

namespace Dbdata {

using namespace Dbbase;

// ---- header image ------------------------------------------------------------

void TDataHeaderData::Decode(const std::uint8_t* p) {
  // Each field is read from its fixed offset in dh, so the order of these lines does not matter.
  // Encode writes the same fields at the same offsets, which means a decoded image encodes back
  // byte for byte, Reserved included.
  ChangeCount = GetI32(p + dh::ChangeCount);
  BlobBlockSize = GetU32(p + dh::BlobBlockSize);
  FormatVersion = p[dh::FormatVersion];
  NextFreeRecord = GetI32(p + dh::NextFreeRecord);
  NextPhysicalRecord = GetI32(p + dh::NextPhysicalRecord);
  LastRecordID = GetI32(p + dh::LastRecordID);
  PhysicalRecordSize = GetU16(p + dh::PhysicalRecordSize);
  FieldCount = GetU16(p + dh::FieldCount);
  BlobFieldCount = GetU16(p + dh::BlobFieldCount);
  LastUpdated = GetF64(p + dh::LastUpdated);
  std::memcpy(Description.data(), p + dh::Description, Description.size());
  Encrypted = p[dh::Encrypted] != 0;
  std::memcpy(Password.data(), p + dh::Password, Password.size());
  LanguageID = GetU16(p + dh::LanguageID);
  SortID = GetU16(p + dh::SortID);
  UserMajorVersion = GetU16(p + dh::UserMajorVersion);
  UserMinorVersion = GetU16(p + dh::UserMinorVersion);
  CalculatedLength = GetU16(p + dh::CalculatedLength);
  HeaderModified = p[dh::HeaderModified];
  std::memcpy(Reserved.data(), p + dh::Reserved, Reserved.size());
}

// Mirrors Decode field for field. A field added to one of the two must be added to the other, or
// it is lost on the next WriteHeader.
void TDataHeaderData::Encode(std::uint8_t* p) const {
  PutI32(p + dh::ChangeCount, ChangeCount);
  PutU32(p + dh::BlobBlockSize, BlobBlockSize);
  p[dh::FormatVersion] = FormatVersion;
  PutI32(p + dh::NextFreeRecord, NextFreeRecord);
  PutI32(p + dh::NextPhysicalRecord, NextPhysicalRecord);
  PutI32(p + dh::LastRecordID, LastRecordID);
  PutU16(p + dh::PhysicalRecordSize, PhysicalRecordSize);
  PutU16(p + dh::FieldCount, FieldCount);
  PutU16(p + dh::BlobFieldCount, BlobFieldCount);
  PutF64(p + dh::LastUpdated, LastUpdated);
  std::memcpy(p + dh::Description, Description.data(), Description.size());
  p[dh::Encrypted] = Encrypted ? 1 : 0;
  std::memcpy(p + dh::Password, Password.data(), Password.size());
  PutU16(p + dh::LanguageID, LanguageID);
  PutU16(p + dh::SortID, SortID);
  PutU16(p + dh::UserMajorVersion, UserMajorVersion);
  PutU16(p + dh::UserMinorVersion, UserMinorVersion);
  PutU16(p + dh::CalculatedLength, CalculatedLength);
  p[dh::HeaderModified] = HeaderModified;
  std::memcpy(p + dh::Reserved, Reserved.data(), Reserved.size());
}

namespace {

// The local date and time as days from 1899-12-30 with the time of day as
// fraction (the form of LastUpdated once 693594 is added back).
double LocalDateTimeNow() {
  using namespace std::chrono;
  // Whole seconds come from time_t and the millisecond part from the clock's count. The count
  // modulo 1000 is negative for instants before the epoch, so it is moved back into 0..999.
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  // Days are counted from the fixed base day below, and the time of day is added as a fraction of
  // 86400 seconds. For example, 18:00:00.000 local adds 64800 / 86400 = 0.75 to the day count.
  sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                 std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  sys_days base = year{1899} / December / 30;
  double days = static_cast<double>((day - base).count());
  double secs = tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + static_cast<double>(ms) / 1000.0;
  return days + secs / 86400.0;
}

// Enciphers or deciphers a buffer of any length as one keystream.  The
// cipher takes 16-bit lengths and its keystream repeats every 256 bytes, so
// pieces of a multiple of 256 bytes give exactly the one-pass result.
void ContentCipher(std::uint8_t* p, std::size_t length) {
  // 65280 is both a multiple of 256 and within the cipher's 16-bit length. For example, 70000
  // bytes go as one piece of 65280 and one of 4720, and the second starts on a keystream boundary.
  constexpr std::size_t Piece = 65280;  // 255 x 256
  while (length > 0) {
    std::size_t n = length < Piece ? length : Piece;
    EncryptContent(p, static_cast<std::uint16_t>(n));
    p += n;
    length -= n;
  }
}

}  // namespace

// ---- files -------------------------------------------------------------------

std::string TDataFile::ProperFileName(std::string_view name) {
  // The root of the trimmed name with ".dat" appended. Every data file name passes through here,
  // so the extension is never taken from the caller.
  return ExtractFileRoot(AllTrim(name)) + ".dat";
}

void TDataFile::RaiseField(TErrorCode number, std::string_view field, std::string_view index) const {
  // Reports the error against this table's file name, with the field and index names added for the
  // message.
  RaiseError(number, FileName(), field, index);
}

void TDataFile::ResetOpenState() {
  // Clears every lock and transaction flag, the record write locks, the sizes and both definition
  // lists. header_ itself is kept; it is overwritten by the next ReadHeader or by CreateDataFile.
  dataWriteLocked_ = readLocked_ = writeLocked_ = userReadLocked_ = userWriteLocked_ = false;
  transactionActive_ = transactionLocked_ = transactionModified_ = false;
  UserClearAllRecordWriteLocks();
  physicalRecordSize_ = 0;
  recordsPer32K_ = 0;
  calculatedLength_ = 0;
  physicalFields_.clear();
  logicalFields_.clear();
}

namespace {
// How often, and how far apart, a shared open reads the header again when
// it disagrees with the file's length (an update of another program in
// flight).
constexpr int kOpenHeaderAttempts = 50;
constexpr std::uint32_t kOpenHeaderRetryWaitMs = 10;
}  // namespace

void TDataFile::OpenFile() {
  // Opening an open table does nothing; the state below is only reset for a closed one.
  if (IsOpen()) return;
  ResetOpenState();
  try {
    // A dead writer's committed journal goes into the files before anything
    // of them is read.
    RecoverJournalOnOpen();
    // The journal recovery above must finish before this handle reads anything.
    TFileHandler::OpenFile();
    // In shared use of a disk file another program may be in the middle of
    // an update: its new slot written and the header not yet, or the other
    // way round.  The header and the file length then disagree for a
    // moment; a disagreement that lasts (half a second) is damage.
    for (int attempt = 1;; ++attempt) {
      try {
        ReadHeader();
        physicalRecordSize_ = header_.PhysicalRecordSize;
        // A slot holds at least its state, link and record ID; anything smaller
        // cannot be a table (and would divide by zero below).
        // A repair recomputes the size from the field definitions.
        if (header_.PhysicalRecordSize < RecordHeaderSize && !repairing_) Raise(VE_HEADERCORRUPT);
        // The max keeps the divisor at least RecordHeaderSize even when a repair let a smaller
        // stored size through.
        recordsPer32K_ = ReadAheadBytes / std::max<std::int32_t>(header_.PhysicalRecordSize, RecordHeaderSize);
        calculatedLength_ = header_.CalculatedLength;
        // The format version must match exactly; older and newer files are both refused here.
        if (header_.FormatVersion != DataFormatVersion) Raise(VE_BADVERSION);
        // A LanguageID of 0 skips the locale check.
        if (header_.LanguageID != 0 && !IsValidLocale(MakeLocaleID(header_.LanguageID, header_.SortID)))
          Raise(VE_LDNOTFOUND);
        // A count of zero or above MaxFieldCount is taken as damage before any definitions are
        // allocated or read.
        if (header_.FieldCount == 0 || header_.FieldCount > MaxFieldCount) Raise(VE_HEADERCORRUPT);
        AllocateFieldDefinitions(header_.FieldCount);
        if (header_.Encrypted) {
          // The stored password is deciphered and compared with the passwords of the current
          // session. The callback is asked again until it gives up, which raises
          // VE_NOTSUFFTABLERIGHTS.
          std::string password = DecipheredHeaderString(header_.Password.data(), MaxPasswordLength);
          while (!GetCurrentFileSession().CheckForPassword(password)) {
            if (!AskForPassword()) Raise(VE_NOTSUFFTABLERIGHTS);
          }
        }
        // The order matters: definitions are read before the logical copies are taken from them,
        // and the layout and length checks then measure those same definitions.
        ReadFields();
        ResyncLogicalFieldMapping();
        CheckRecordLayout();
        CheckFileLength();
        break;
      } catch (...) {
        // Only VE_HEADERCORRUPT on a shared disk file is retried; every other error, an exclusive
        // or in-memory table, and the last attempt all rethrow. ResetOpenState then drops the
        // half-read definitions before the next try.
        if (Exclusive() || InMemory() || GetLastErrorNumber() != VE_HEADERCORRUPT ||
            attempt >= kOpenHeaderAttempts)
          throw;
        ResetOpenState();
        Sleep(kOpenHeaderRetryWaitMs);
      }
    }
    // The cache statistics start again for each open.
    cacheHits_ = cacheMisses_ = blockReads_ = blockWrites_ = 0;
    AdjustRecordBuffers();
    settings_.reset();
    OpenCompanions();
    // The headers above were read without a lock: they are trusted once
    // read again under it (datafile_companions.cpp).
    ConfirmHeadersUnderReadLock();
    // Positioning the new index file read its pages under the engine read
    // lock; the open is over, and a lock kept now would stop every writer.
    ReadUnlockDataFile();
    AttachJournal();
  } catch (...) {
    // Any failure closes what was opened so far, keeping the original error as the one raised.
    KeepingError([&] { CloseFile(); });
    throw;
  }
}

void TDataFile::CheckRecordLayout() {
  // Stored fields are laid out after the record header; calculated fields have their own area,
  // counted from 0. Each field takes one byte beyond its PhysicalSize. For example, with fields of
  // 4 and 10 bytes the offsets must be RecordHeaderSize and RecordHeaderSize+5, and the header
  // must say RecordHeaderSize+16.
  std::uint32_t running = RecordHeaderSize;
  std::uint32_t calculated = 0;
  bool bad = false;
  for (std::size_t i = 0; i < physicalFields_.size(); ++i) {
    TFieldDefinition& d = *physicalFields_[i];
    UpdateFieldSize(d);
    UpdateFieldDecimals(d);
    // An auto-increment integer is kept at RecordIDOffset in the record header, so it adds nothing
    // to the running size.
    if (d.DataType == dtInteger && d.SubType == stAutoInc) {
      if (d.Offset != RecordIDOffset) bad = true;
    } else if (d.Calculated) {
      if (d.Offset != calculated) bad = true;
      calculated += d.PhysicalSize + 1u;
    } else {
      if (d.Offset != running) bad = true;
      running += d.PhysicalSize + 1u;
    }
    // During a restructure the numbers need not match positions; FindDefinition searches by number
    // then.
    if (!restructuring_ && d.FieldNumber != i + 1) bad = true;
  }
  if (running != header_.PhysicalRecordSize || calculated != header_.CalculatedLength) bad = true;
  UpdateDerivedFlags();
  // A repair takes the measured sizes instead of raising, with the calculated length capped at
  // 65535 to fit its 16-bit field.
  if (repairing_) {
    physicalRecordSize_ = running;
    calculatedLength_ = static_cast<std::uint16_t>(calculated > 65535 ? 65535 : calculated);
    return;
  }
  if (bad) Raise(VE_HEADERCORRUPT);
}

void TDataFile::CheckFileLength() {
  if (repairing_) return;
  // The size is nonzero here: OpenFile has already refused a record size below RecordHeaderSize
  // unless repairing, and repairing returns above. For example, with d bytes of header and
  // definitions, 20-byte slots and length d+60, there are 3 slots and NextPhysicalRecord must be
  // 4.
  const std::int64_t d = DataHeaderSize + static_cast<std::int64_t>(FieldDefinitionBytes());
  const std::int64_t length = GetSize();
  const std::int64_t size = header_.PhysicalRecordSize;
  if (length < d) Raise(VE_HEADERCORRUPT);
  if ((length - d) % size != 0) Raise(VE_HEADERCORRUPT);
  if ((length - d) / size + 1 != header_.NextPhysicalRecord) Raise(VE_HEADERCORRUPT);
  // The free-record chain head must name a slot of the file.
  if (header_.NextFreeRecord < 0 || header_.NextFreeRecord >= header_.NextPhysicalRecord)
    Raise(VE_HEADERCORRUPT);
}

void TDataFile::CloseFile() {
  // A closed table still gets its state and buffers reset, so CloseFile can follow a failed open.
  if (!IsOpen()) {
    ResetOpenState();
    FreeRecordBuffers();
    return;
  }
  // Every step runs even when an earlier one fails; the first failure is
  // raised again at the end, with its error state.
  TCleanupSteps steps;
  // A transaction still running is rolled back, whatever fails meanwhile:
  // its changes never reach the files.
  if (transactionActive_) {
    // If the rollback itself fails, the transaction is dropped in memory and its buffers are
    // cleared without being written.
    KeepingError([&] {
      try {
        RollbackTransaction();
      } catch (...) {
        transactionActive_ = transactionModified_ = false;
        ClearBuffers(false);
      }
    });
  }
  steps.Run([&] { DetachJournal(); });
  // Each Run records a failure and lets the later steps go on. RaiseFirst at the end rethrows the
  // first of them.
  steps.Run([&] { ReleaseLocksOnClose(); });
  steps.Run([&] {
    ReleaseBuffers();
    // Only an exclusive, writable table flushes its buffers here; the lock release above has
    // already happened.
    if (Exclusive() && !ReadOnly()) FlushBuffers(true, false, false);
  });
  // Space reserved ahead for the caches and not used goes back to the disk.
  steps.Run([&] { ReleaseReservation(); });
  steps.Run([&] {
    if (indexFile_->IsOpen()) indexFile_->ReleaseReservation();
  });
  steps.Run([&] {
    if (blobFile_->IsOpen()) blobFile_->ReleaseReservation();
  });
  // The open state is reset before the companions close, so nothing below sees the old locks or
  // definitions.
  ResetOpenState();
  steps.Run([&] { CloseCompanions(); });
  FreeFieldDefinitions();
  FreeRecordBuffers();
  blockBuffer_ = TZeroBuffer();
  memoryImage_ = TZeroBuffer();
  steps.Run([&] { TFileHandler::CloseFile(); });
  // A temporary table's file is deleted only after its handle is closed.
  if (temporary_) steps.Run([&] { DeleteDataFile(); });
  // The callbacks are cleared on each close, so they must be set again before the next open.
  passwordCallback_ = nullptr;
  repairProgressCallback_ = nullptr;
  indexProgressCallback_ = nullptr;
  restructureProgressCallback_ = nullptr;
  dataLostCallback_ = nullptr;
  repairLogCallback_ = nullptr;
  steps.RaiseFirst();
}

void TDataFile::CreateFile() {
  // If the companions cannot be created, the data file just made is closed and deleted, keeping
  // the companion error.
  TFileHandler::CreateFile();
  try {
    CreateCompanions();
  } catch (...) {
    KeepingError([&] {
      TFileHandler::CloseFile();
      TFileHandler::DeleteFile();
    });
    throw;
  }
}

void TDataFile::CreateDataFile(std::uint16_t languageID, std::uint16_t sortID, std::uint16_t userMajorVersion,
                               std::uint16_t userMinorVersion, bool encrypted, std::string_view password,
                               std::string_view description, std::uint32_t blobBlockSize,
                               std::uint16_t fieldCount, TFieldDefinition* fields, std::uint8_t keyCount,
                               Dbindx::TKeyDefinition* keys, bool noPrimaryKeyAllowed) {
  // Creation needs a closed table, exclusive access and write access, checked in that order.
  if (IsOpen()) RaiseError(VE_TABLEOPEN, FileName());
  if (!Exclusive()) RaiseError(VE_NEEDEXCLACCESS, FileName());
  if (ReadOnly()) RaiseError(VE_OSEACCES, FileName());
  VerifyStructureInformation(languageID, sortID, encrypted, password, blobBlockSize, fieldCount, fields,
                             keyCount, keys, noPrimaryKeyAllowed);
  // A stored table has no calculated fields (they have no slot and no
  // offset), and every definition sits at the position its number names.
  for (std::uint16_t i = 0; i < fieldCount; ++i) {
    // Calculated fields and any definition whose number differs from its position are rejected as
    // an invalid field type.
    if (fields[i].Calculated || fields[i].FieldNumber != i + 1) RaiseField(VE_INVALIDFLDTYPE, fields[i].FieldName);
  }

  // The table is closed and reopened while it is made; a table marked
  // temporary must survive that.
  struct TKeepTemporary {
    bool& flag;
    bool saved;
    // Clears temporary_ while the table is built and restores it on every exit, exceptions
    // included. Without this, the CloseFile calls below would delete the new file.
    explicit TKeepTemporary(bool& f) : flag(f), saved(f) { flag = false; }
    ~TKeepTemporary() { flag = saved; }
  } keepTemporary(temporary_);

  TFileSession& session = GetCurrentFileSession();
  // The trimmed password is cut to MaxPasswordLength; VerifyStructureInformation has already
  // refused an empty or longer one.
  const std::string secret = ShortString(AllTrim(password)).substr(0, MaxPasswordLength);
  bool addedPassword = false;
  try {
    header_ = TDataHeaderData();
    header_.LanguageID = languageID;
    header_.SortID = sortID;
    header_.UserMajorVersion = userMajorVersion;
    header_.UserMinorVersion = userMinorVersion;
    header_.Encrypted = encrypted;
    const std::string text = ShortString(description).substr(0, MaxDescriptionLength);
    if (encrypted) {
      // The password is added to the session only if it is not there yet. This lets the reopen
      // below pass its password check without asking, and the added entry is removed again on both
      // the success and the failure path.
      if (!session.CheckForPassword(secret)) {
        session.AddPassword(secret);
        addedPassword = true;
      }
      // Byte 0 keeps the length, and only the text bytes after it are enciphered;
      // DecipheredHeaderString undoes this.
      PutShortStringField(header_.Password.data(), MaxPasswordLength, secret);
      EncryptHeaderString(header_.Password.data() + 1, header_.Password[0]);
      PutShortStringField(header_.Description.data(), MaxDescriptionLength, text);
      EncryptHeaderString(header_.Description.data() + 1, header_.Description[0]);
    } else {
      PutShortStringField(header_.Description.data(), MaxDescriptionLength, text);
    }
    header_.FieldCount = fieldCount;
    header_.BlobBlockSize = blobBlockSize;
    AllocateFieldDefinitions(fieldCount);
    std::uint16_t blobs = 0;
    for (std::uint16_t i = 0; i < fieldCount; ++i) {
      *physicalFields_[i] = fields[i];
      // A compiled expression belongs to the caller's definitions and is not carried into the
      // table's own copies.
      physicalFields_[i]->CompiledExpression = nullptr;
      // Blob fields are counted as they are copied; exceeding MaxBlobFieldCount raises
      // VE_BLOBLIMIT.
      if (fields[i].DataType == dtBlob && ++blobs > MaxBlobFieldCount) RaiseError(VE_BLOBLIMIT, FileName());
    }
    header_.BlobFieldCount = blobs;
    header_.FormatVersion = DataFormatVersion;
    header_.NextFreeRecord = 0;
    header_.NextPhysicalRecord = 1;
    header_.LastRecordID = 0;
    std::uint32_t physical = RecordHeaderSize;
    std::uint32_t calculated = 0;
    // The record size follows the same rules as CheckRecordLayout: the record header, plus one
    // byte beyond PhysicalSize for each stored field, with the auto-increment field left out.
    for (const auto& d : physicalFields_) {
      if (d->Calculated)
        calculated += d->PhysicalSize + 1u;
      else if (!(d->DataType == dtInteger && d->SubType == stAutoInc))
        physical += d->PhysicalSize + 1u;
    }
    // Both sizes together must fit 16 bits, the width of the header fields they are stored in.
    if (physical + calculated > 65535) RaiseError(VE_RECTOOBIG, FileName());
    header_.ChangeCount = 0;
    header_.PhysicalRecordSize = static_cast<std::uint16_t>(physical);
    header_.CalculatedLength = static_cast<std::uint16_t>(calculated);
    header_.HeaderModified = 1;
    physicalRecordSize_ = physical;
    calculatedLength_ = static_cast<std::uint16_t>(calculated);

    // The file is created, its definitions written, then closed and reopened. The reopen runs the
    // full header, layout and length checks on what was just written before the indexes are added.
    CreateFile();
    try {
      WriteFields();
      CloseFile();
      OpenFile();
      AddIndexes(keyCount, keys);
    } catch (...) {
      // Any failure after the file exists closes and deletes it, keeping the first error.
      KeepingError([&] { CloseFile(); });
      KeepingError([&] { DeleteDataFile(); });
      throw;
    }
    CloseFile();
  } catch (...) {
    FreeFieldDefinitions();
    if (addedPassword) session.DeletePassword(secret);
    throw;
  }
  if (addedPassword) session.DeletePassword(secret);
}

// ---- structure checks --------------------------------------------------------

void TDataFile::VerifyStructureInformation(std::uint16_t languageID, std::uint16_t sortID, bool encrypted,
                                           std::string_view password, std::uint32_t blobBlockSize,
                                           std::uint16_t fieldCount, TFieldDefinition* fields,
                                           std::uint8_t keyCount, Dbindx::TKeyDefinition* keys,
                                           bool noPrimaryKeyAllowed) {
  if (encrypted) {
    std::string trimmed = AllTrim(password);
    // Only an encrypted table needs a password; the trimmed password must be 1 to
    // MaxPasswordLength characters.
    if (trimmed.empty() || trimmed.size() > MaxPasswordLength) RaiseError(VE_BADPASSWORD, FileName());
  }
  if (languageID != 0 && !IsValidLocale(MakeLocaleID(languageID, sortID))) RaiseError(VE_LDNOTFOUND, FileName());
  if (fieldCount == 0 || fieldCount > MaxFieldCount || !fields) RaiseError(VE_FIELDLIMIT, FileName());
  // keys must be non-null even when keyCount is 0. An index error names the index file, not the
  // data file.
  if (keyCount > MaxKeyCount || !keys) RaiseError(VE_INDEXLIMIT, indexFile_->ProperFileName(FileName()));
  if (blobBlockSize < MinBlobBlockSize || blobBlockSize > MaxBlobBlockSize) RaiseError(VE_BLOBLIMIT, FileName());
  // Passing true makes the field check assign the stored offsets, which CreateDataFile then relies
  // on.
  VerifyFieldInformation(languageID, sortID, true, fieldCount, fields);
  VerifyIndexInformation(languageID, sortID, fieldCount, fields, keyCount, keys, noPrimaryKeyAllowed);
}

void TDataFile::VerifyFieldInformation(std::uint16_t languageID, std::uint16_t sortID, bool assignOffsets,
                                       std::uint16_t fieldCount, TFieldDefinition* fields) {
  const TLanguageSettings& settings = *TableLanguageSettings(languageID, sortID);
  std::unordered_set<std::string> names;
  std::unordered_set<std::uint16_t> numbers;
  names.reserve(fieldCount * 2u);
  numbers.reserve(fieldCount * 2u);
  std::uint32_t running = RecordHeaderSize;
  for (std::uint16_t i = 0; i < fieldCount; ++i) {
    TFieldDefinition& d = fields[i];
    // Names are trimmed and cut in the caller's array, so the caller sees the normalised names.
    d.FieldName = AllTrim(d.FieldName).substr(0, MaxFieldNameLength);
    // Names compare without regard to case under the table's language.
    std::string upper = BuildUpperString(languageID, sortID, d.FieldName);
    // A name must be non-empty, start with a letter and fit MaxFieldNameLength after upper-casing,
    // which can change its length.
    if (upper.empty() || !IsAlpha(upper[0]) || upper.size() > MaxFieldNameLength)
      RaiseField(VE_DUPFIELDNAME, d.FieldName);
    // A repeated name raises VE_DUPFIELDNAME; a repeated field number raises VE_INVALIDFLDTYPE.
    if (!names.insert(upper).second) RaiseField(VE_DUPFIELDNAME, d.FieldName);
    if (!numbers.insert(d.FieldNumber).second) RaiseField(VE_INVALIDFLDTYPE, d.FieldName);
    if (d.DataType == dtNone) RaiseField(VE_INVALIDFLDTYPE, d.FieldName);
    // Types without a declared size have Size forced to 0, so a stray value cannot change the
    // computed PhysicalSize.
    if (HasDeclaredSize(d.DataType)) {
      if (d.Size > MaxFieldSize) RaiseField(VE_INVALIDFLDTYPE, d.FieldName);
    } else {
      d.Size = 0;
    }
    // Default, minimum and maximum literals must each parse as the field's type under the table's
    // language settings.
    if (!LiteralValid(d.DefaultValue, d.DataType, settings) || !LiteralValid(d.MinValue, d.DataType, settings) ||
        !LiteralValid(d.MaxValue, d.DataType, settings))
      RaiseField(VE_INVALIDVCHKSTRUCT, d.FieldName);
    if (d.DataType != dtBCD) d.Decimals = 0;
    UpdateFieldSize(d);
    UpdateFieldDecimals(d);
    // With assignOffsets false, as from SetLogicalFieldMapping, offsets are left as the caller
    // gave them.
    if (!d.Calculated && assignOffsets) {
      if (d.DataType == dtInteger && d.SubType == stAutoInc) {
        d.Offset = RecordIDOffset;
      } else {
        d.Offset = static_cast<std::uint16_t>(running);
        running += d.PhysicalSize + 1u;
      }
    }
  }
}

// ---- header and definitions --------------------------------------------------

void TDataFile::ReadHeader() {
  std::uint8_t image[DataHeaderSize];
  SeekTo(0);
  // A short read means the file is smaller than a header and counts as damage.
  if (Read(image, DataHeaderSize, true) != DataHeaderSize) Raise(VE_HEADERCORRUPT);
  header_.Decode(image);
  // The decoded header matches the disk, so it starts unmodified whatever flag the image carried.
  header_.HeaderModified = 0;
}

void TDataFile::WriteHeader(bool force) {
  // Without force, a header nobody changed is not written, and ChangeCount stays as it is.
  if (!force && header_.HeaderModified == 0) return;
  ++header_.ChangeCount;
  // The stored time has LastUpdatedDelta taken off; GetLastUpdated adds it back.
  header_.LastUpdated = LocalDateTimeNow() - LastUpdatedDelta;
  std::uint8_t image[DataHeaderSize];
  header_.Encode(image);
  SeekTo(0);
  Write(image, DataHeaderSize);
  header_.HeaderModified = 0;
}

void TDataFile::ClearHeader() {
  std::uint8_t none = 0;
  SeekTo(DataHeaderSize + static_cast<std::int64_t>(FieldDefinitionBytes()));
  // The position is just past the field definitions, where the first slot would start.
  Write(&none, 0);
  header_.ChangeCount = 0;
  // The counters return to an empty table: slot 1 is next, the free chain is 0 and the record IDs
  // start again. HeaderModified makes the next WriteHeader write them.
  header_.NextFreeRecord = 0;
  header_.NextPhysicalRecord = 1;
  header_.LastRecordID = 0;
  ClearRecordBuffers();
  header_.HeaderModified = 1;
}

void TDataFile::WriteFields() {
  // Definitions are encoded into one zeroed buffer so that an encrypted table enciphers the whole
  // area as one keystream. ReadFields deciphers it the same way.
  const std::size_t size = physicalFields_.size() * FieldDefinitionSize;
  TZeroBuffer buffer(size);
  for (std::size_t i = 0; i < physicalFields_.size(); ++i)
    WriteFieldDefinition(*physicalFields_[i], buffer.data() + i * FieldDefinitionSize);
  if (header_.Encrypted) ContentCipher(buffer.data(), size);
  SeekTo(DataHeaderSize);
  Write(buffer.data(), static_cast<std::int32_t>(size));
}

void TDataFile::ReadFields() {
  const std::size_t size = physicalFields_.size() * FieldDefinitionSize;
  TZeroBuffer buffer(size);
  SeekTo(DataHeaderSize);
  // Fewer bytes than FieldCount definitions need is damage.
  if (Read(buffer.data(), static_cast<std::int32_t>(size), true) != static_cast<std::int32_t>(size))
    Raise(VE_HEADERCORRUPT);
  if (header_.Encrypted) ContentCipher(buffer.data(), size);
  // Sizes are recomputed from type and declared size as they are read: a
  // stored size is never trusted, and the logical copies taken next must
  // agree with what the layout check measures.
  for (std::size_t i = 0; i < physicalFields_.size(); ++i) {
    TFieldDefinition& d = *physicalFields_[i];
    d = ReadFieldDefinition(buffer.data() + i * FieldDefinitionSize);
    UpdateFieldSize(d);
    UpdateFieldDecimals(d);
  }
  UpdateDerivedFlags();
}

void TDataFile::UpdateDerivedFlags() {
  // These flags are recomputed from the physical definitions, so they describe the stored table,
  // not a logical mapping.
  hasValidityChecks_ = hasDefaults_ = hasCalculatedFields_ = false;
  for (const auto& d : physicalFields_) {
    if (d->Required || !d->MinValue.empty() || !d->MaxValue.empty()) hasValidityChecks_ = true;
    if (!d->DefaultValue.empty()) hasDefaults_ = true;
    if (d->Calculated) hasCalculatedFields_ = true;
  }
}

void TDataFile::AllocateFieldDefinitions(std::uint16_t count) {
  physicalFields_.clear();
  physicalFields_.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) physicalFields_.push_back(std::make_unique<TFieldDefinition>());
}

void TDataFile::FreeFieldDefinitions() {
  physicalFields_.clear();
  logicalFields_.clear();
}

void TDataFile::ResyncLogicalFieldMapping() {
  // Cached records have the logical size of the mapping being replaced.
  DropRecordCacheForMapping();
  // The logical list becomes a plain copy of the physical one, so calculated fields keep their
  // stored offsets and the calculated length from the header.
  calculatedLength_ = header_.CalculatedLength;
  hasCalculatedFields_ = false;
  for (const auto& d : physicalFields_)
    if (d->Calculated) hasCalculatedFields_ = true;
  logicalFields_.clear();
  logicalFields_.reserve(physicalFields_.size());
  for (const auto& d : physicalFields_) logicalFields_.push_back(std::make_unique<TFieldDefinition>(*d));
}

const TFieldDefinition* TDataFile::FindDefinition(bool logical, std::uint16_t number) const {
  const auto& list = logical ? logicalFields_ : physicalFields_;
  // While restructuring, positions and numbers can differ, so the list is searched. Otherwise
  // number n is position n-1, and 0 or a number past the end gives null.
  if (restructuring_) {
    for (const auto& d : list)
      if (d->FieldNumber == number) return d.get();
    return nullptr;
  }
  if (number < 1 || number > list.size()) return nullptr;
  return list[number - 1].get();
}

const TFieldDefinition& TDataFile::Definition(bool logical, std::uint16_t number) const {
  const TFieldDefinition* d = FindDefinition(logical, number);
  // An unknown number is reported with the number as the field name.
  if (!d) RaiseField(VE_INVALIDFIELDNAME, std::to_string(number));
  return *d;
}

void TDataFile::GetFieldDefinition(bool logical, std::uint16_t number, TFieldDefinition& definition) const {
  definition = Definition(logical, number);
}

void TDataFile::GetFieldDefinitionByName(bool logical, std::string_view name, TFieldDefinition& definition) const {
  const auto& list = logical ? logicalFields_ : physicalFields_;
  for (const auto& d : list) {
    // The first definition whose name compares equal under the table's language is copied.
    if (CompareText(header_.LanguageID, header_.SortID, d->FieldName, name, true) == 0) {
      definition = *d;
      return;
    }
  }
  RaiseField(VE_INVALIDFIELDNAME, name);
}

void TDataFile::UpdateFieldDefinition(std::uint16_t number, const TFieldDefinition& definition) {
  if (!Exclusive()) RaiseError(VE_NEEDEXCLACCESS, FileName());
  if (ReadOnly()) RaiseError(VE_OSEACCES, FileName());
  // The number must exist in both lists.
  if (number < 1 || number > logicalFields_.size() || number > physicalFields_.size())
    RaiseField(VE_INVALIDFIELDNAME, std::to_string(number));
  TFieldDefinition& d = *physicalFields_[number - 1];
  // Only names, descriptions and validation values change. Type, size and offset stay as they are,
  // so the stored records remain readable without a restructure.
  d.FieldNumber = definition.FieldNumber;
  d.FieldName = definition.FieldName;
  d.SubType = definition.SubType;
  d.Description = definition.Description;
  d.Required = definition.Required;
  d.MinValue = definition.MinValue;
  d.MaxValue = definition.MaxValue;
  d.DefaultValue = definition.DefaultValue;
}

std::string TDataFile::ReadVersionNum(TVersionType which) {
  if (!IsOpen()) {
    // A closed table is read through a separate shared read-only handle, only for the header
    // image. The decoded image replaces header_.
    TFileHandler file;
    file.SetInMemory(InMemory());
    file.SetFileName(FileName());
    file.SetExclusive(false);
    file.SetReadOnly(true);
    file.OpenFile();
    std::uint8_t image[DataHeaderSize];
    file.Seek(0, soFromBeginning);
    std::int32_t n = file.Read(image, DataHeaderSize, true);
    file.CloseFile();
    if (n != DataHeaderSize) RaiseError(VE_HEADERCORRUPT, FileName());
    header_.Decode(image);
    header_.HeaderModified = 0;
  }
  switch (which) {
    case vtFormat:
      // An in-memory table always reports the string for format 3. Format numbers outside 0 to 3
      // give an empty string.
      if (InMemory()) return "1.08";
      switch (header_.FormatVersion) {
        case 0: return "1.00";
        case 1: return "1.02";
        case 2: return "1.04";
        case 3: return "1.08";
        default: return "";
      }
    case vtUserMajor:
      return std::to_string(header_.UserMajorVersion);
    case vtUserMinor:
      return std::to_string(header_.UserMinorVersion);
  }
  return "";
}

// ---- accessors ---------------------------------------------------------------

std::uint16_t TDataFile::GetBlobBlockSize() const {
  // A stored size of 0 means DefaultBlobBlockSize.
  if (header_.BlobBlockSize == 0) return DefaultBlobBlockSize;
  return static_cast<std::uint16_t>(header_.BlobBlockSize);
}

std::string TDataFile::DecipheredHeaderString(const std::uint8_t* field, std::size_t max) const {
  std::uint8_t copy[256];
  // The length byte plus max bytes are copied, so the stored header stays enciphered. The length
  // is clamped to max so that deciphering and extraction stay inside the field.
  std::memcpy(copy, field, max + 1);
  if (copy[0] > max) copy[0] = static_cast<std::uint8_t>(max);
  if (header_.Encrypted) DecryptHeaderString(copy + 1, copy[0]);
  return GetShortStringField(copy, max);
}

std::string TDataFile::GetPassword() const {
  // An open table without encryption has no password to report, and gives an empty string.
  if (!IsOpen() || !header_.Encrypted) return "";
  return DecipheredHeaderString(header_.Password.data(), MaxPasswordLength);
}

std::string TDataFile::GetDescription() const {
  if (!IsOpen()) return "";
  return DecipheredHeaderString(header_.Description.data(), MaxDescriptionLength);
}

double TDataFile::GetLastUpdated() const {
  if (!IsOpen()) return 0;
  // Adds back the delta that WriteHeader took off.
  return header_.LastUpdated + LastUpdatedDelta;
}

void TDataFile::SetNextRecordID(std::int32_t id) {
  if (!Exclusive()) RaiseError(VE_NEEDEXCLACCESS, FileName());
  // The header is marked modified only when the ID changes, which avoids a needless header write.
  if (header_.LastRecordID != id) {
    header_.LastRecordID = id;
    header_.HeaderModified = 1;
  }
}

void TDataFile::SetForceBufferFlush(bool on) {
  // Write-through mode can only change while the table is closed; calls on an open table are
  // ignored.
  if (IsOpen()) return;
  forceBufferFlush_ = on;
  SetOSWriteThrough(on);
  SetCompanionWriteThrough(on);
}

void TDataFile::SetStrictChangeDetection(bool on) {
  if (IsOpen()) return;
  strictChangeDetection_ = on;
}

void TDataFile::SetTemporary(bool on) {
  if (IsOpen()) RaiseError(VE_TABLEOPEN, FileName());
  temporary_ = on;
}

void TDataFile::FlushOSBuffers() {
  // With write-through on, every write has already reached the disk, so the explicit flush is
  // skipped.
  if (ReadOnly() || forceBufferFlush_) return;
  Flush();
  FlushCompanionsToDisk();
}

bool TDataFile::AskForPassword() {
  // With no callback the open gives up at once with VE_NOTSUFFTABLERIGHTS.
  if (!passwordCallback_) return false;
  return passwordCallback_();
}

void TDataFile::SeekTo(std::int64_t offset) {
  // Seek takes a 32-bit offset, so anything beyond 0x7FFFFFFF counts as a full table. A seek that
  // lands anywhere else raises VE_READERR.
  if (offset < 0 || offset > 0x7FFFFFFF) Raise(VE_TABLEFULL);
  if (Seek(static_cast<std::int32_t>(offset), soFromBeginning) != offset) Raise(VE_READERR);
}

}  // namespace Dbdata
