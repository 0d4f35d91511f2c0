// TDataSet, TDataSource, TDataLink: how controls talk to a table.
//
// A data set is a cursor over records plus a window of buffered rows.  A
// control never reads the table itself: it attaches a TDataLink to a
// TDataSource whose DataSet is the data set, asks for as many rows as it
// shows (TDataLink::SetBufferCount), and reads the rows the data set keeps
// in its record buffers.  When those rows change the link is told which
// ones (DataSetChanged, DataSetScrolled, RecordChanged, below), so a grid
// repaints only what moved.
//
//   control --(TDataLink)--> TDataSource --> TDataSet --> engine cursor
//
// The record buffers.  The data set keeps BufferCount buffers in a ring
// (the largest buffer count any link asked for, at least 1) plus one spare.
// Rows 0..RecordCount-1 of the ring hold consecutive records of the table in
// its current order and filter; one of them is the active record, the
// current record of the data set.  Moving inside the window only changes
// which row is active; moving past its edge reads one record into the spare
// buffer and rotates the ring, so a move by n rows costs n record reads
// whatever the size of the table.  The engine cursor stands on one of the
// buffered rows or nowhere known (CursorPosChanged); before a move starts
// from a row the data set puts the cursor back on it (InternalSetToRecord).
//
// States: dsInactive (closed), dsBrowse (open, browsing), and the states of
// editing (dsEdit, dsInsert), key entry (dsSetKey), field computation
// (dsCalcFields), filtering (dsFilter: OnFilterRecord looks at a record the
// engine hands over) and old and new values.  ActiveBuffer() is the buffer
// field reads and writes use in each state.  Navigation finishes an edit
// first (CheckBrowseMode).  Edit, Insert, Post and Cancel are carried out by
// the editing cycle through the Internal* hooks; the base class only keeps
// the states.
//
// Navigation: First and Last read the first or last records of the table;
// Next, Prior and MoveBy move the active record and read new rows as
// needed.  Eof becomes true when a move forwards finds no further record
// (the active record stays where it was); Bof likewise backwards; both are
// true on an empty data set.  RecNo and RecordCount are the data set's
// answers (-1 when it has none).  Refresh re-reads the rows around the
// active record from the table, following changes made by other programs.
//
// Bookmarks are opaque byte strings that name a record of the data set in
// its current order; GetBookmark gives the active record's ("" when there
// is none), GotoBookmark makes that record active (or the nearest one where
// the data set cannot keep a deleted record's place), CompareBookmarks
// orders two of them, BookmarkValid tells whether one still names a record.
//
// Filters: Filter (a text in the data set's filter language),
// FilterOptions, and OnFilterRecord (a function that accepts or rejects each
// record) restrict the records while Filtered is true.  The data set
// decides how they are applied; setting them while open moves to the first
// record that passes.
//
// Events: BeforeOpen/AfterOpen, BeforeClose/AfterClose, BeforeScroll/
// AfterScroll around every move of the active record, BeforeRefresh/
// AfterRefresh.
//
// A data set implementation (the table component of the data-access layer)
// overrides the protected hooks marked "implemented by the data set".
// Destruction: a class that overrides hooks must Close() in its own
// destructor, before its part of the object is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/component.h"
#include "framework/fielddefs.h"
#include "framework/variant.h"

namespace Dbfw {

class TDataLink;
class TDataSource;
class TField;  // the field objects (framework/fields.h)
class TBlobStream;
enum TBlobStreamMode : std::uint8_t;

enum TDataSetState : std::uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsOpening,
};

enum TGetMode : std::uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : std::uint8_t { grOK, grBOF, grEOF, grError };
// Where a buffered row stands: on a record, before the first, after the
// last, or on a record being inserted.
enum TBookmarkFlag : std::uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };

enum TDataEvent : std::uint8_t {
  deFieldChange,      // info: the TField* that changed
  deRecordChange,     // info: the TField* or 0 for the whole active record
  deDataSetChange,    // every row may have changed
  deDataSetScroll,    // info: rows the ring rotated (see TDataLink)
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
};

using TResyncMode = std::uint8_t;
inline constexpr TResyncMode rmExact = 1;   // the active record must still exist
inline constexpr TResyncMode rmCenter = 2;  // put the active record in the middle

using TFilterOptions = std::uint8_t;
inline constexpr TFilterOptions foCaseInsensitive = 1;
inline constexpr TFilterOptions foNoPartialCompare = 2;

using TBookmark = std::vector<std::uint8_t>;
using TRecordBuffer = std::uint8_t*;

class TDataSet : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TDataSet& dataSet)>;
  using TFilterRecordEvent = std::function<void(TDataSet& dataSet, bool& accept)>;

  explicit TDataSet(TComponent* owner = nullptr);
  ~TDataSet() override;

  // ---- opening and closing ----
  bool Active() const { return state_ != dsInactive; }
  // While a form loads only the wish is stored; Loaded opens.
  void SetActive(bool on);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }
  // A field of the record being edited or inserted was written.
  bool Modified() const { return modified_; }
  void CheckActive() const;    // SDataSetClosed
  void CheckInactive() const;  // SDataSetOpen

  // ---- navigation ----
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Moves the active record; the number of records actually moved.
  int MoveBy(int distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return Active() && recordCount_ == 0; }
  int RecNo() const { return GetRecNo(); }
  void SetRecNo(int value) { SetRecNoValue(value); }
  int RecordCount() const { return GetRecordCount(); }
  // Record numbers run from 1 without gaps.
  virtual bool IsSequenced() const { return false; }
  void Refresh();
  // Re-reads the rows around the active record (rmExact: raise "Record not
  // found" when it is gone; rmCenter: centre it in the window).
  void Resync(TResyncMode mode);
  // Finishes an edit or key entry in progress (posting it when modified).
  void CheckBrowseMode();
  // Puts the engine cursor on the active record / forgets where it is.
  void UpdateCursorPos();
  void CursorPosChanged() { currentRecord_ = -1; }
  // ---- the editing cycle ----
  // Edit: the active record becomes editable (an empty data set inserts);
  // Insert: a new record before the active one; Append: a new record after
  // the last.  Post writes the record (a refusal leaves the state and the
  // values as they were), Cancel drops the changes, Delete removes the
  // active record (cancels an insert).  Outside edit or insert Post and
  // Cancel do nothing but end a key entry.  A data set that cannot be
  // modified raises "Cannot modify a read-only dataset".
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  virtual bool CanModifyData() const { return true; }
  void CheckCanModify() const;

  // ---- fields ----
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const { return fields_.at(static_cast<std::size_t>(index)); }
  TField* FindField(std::string_view name) const;
  TField* FieldByName(std::string_view name) const;  // "Field '%s' not found"
  // The fields were made by the data set from its definitions.
  bool DefaultFields() const { return !ownedFields_.empty(); }
  // Field values of the active buffer (see framework/fields.h): true and
  // DataSize bytes in buffer (may be null) when the field has a value.
  virtual bool GetFieldData(const TField* field, void* buffer) const;
  // Writes a value (nullptr: null).  The default raises SNotEditing outside
  // the editing states.
  virtual void SetFieldData(TField* field, const void* buffer);
  // BCD values: the stored form is an 8-byte scaled integer, its last digit
  // the scale (valueconv.h).  BCDToCurr gives its currency value (raising
  // EConvertError outside the currency range); CurrToBCD stores a currency
  // value with the field's decimals, false when it does not fit.
  virtual bool BCDToCurr(const std::uint8_t* bcd, std::int64_t& value) const;
  virtual bool CurrToBCD(std::int64_t value, std::uint8_t* bcd, int precision, int decimals) const;
  // A stream over a BLOB field's value in the active buffer.
  virtual std::unique_ptr<TBlobStream> CreateBlobStream(TField* field, TBlobStreamMode mode);

  // A whole record at once: a new record (before the active one / after the
  // last) whose first fields take the values in order (a null value leaves
  // a read-only field, such as an auto-increment number, alone), written
  // through InternalAddRecord.  A refusal leaves the insert in progress with
  // the values, as Post does.
  void InsertRecord(const std::vector<TVariant>& values) { AddRecord(values, false); }
  void AppendRecord(const std::vector<TVariant>& values) { AddRecord(values, true); }
  // Writes values to the first fields in order (editing states).
  void SetFields(const std::vector<TVariant>& values);

  // A field's value as another state sees it (dsOldValue: as stored,
  // dsNewValue: as entered); SetStateFieldValue writes through that state.
  virtual TVariant GetStateFieldValue(TDataSetState state, const TField& field);
  virtual void SetStateFieldValue(TDataSetState state, TField& field, const TVariant& value);

  // Calculated and lookup fields: their area in each record buffer (bytes;
  // 0 without such fields), laid out when the data set opens.  OnCalcFields
  // runs (in dsCalcFields) whenever a record is read into a buffer and when
  // a data field of the record being edited changes; it writes the
  // calculated fields, after the lookup fields have been filled in.
  int CalcFieldsSize() const { return calcFieldsSize_; }
  TNotifyEvent OnCalcFields;
  // The value of resultField of the first record whose keyFields (names
  // joined by ";") equal keyValues, null when none does.  The active record
  // and the buffers stay as they were.  This walks the records; a data set
  // that can search an index does better.
  virtual TVariant Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                          const std::string& resultField);

  TNotifyEvent BeforeEdit, AfterEdit, BeforeInsert, AfterInsert, BeforePost, AfterPost;
  TNotifyEvent BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, OnNewRecord;
  // The data source this data set takes its values from (a detail's
  // master), nullptr for none; links are followed through it to refuse a
  // circle of data sets.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // True when this data set is source, directly or through a chain of
  // masters, of the data set behind source.
  bool IsLinkedTo(const TDataSource* source) const;

  // ---- bookmarks ----
  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  // ---- filters ----
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& text) { SetFilterText(text); }
  virtual void SetFilterText(const std::string& text);
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool on);
  TFilterOptions FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(TFilterOptions options);
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent event);
  // Records that pass the filters (applied for the search even while not
  // Filtered); true and the record made active when one is found.
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return found_; }

  // ---- definitions ----
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  const TFieldDefs& FieldDefs() const { return fieldDefs_; }

  // ---- buffers, for controls and field access ----
  // The buffer field reads and writes use in the current state (nullptr for
  // none: closed, or browsing an empty data set).
  virtual TRecordBuffer ActiveBuffer() const;
  // Row index of the active record in the ring, rows held, ring size.
  int ActiveRecord() const { return activeRecord_; }
  int BufferedRecordCount() const { return recordCount_; }
  int BufferCount() const { return bufferCount_; }
  TRecordBuffer Buffer(int row) const { return buffers_.at(static_cast<std::size_t>(row)); }
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ > 0; }

  TNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TNotifyEvent BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh;

 protected:
  // ======== implemented by the data set ========
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  // Reads the current, next or prior record into buffer.  doCheck: a
  // failure raises; otherwise it answers grError.
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  // Opens the underlying cursor (calls InternalOpen) / closes it (calls
  // InternalClose); a data set overrides to make and free its handle.
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  // Cursor before the first / after the last record.
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  // Cursor on the record a buffer holds.
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void InternalGotoBookmark(const std::uint8_t* bookmark) = 0;
  virtual std::size_t BookmarkSize() const = 0;
  virtual void GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) const = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const std::uint8_t* data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const std::uint8_t* buffer) const = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  virtual int GetRecNo() const { return -1; }
  virtual void SetRecNoValue(int) {}
  virtual int GetRecordCount() const { return -1; }
  // Brings the cursor's view of the table up to date (other programs).
  virtual void InternalRefresh() {}
  virtual void InternalInitFieldDefs() {}
  // Hands the exception being handled to the application's report.
  virtual void InternalHandleException();
  virtual bool FindRecord(bool restart, bool goForward);
  // The editing cycle: a new buffer, the edit of the current record, and
  // the end of an edit.  Defaults do nothing.
  virtual void InternalInitRecord(TRecordBuffer) {}
  virtual void InternalEdit() {}
  virtual void InternalPost() {}
  virtual void InternalCancel() {}
  virtual void InternalDelete() {}
  // Writes a whole new record (InsertRecord / AppendRecord); the default
  // posts it as an insert.
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append);
  // A new record's buffer is ready (Insert, Append): fires OnNewRecord.  A
  // data set fills default values first.
  virtual void DoOnNewRecord();
  virtual void ClearCalcFields(TRecordBuffer) {}
  // Fills the calculated and lookup fields of a buffer (see OnCalcFields).
  void CalculateFields(TRecordBuffer buffer);
  // The buffer old values are read from (dsOldValue); nullptr: none.
  virtual TRecordBuffer OldValueBuffer() const { return nullptr; }
  void SetModified(bool on) { modified_ = on; }
  // Field objects: default ones made from the field definitions when there
  // are no persistent ones, then every field bound to its definition
  // (FieldNo; mismatches raise); at close unbound and defaults destroyed.
  void CreateFields();
  void BindFields(bool binding);
  void DestroyFields();
  // Tells the links a field of the active record changed.
  void FieldChanged(TField* field);

  // Sent to the data sources, which pass them on to their links.
  virtual void DataEvent(TDataEvent event, std::intptr_t info);

  // ======== helpers for the data set ========
  void SetState(TDataSetState state);
  // A state for a short task (filtering a record) without telling the
  // links; the old state back with RestoreState.
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);
  // The record the engine hands to OnFilterRecord while in dsFilter.
  void SetFilterBuffer(TRecordBuffer buffer) { filterBuffer_ = buffer; }
  TRecordBuffer FilterBuffer() const { return filterBuffer_; }
  // Stores the filter settings without acting on them.
  void StoreFilterText(const std::string& text) { filterText_ = text; }
  void StoreFiltered(bool on) { filtered_ = on; }
  void StoreFilterOptions(TFilterOptions options) { filterOptions_ = options; }
  void StoreOnFilterRecord(TFilterRecordEvent event) { onFilterRecord_ = std::move(event); }
  void DoBeforeScroll();
  void DoAfterScroll();
  void SetFound(bool on) { found_ = on; }
  void Loaded() override;

 private:
  friend class TDataSource;
  friend class TDataLink;
  friend class TField;

  void AddField(TField* field);
  void AddRecord(const std::vector<TVariant>& values, bool append);
  // The end of a post: fields unmodified, browse, buffers re-read.
  void FinishPost();
  void CalculateLookup(TField& field);
  void RemoveField(TField* field);
  // A new record in the ring at row `row` (the rows from there move down).
  void InsertNewRow(int row);
  void DoOpen();
  void DoClose();
  void AllocateBuffers(int count);
  void FreeBuffers();
  void ClearBuffers();
  void SetBufferCount(int count);
  void UpdateBufferCount();
  // Reads one record after the last row / before the first row into the
  // ring; false at the end of the table.
  bool GetNextRecord();
  bool GetPriorRecord();
  void SetCursorTo(int row);
  // Rows around the record the cursor stands on, already read into row 0;
  // the active record is put at row wantActive where records allow.
  void FillAround(int wantActive);
  void ReadFromFirst();
  // First and Last: the scroll events around reading the rows from one end.
  void ScrollToEnd(void (TDataSet::*read)());
  void ReadFromLast();
  // Tells the links that the rows changed (a scroll by the rotation since
  // the last notice, or a change of everything); held while disabled.
  void NotifyRows(bool scroll);
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);

  TDataSetState state_ = dsInactive;
  bool wantActive_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool found_ = false;
  bool modified_ = false;
  std::vector<TRecordBuffer> buffers_;  // bufferCount_ rows, then the spare
  int bufferCount_ = 0;
  int recordCount_ = 0;
  int activeRecord_ = 0;
  int currentRecord_ = -1;
  // Rows the ring rotated since the last scroll event (row k moved to
  // row k - shift_).
  int shift_ = 0;
  int disableCount_ = 0;
  bool changedWhileDisabled_ = false;
  TRecordBuffer filterBuffer_ = nullptr;
  TRecordBuffer calcBuffer_ = nullptr;
  int calcFieldsSize_ = 0;
  std::string filterText_;
  bool filtered_ = false;
  TFilterOptions filterOptions_ = 0;
  TFilterRecordEvent onFilterRecord_;
  TFieldDefs fieldDefs_;
  std::vector<TDataSource*> dataSources_;
  std::vector<TField*> fields_;
  std::vector<std::unique_ptr<TField>> ownedFields_;
};

// Joins data-aware controls to a data set.  Enabled false detaches every
// link's view (they see an inactive data set) without closing anything.
class TDataSource : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TDataSource& source)>;
  using TDataChangeEvent = std::function<void(TDataSource& source, TField* field)>;

  explicit TDataSource(TComponent* owner = nullptr);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);
  // The data set's state as the links see it (inactive while disabled).
  TDataSetState State() const;

  TNotifyEvent OnStateChange;
  TDataChangeEvent OnDataChange;
  TNotifyEvent OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, std::intptr_t info);
  void NotifyLinks(TDataEvent event, std::intptr_t info);
  void AddLink(TDataLink* link);
  void RemoveLink(TDataLink* link);

  TDataSet* dataSet_ = nullptr;
  bool enabled_ = true;
  TDataSetState lastState_ = dsInactive;
  std::vector<TDataLink*> links_;
};

// A control's view of a data set: a window of BufferCount rows inside the
// data set's ring.  Rows are numbered 0..RecordCount()-1 from the top of
// the window; ActiveRecord() is the row of the current record.
//
// What the link is told (override in the control):
//  - ActiveChanged: the data set opened or closed (Active()).
//  - DataSetChanged: every row may differ, and RecordCount with them.
//  - DataSetScrolled(distance): the window moved by distance records: row r
//    now holds what row r + distance held before (where that row existed);
//    every other row is new.  distance 0: only ActiveRecord changed.
//  - RecordChanged(field): the active row's record changed (one field, or
//    nullptr for all of it).
//  - EditingChanged, LayoutChanged, UpdateData (write a pending value),
//    CheckBrowseMode (before the data set moves), FocusControl.
// The defaults of DataSetScrolled and LayoutChanged call DataSetChanged.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return dataSource_ ? dataSource_->DataSet() : nullptr; }
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  int BufferCount() const { return bufferCount_; }
  void SetBufferCount(int count);
  int RecordCount() const;
  int ActiveRecord() const;
  // Makes row the data set's active buffer for reading its fields (a grid
  // painting each row); no event, nothing moves.  Put it back afterwards.
  void SetActiveRecord(int row);
  // Moves the data set's active record (MoveBy); the records moved.
  int MoveBy(int distance);

 protected:
  virtual void ActiveChanged() {}
  virtual void DataSetChanged() {}
  virtual void DataSetScrolled(int distance);
  virtual void RecordChanged(TField* field) { (void)field; }
  virtual void EditingChanged() {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void UpdateData() {}
  virtual void CheckBrowseMode() {}
  virtual void FocusControl(TField* field) { (void)field; }

 private:
  friend class TDataSource;
  friend class TDataSet;
  void DataEvent(TDataEvent event, std::intptr_t info);
  void UpdateState();
  // Keeps the window inside the ring and around the active record after
  // the ring rotated by shift rows; the window's own move in records.
  int UpdateWindow(int shift);

  TDataSource* dataSource_ = nullptr;
  int bufferCount_ = 1;
  int firstRecord_ = 0;
  bool active_ = false;
  bool editing_ = false;
};

}  // namespace Dbfw
