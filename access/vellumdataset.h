// TVellumDataSet: one open data file as a data set of the framework.
// TVellumDBDataSet: the same, bound to a session and a database by name.
//
// TVellumDataSet answers the framework's requests (framework/dataset.h)
// with calls on its TDataFile, the handle, which it owns while open.  A
// derived class makes the handle (CreateHandle: the table opens its files)
// and may free it differently (DestroyHandle).
//
// Record buffer, one per buffered row, zero-filled:
//
//   offset                   size             contents
//   0                        R                the engine record as the data
//                                             file reads and writes it (R =
//                                             the logical record size)
//   R                        C                calculated and lookup fields
//                                             (C = CalcFieldsSize(), 0
//                                             without such fields): per
//                                             field at its Offset a flag
//                                             byte (1: has a value) and its
//                                             DataSize value bytes; filled
//                                             on every read, never stored
//   R + C                    8                record information: record
//                                             number (i32: position in the
//                                             current index order, counted
//                                             from 1, GetRecordNumber), then
//                                             the bookmark flag (u8: 0
//                                             current, 1 before first, 2
//                                             after last, 3 inserted), 3
//                                             bytes zero
//   R + C + 8                MaxKeySize       the data file's bookmark of the
//                                             record: BookmarkSize() bytes
//                                             (4 in physical order, the
//                                             current index's KeySize
//                                             otherwise); the area holds the
//                                             largest bookmark any index can
//                                             have, so switching the index
//                                             never outgrows it
//
// A new record's information is record number -1, flag inserted.  The six
// key buffers (kiLookup .. kiSave) are an 8-byte header and an engine
// record initialised by the data file:
//
//   0  u8   modified: values were entered and posted
//   1  3    zero
//   4  i32  field count: leading key fields taking part (0: all of them)
//   8  R    the record the key fields are written into, then zeros up to
//           a record buffer's size (what reads the active buffer in
//           dsSetKey, RecNo or the bookmark flag, stays inside it)
//
// Key searches and ranges (access/keysearch.cpp): SetKeyBuffer makes one
// key buffer current and enters dsSetKey, where field writes go into its
// record and only key fields of the current index may be written; Post
// keeps the entry (its modified flag), Cancel puts the saved copy back.
// The data file builds keys from the records (GetKeyValues) and searches
// (Find) or bounds (SetRange) its current index with them.  The range in
// force is the pair kiCurRangeStart / kiCurRangeEnd; applying a range equal
// to it byte for byte changes nothing.  An unmodified range buffer is an
// open end.
//
// Locate and Lookup: fields named by a ";"-separated list, one value each
// (TKeyValue: null, text, integer, float or Boolean; dates and times as
// text in the user's format).  When the fields are the leading key fields
// of the current index (with its case sensitivity) the data file's Find
// answers in O(log N); otherwise, outside a transaction, a lookup cursor
// from GetLookupCursor (an index on the fields in a second data file, which
// cannot see a transaction's changes) does, and Locate then stands on the
// record it found, compared by record ID, or searches the table itself
// when this data file has no such record; failing both, a
// temporary filter of field = value comparisons walks the data file once
// (answered from index bitmaps where the engine can).  Active filters and
// the range in force always apply.  A string value longer than its field
// matches nothing.
//
// Reading: current, next and prior are GetCurrentRecord, GetNextRecord and
// GetPriorRecord of the data file; the engine's 8705 and 8706 answer
// before-first and after-last, any other failure is raised as an
// EVellumEngineError (or answered grError when not checking).
//
// Filters: Filter (with FilterOptions) becomes an expression filter of the
// data file through the expression parser; OnFilterRecord becomes a
// function filter whose callback puts the data set into dsFilter with the
// engine's record as ActiveBuffer().  Filtered activates or deactivates
// both in the data file, which keeps them as record bitmaps: a filtered
// walk costs what the passing records cost.  Changing any of them while
// open replaces the filter in the data file (the old one is dropped) and
// moves to the first passing record.  A filter text that does not parse
// raises a database error and changes nothing.
//
// Bookmarks are the data file's bookmarks of the current index: a bookmark
// taken under one index names no record under another (GotoBookmark raises
// "Record not found" for one of the wrong size; CompareBookmarks orders it
// by its bytes).  A bookmark of a deleted record leads to its neighbour in
// index order.
//
// Fields: InternalOpen makes the default field objects when there are no
// persistent ones and binds every field to its definition (a mismatch
// fails the open and leaves the data set closed); InternalClose unbinds
// them and destroys the defaults.  GetFieldData / SetFieldData move a
// field's value bytes between the field object and ActiveBuffer() through
// the data file (GetField / PutField).  Writing needs the edit, insert,
// set-key, filter or new-value state ("Dataset not in edit or insert mode");
// a read-only field raises "Field '%s' cannot be modified".
//
// The current record is the active buffer's: Edit, the post of an edit and
// Delete act on the record whose values the active buffer holds, named by
// its record ID, never on whatever record the data file stands on (change
// detection moves the data file off a record another program deleted or
// moved out of the range or filters).  When that record is gone they fail
// with 8710, change nothing, and the rows are read again so that it no
// longer shows.
//
// Editing: Edit re-reads the active record from the data file with its
// record lock (GetCurrentRecord with lock: another program's lock, or the
// record's deletion (8710), is raised and the state stays browse).  The
// lock is held until Post (ModifyRecord unlocks), Cancel
// (UserWriteUnlockRecord) or Close, whichever comes first; a refused post
// keeps it, with the edit, until the user cancels.  Insert and Append post
// through AppendRecord; Delete through DeleteRecord.
//
// BLOB streams (TVellumBlobStream): the data file's BLOB buffer of the field
// in the active buffer.  Reading opens it for reading and frees it when the
// stream goes; writing (editing states only) opens it for writing,
// truncated, and leaves it open so that Post stores it and Cancel drops it:
// the stored value changes only on Post.
//
// TVellumDBDataSet holds a database of its session while any of its
// database-use flags is set (dbfOpened while open): SessionName names the
// session ("" the default), DatabaseName the database (a temporary one of
// that name when the session has none; "" or a directory gives a
// temporary database whose directory is the name).  It attaches itself to
// the database, which may close it (CloseDataSet) and spans transactions
// over its data file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/database.h"
#include "access/session.h"
#include "engine/base/errors.h"
#include "engine/expr/exprparser.h"
#include "framework/dataset.h"
#include "framework/fields.h"

namespace Dbindx {
class TFilter;
}

namespace Dbcomps {

// Key buffers of a data set.
enum TKeyIndex : std::uint8_t { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
inline constexpr int KeyBufferCount = 6;
inline constexpr std::size_t KeyBufferHeaderSize = 8;
inline constexpr std::size_t KeyBufferCountOffset = 4;

// Options of Locate and Lookup.
using TLocateOptions = std::uint8_t;
inline constexpr TLocateOptions loCaseInsensitive = 1;
inline constexpr TLocateOptions loPartialKey = 2;

// A value given to a key search, Locate or Lookup, or read back by Lookup.
using TKeyValue = Dbexpr::TExprValue;
using TKeyValues = std::vector<TKeyValue>;
// Writes value into field (null clears it) / reads field as a value (dates
// and times as their text).
void AssignFieldValue(Dbfw::TField& field, const TKeyValue& value);
Dbfw::TVariant ToVariant(const TKeyValue& value);
TKeyValue ToKeyValue(const Dbfw::TVariant& value);
TKeyValue FieldValue(const Dbfw::TField& field);
// dest takes source's value (the stored bytes when type and size agree).
void CopyFieldValue(Dbfw::TField& dest, const Dbfw::TField& source);
inline constexpr std::size_t RecordInfoSize = 8;

class TVellumDataSet : public Dbfw::TDataSet, public Dbexpr::TExprDataSet {
 public:
  explicit TVellumDataSet(Dbfw::TComponent* owner = nullptr);
  ~TVellumDataSet() override;

  // The open data file; nullptr while closed.
  Dbdata::TDataFile* Handle() const { return handle_.get(); }
  bool CanModify() const { return GetCanModify(); }

  bool IsSequenced() const override;
  bool BookmarkValid(const Dbfw::TBookmark& bookmark) override;
  int CompareBookmarks(const Dbfw::TBookmark& a, const Dbfw::TBookmark& b) override;
  void SetFilterText(const std::string& text) override;
  void SetFiltered(bool on) override;
  void SetFilterOptions(Dbfw::TFilterOptions options) override;
  void SetOnFilterRecord(TFilterRecordEvent event) override;

  // Reads the active record afresh into buffer (logical record size):
  // true when the data set has a current record and it could be read.
  bool GetCurrentRecord(std::uint8_t* buffer);
  // The value of logical field fieldNo in ActiveBuffer(): true and the
  // PhysicalSize bytes in value (may be null) when it has one.
  bool GetFieldData(std::uint16_t fieldNo, void* value) const;
  // The current index: case-insensitive, its key fields (1-based numbers).
  bool IndexCaseInsensitive() const { return indexCaseInsensitive_; }
  int IndexFieldCount() const { return indexFieldCount_; }
  std::uint16_t IndexFieldNo(int i) const { return indexFields_.at(static_cast<std::size_t>(i)); }
  bool GetIsIndexField(int fieldNo) const;
  // Text in the table's character set (tables here use the system's).
  std::string Translate(const std::string& text) const { return text; }

  // ---- key buffers, searches and ranges (access/keysearch.cpp) ----
  Dbfw::TRecordBuffer ActiveBuffer() const override;
  void Post() override;
  void Cancel() override;
  // The field object of the i-th (0-based) key field of the current index.
  Dbfw::TField* GetIndexField(int i) const;
  void SetIndexField(int i, const TKeyValue& value);
  // Leading key fields taking part, of the key buffer being edited.
  int KeyFieldCount() const;
  void SetKeyFieldCount(int count);
  // The fields, in order, are the current index's leading key fields and
  // caseInsensitive is the index's.
  bool MapsToIndex(const std::vector<Dbfw::TField*>& fields, bool caseInsensitive) const;
  bool Locate(const std::string& keyFields, const TKeyValues& values, TLocateOptions options);
  // The resultFields of the first matching record, without moving; nullopt
  // when none matches.
  std::optional<TKeyValues> Lookup(const std::string& keyFields, const TKeyValues& values,
                                   const std::string& resultFields);
  // The framework's form, which lookup fields use: the same search (an
  // index where one fits), one result field, null when nothing matches.
  Dbfw::TVariant Lookup(const std::string& keyFields, const std::vector<Dbfw::TVariant>& keyValues,
                        const std::string& resultField) override;

  // The expression parser's view of the fields (by the field definitions).
  const Dbexpr::TExprField* FindExprField(std::string_view name) override;

  // Field access of the framework.
  bool GetFieldData(const Dbfw::TField* field, void* buffer) const override;
  void SetFieldData(Dbfw::TField* field, const void* buffer) override;
  std::unique_ptr<Dbfw::TBlobStream> CreateBlobStream(Dbfw::TField* field, Dbfw::TBlobStreamMode mode) override;
  bool CanModifyData() const override { return GetCanModify(); }
  // Old values are the record as stored, read afresh (null while
  // inserting); writing one raises "Field '%s' cannot be modified".
  Dbfw::TVariant GetStateFieldValue(Dbfw::TDataSetState state, const Dbfw::TField& field) override;
  void SetStateFieldValue(Dbfw::TDataSetState state, Dbfw::TField& field, const Dbfw::TVariant& value) override;

 protected:
  // ---- handle ----
  // Makes and opens the data file (nullptr: none; raises "Error creating
  // table handle.").
  virtual std::unique_ptr<Dbdata::TDataFile> CreateHandle() { return nullptr; }
  // Closes and frees the data file.
  virtual void DestroyHandle();
  virtual void DestroyLookupCursor() {}
  // A second data file whose current index serves a search on keyFields
  // with that case sensitivity; nullptr when there is none.
  virtual Dbdata::TDataFile* GetLookupCursor(const std::string& keyFields, bool caseInsensitive);
  // Runs after the data file is positioned at open, before the filters.
  virtual void PrepareCursor() {}
  virtual bool GetCanModify() const { return canModify_; }
  // Re-reads the current index's description (and with it the bookmark
  // size) from the data file.
  void GetIndexInfo();
  void ClearIndexInfo();

  // ---- the framework's hooks ----
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  Dbfw::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(Dbfw::TRecordBuffer& buffer) override;
  Dbfw::TGetResult GetRecord(Dbfw::TRecordBuffer buffer, Dbfw::TGetMode mode, bool doCheck) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return handle_ != nullptr; }
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(Dbfw::TRecordBuffer buffer) override;
  void InternalGotoBookmark(const std::uint8_t* bookmark) override;
  std::size_t BookmarkSize() const override { return bookmarkSize_; }
  void GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) const override;
  void SetBookmarkData(Dbfw::TRecordBuffer buffer, const std::uint8_t* data) override;
  Dbfw::TBookmarkFlag GetBookmarkFlag(const std::uint8_t* buffer) const override;
  void SetBookmarkFlag(Dbfw::TRecordBuffer buffer, Dbfw::TBookmarkFlag flag) override;
  int GetRecNo() const override;
  void SetRecNoValue(int value) override;
  int GetRecordCount() const override;
  void InternalRefresh() override;
  void InternalInitFieldDefs() override;
  void InternalInitRecord(Dbfw::TRecordBuffer buffer) override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(Dbfw::TRecordBuffer buffer, bool append) override;
  void ClearCalcFields(Dbfw::TRecordBuffer buffer) override;
  Dbfw::TRecordBuffer OldValueBuffer() const override;
  bool FindRecord(bool restart, bool goForward) override;

  // Field definitions of a data file, one per logical field.
  void FieldDefsFromFile(Dbdata::TDataFile& file);
  // Record information of a buffer.
  std::int32_t RecordNumberOf(const std::uint8_t* buffer) const;
  void SetRecordNumber(std::uint8_t* buffer, std::int32_t number) const;
  std::vector<std::uint8_t>& KeyBuffer(TKeyIndex index) { return keyBuffers_[index]; }
  // Key buffer header fields.
  static bool KeyModified(const std::vector<std::uint8_t>& buffer) { return buffer[0] != 0; }
  static std::int32_t KeyCount(const std::vector<std::uint8_t>& buffer);
  static void SetKeyHeader(std::vector<std::uint8_t>& buffer, bool modified, std::int32_t count);
  // Zero-fills a key buffer and lets the data file initialise its record.
  void InitKeyBuffer(TKeyIndex index);
  // The current key buffer (the one edited in dsSetKey).
  TKeyIndex GetKeyBuffer() const { return currentKey_; }
  // Makes key buffer index current (cleared with clear, saved for Cancel)
  // and enters dsSetKey.
  void SetKeyBuffer(TKeyIndex index, bool clear);
  // Ends dsSetKey: commit keeps the entry, otherwise the saved copy returns.
  void PostKeyBuffer(bool commit);
  // Writes values into the first key fields of key buffer index (count and
  // modified flag set); "No index currently active" without key fields.
  void SetKeyFields(TKeyIndex index, const TKeyValues& values);
  // Finds the lookup key buffer's key: exactly (nearest false: true when
  // found) or the first key not below it.
  bool FindKeyBuffer(bool nearest);
  // Hands the range buffers to the data file; false when they equal the
  // range in force.
  bool SetCursorRange();
  // Clears the range in force; false when there was none.
  bool ResetCursorRange();
  // The range of a detail: both ends the master fields' values.
  void SetLinkRanges(const std::vector<Dbfw::TField*>& masterFields);
  bool RangeInForce() const;
  // Positions the data file on the first record matching values (see
  // above); syncMain moves this data set's data file there when the match
  // was found through another one.  found: the record's buffer.
  bool LocateRecord(const std::string& keyFields, const TKeyValues& values, TLocateOptions options, bool syncMain,
                    std::vector<std::uint8_t>& found);

 private:
  // Filters in the data file.
  Dbindx::TFilter* CreateExprFilter(const std::string& text, Dbfw::TFilterOptions options);
  Dbindx::TFilter* CreateFuncFilter();
  void DropFilter(Dbindx::TFilter*& handle);
  // Makes the expression filter for text and options and drops the one it
  // replaces (the lookup cursor goes too); not activated.
  void ReplaceExprFilter(const std::string& text, Dbfw::TFilterOptions options);
  // Activates one filter; a refused one is made again and activated.
  void ActivateFilter(Dbindx::TFilter*& handle, bool expression);
  void ActivateFilters();
  void DeactivateFilters();
  static std::uint16_t FilterRecordCallback(void* dataSet, const std::uint8_t* record, std::int32_t number);

  friend class TVellumBlobStream;
  // Raises a non-zero result of the data file as the engine raises its own
  // failures: with the data file's name (and the field's, when given) in
  // the message.
  void CheckResult(Dbbase::TErrorCode result, std::string_view field = {}) const;
  // Drops the BLOB buffers an edit opened for writing.
  void FreeEditBlobs();
  // Runs op(recordID) on the record the active buffer shows: the data file
  // is put on it first (by its bookmark, unless it stands there already),
  // and op hands recordID to the engine, which refuses any other record
  // with 8710.  After an 8710 the record is gone for this data set: the
  // rows are read again (in browse state) so that it disappears, and the
  // error goes on to the caller.
  template <typename TOp>
  void OnActiveRecord(TOp&& op);
  // Puts the data file on the record found (a record read through another
  // data file) by its bookmark: false when the data file has no such
  // record, after bringing its caches up to date once.
  bool LandOn(const std::vector<std::uint8_t>& found, std::int32_t slot);
  // Searches Locate makes again when the record found went before it was read.
  static constexpr int MaxLocateAttempts = 3;

  std::unique_ptr<Dbdata::TDataFile> handle_;
  // Physical number of the record this data set holds locked for its edit
  // (0: none).
  std::int32_t lockedRecord_ = 0;
  std::uint32_t recordSize_ = 0;
  std::uint16_t bookmarkSize_ = 0;
  std::size_t calcFieldsOffset_ = 0;
  std::size_t recInfoOffset_ = 0;
  std::size_t bookmarkOffset_ = 0;
  std::size_t recBufSize_ = 0;
  bool canModify_ = false;
  bool indexCaseInsensitive_ = false;
  int indexFieldCount_ = 0;
  std::array<std::uint16_t, 16> indexFields_{};
  std::vector<std::uint8_t> oldRecord_;
  bool oldValid_ = false;
  std::array<std::vector<std::uint8_t>, KeyBufferCount> keyBuffers_;
  TKeyIndex currentKey_ = kiLookup;
  // A state of its own for writing into a key buffer or a scratch record.
  class TTempState;
  Dbindx::TFilter* exprFilter_ = nullptr;
  Dbindx::TFilter* funcFilter_ = nullptr;
  // The parser's fields, parallel to the field definitions.
  std::vector<Dbexpr::TExprField> exprFields_;
};

// A stream over one BLOB field of a TVellumDataSet's active buffer (see
// above).  Reading at or past the end reads 0 bytes without an error.
class TVellumBlobStream : public Dbfw::TBlobStream {
 public:
  TVellumBlobStream(TVellumDataSet& dataSet, Dbfw::TField& field, Dbfw::TBlobStreamMode mode);
  ~TVellumBlobStream() override;
  TVellumBlobStream(const TVellumBlobStream&) = delete;
  TVellumBlobStream& operator=(const TVellumBlobStream&) = delete;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int32_t Seek(std::int32_t offset, Dbfw::TSeekOrigin origin) override;
  void Truncate() override;
  std::int32_t Size() override;

 private:
  TVellumDataSet& dataSet_;
  Dbfw::TField& field_;
  std::uint8_t* buffer_ = nullptr;
  std::uint16_t fieldNo_ = 0;
  bool opened_ = false;
  bool modified_ = false;
  std::int32_t position_ = 0;
};

// Database-use flags of a data set.
enum TDBFlag : std::uint8_t { dbfOpened, dbfPrepared, dbfExecSQL, dbfTable, dbfFieldList, dbfIndexList };

class TVellumDBDataSet : public TVellumDataSet, public TDatabaseClient, public TSessionBound {
 public:
  explicit TVellumDBDataSet(Dbfw::TComponent* owner = nullptr);
  ~TVellumDBDataSet() override;

  const std::string& DatabaseName() const { return databaseName_; }
  // "Cannot perform this operation on an open database." while a database
  // is held.
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);  // closed only
  // The database held (nullptr when none) and the session by name.
  TVellumDatabase* Database() const { return database_; }
  TVellumSession& DBSession() const;
  // Holds the database while any flag is set.
  void SetDBFlag(TDBFlag flag, bool value);
  bool DBFlag(TDBFlag flag) const { return (dbFlags_ & (1u << flag)) != 0; }
  void Disconnect() { Close(); }

  // TDatabaseClient.
  void CloseDataSet() override;
  Dbdata::TDataFile* DataFile() override { return Handle(); }
  void PostPendingEdit() override;
  void CancelPendingEdit() override;
  void RefreshBuffers() override;
  // TSessionBound.
  void BindToSession(const std::string& sessionName) override { sessionName_ = sessionName; }

 protected:
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;

 private:
  std::string databaseName_;
  std::string sessionName_;
  TVellumDatabase* database_ = nullptr;
  std::uint16_t dbFlags_ = 0;
  // The database is closing this data set: it forgets the data set itself.
  bool closedByDatabase_ = false;
};

}  // namespace Dbcomps
