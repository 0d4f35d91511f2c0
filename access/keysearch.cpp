// TVellumDataSet: key buffers, key searches, ranges, Locate and Lookup (the
// contract is in access/vellumdataset.h).
#include <algorithm>
#include <array>
#include <cstring>

#include "access/errors.h"
#include "access/vellumdataset.h"
#include "engine/base/endian.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "framework/dbconsts.h"

namespace Dbcomps {

using Dbfw::TRecordBuffer;

using Dbfw::SplitFieldNames;

namespace {

bool IsStringField(const Dbfw::TField& field) {
  return field.DataType() == Dbfw::ftString || field.DataType() == Dbfw::ftFixedChar ||
         field.DataType() == Dbfw::ftWideString;
}

}  // namespace

// A state entered for a short task (writing into a key buffer or a scratch
// record) without telling the links; the state, the modified flag, the
// current key buffer and the filtered record come back however the task
// ends.
class TVellumDataSet::TTempState {
 public:
  TTempState(TVellumDataSet& dataSet, Dbfw::TDataSetState state, TRecordBuffer record = nullptr)
      : dataSet_(dataSet), modified_(dataSet.Modified()), filterBuffer_(dataSet.FilterBuffer()),
        key_(dataSet.currentKey_), state_(dataSet.SetTempState(state)) {
    if (record) dataSet.SetFilterBuffer(record);
  }
  ~TTempState() {
    dataSet_.RestoreState(state_);
    dataSet_.SetModified(modified_);
    dataSet_.SetFilterBuffer(filterBuffer_);
    dataSet_.currentKey_ = key_;
  }
  TTempState(const TTempState&) = delete;
  TTempState& operator=(const TTempState&) = delete;

 private:
  TVellumDataSet& dataSet_;
  bool modified_;
  TRecordBuffer filterBuffer_;
  TKeyIndex key_;
  Dbfw::TDataSetState state_;
};

// ---- values ---------------------------------------------------------------------------------

Dbfw::TVariant ToVariant(const TKeyValue& value) {
  switch (value.Kind) {
    case TKeyValue::evText:
      return value.Text;
    case TKeyValue::evInteger:
      return value.Integer;
    case TKeyValue::evFloat:
      return value.Float;
    case TKeyValue::evBoolean:
      return value.Boolean;
    case TKeyValue::evNull:
      break;
  }
  return {};
}

TKeyValue ToKeyValue(const Dbfw::TVariant& value) {
  if (const std::string* s = std::get_if<std::string>(&value)) return TKeyValue::FromText(*s);
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return TKeyValue::FromInteger(*i);
  if (const double* d = std::get_if<double>(&value)) return TKeyValue::FromFloat(*d);
  if (const bool* b = std::get_if<bool>(&value)) return TKeyValue::FromBoolean(*b);
  return TKeyValue::Null();
}

void AssignFieldValue(Dbfw::TField& field, const TKeyValue& value) { field.SetAsVariant(ToVariant(value)); }

TKeyValue FieldValue(const Dbfw::TField& field) {
  // Dates and times go to searches as text in the user's format, as a
  // filter's literals do.
  switch (field.DataType()) {
    case Dbfw::ftDate:
    case Dbfw::ftTime:
    case Dbfw::ftDateTime:
      return field.IsNull() ? TKeyValue::Null() : TKeyValue::FromText(field.AsString());
    default:
      return ToKeyValue(field.AsVariant());
  }
}

void CopyFieldValue(Dbfw::TField& dest, const Dbfw::TField& source) {
  if (source.IsNull()) return dest.Clear();
  // Same type and size: the stored bytes as they are.
  if (dest.DataType() == source.DataType() && dest.DataSize() > 0 && dest.DataSize() == source.DataSize()) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.DataSize()), 0);
    source.GetData(bytes.data());
    return dest.SetData(bytes.data());
  }
  AssignFieldValue(dest, FieldValue(source));
}

// ---- key buffers -----------------------------------------------------------------------------

std::int32_t TVellumDataSet::KeyCount(const std::vector<std::uint8_t>& buffer) {
  return Dbbase::GetI32(buffer.data() + KeyBufferCountOffset);
}

void TVellumDataSet::SetKeyHeader(std::vector<std::uint8_t>& buffer, bool modified, std::int32_t count) {
  buffer[0] = modified ? 1 : 0;
  Dbbase::PutI32(buffer.data() + KeyBufferCountOffset, count);
}

void TVellumDataSet::InitKeyBuffer(TKeyIndex index) {
  std::vector<std::uint8_t>& buffer = keyBuffers_[index];
  std::fill(buffer.begin(), buffer.end(), 0);
  handle_->InitRecord(buffer.data() + KeyBufferHeaderSize);
}

TRecordBuffer TVellumDataSet::ActiveBuffer() const {
  if (State() == Dbfw::dsSetKey) {
    const std::vector<std::uint8_t>& buffer = keyBuffers_[currentKey_];
    return buffer.empty() ? nullptr : const_cast<std::uint8_t*>(buffer.data()) + KeyBufferHeaderSize;
  }
  return Dbfw::TDataSet::ActiveBuffer();
}

void TVellumDataSet::SetKeyBuffer(TKeyIndex index, bool clear) {
  CheckBrowseMode();
  currentKey_ = index;
  keyBuffers_[kiSave] = keyBuffers_[index];
  if (clear) InitKeyBuffer(index);
  SetState(Dbfw::dsSetKey);
  SetModified(KeyModified(keyBuffers_[index]));
  DataEvent(Dbfw::deDataSetChange, 0);
}

void TVellumDataSet::PostKeyBuffer(bool commit) {
  DataEvent(Dbfw::deCheckBrowseMode, 0);
  std::vector<std::uint8_t>& buffer = keyBuffers_[currentKey_];
  if (commit)
    buffer[0] = Modified() ? 1 : 0;
  else
    buffer = keyBuffers_[kiSave];
  SetState(Dbfw::dsBrowse);
  DataEvent(Dbfw::deDataSetChange, 0);
}

void TVellumDataSet::Post() {
  if (State() == Dbfw::dsSetKey) return PostKeyBuffer(true);
  Dbfw::TDataSet::Post();
}

void TVellumDataSet::Cancel() {
  if (State() == Dbfw::dsSetKey) return PostKeyBuffer(false);
  Dbfw::TDataSet::Cancel();
}

Dbfw::TField* TVellumDataSet::GetIndexField(int i) const {
  if (i < 0 || i >= IndexFieldCount()) Dbfw::DatabaseError(Dbfw::SFieldIndexError);
  const int number = IndexFieldNo(i);
  for (int f = 0; f < FieldCount(); ++f)
    if (Fields(f)->FieldNo() == number) return Fields(f);
  std::string name;
  const Dbfw::TFieldDefs& defs = FieldDefs();
  for (int d = 0; d < defs.Count(); ++d)
    if (defs.Items(d).FieldNo == number) name = defs.Items(d).Name;
  Dbfw::DatabaseErrorFmt(Dbfw::SIndexFieldMissing, name);
}

void TVellumDataSet::SetIndexField(int i, const TKeyValue& value) { AssignFieldValue(*GetIndexField(i), value); }

int TVellumDataSet::KeyFieldCount() const {
  if (State() != Dbfw::dsSetKey) Dbfw::DatabaseError(Dbfw::SNotEditing);
  return KeyCount(keyBuffers_[currentKey_]);
}

void TVellumDataSet::SetKeyFieldCount(int count) {
  if (State() != Dbfw::dsSetKey) Dbfw::DatabaseError(Dbfw::SNotEditing);
  std::vector<std::uint8_t>& buffer = keyBuffers_[currentKey_];
  SetKeyHeader(buffer, KeyModified(buffer), count);
}

void TVellumDataSet::SetKeyFields(TKeyIndex index, const TKeyValues& values) {
  if (IndexFieldCount() == 0) Dbfw::DatabaseError(Dbfw::SNoFieldIndexes);
  TTempState temp(*this, Dbfw::dsSetKey);
  currentKey_ = index;
  InitKeyBuffer(index);
  SetModified(false);
  for (std::size_t i = 0; i < values.size(); ++i) SetIndexField(static_cast<int>(i), values[i]);
  SetKeyHeader(keyBuffers_[index], Modified(), static_cast<std::int32_t>(values.size()));
}

// ---- searching ---------------------------------------------------------------------------------

bool TVellumDataSet::FindKeyBuffer(bool nearest) {
  if (IndexFieldCount() == 0) return false;
  std::vector<std::uint8_t>& buffer = keyBuffers_[kiLookup];
  std::array<std::uint8_t, Dbindx::MaxKeySize> key{};
  const std::uint8_t* record = buffer.data() + KeyBufferHeaderSize;
  handle_->GetKeyValues(record, key.data(), record);
  const std::int32_t count = std::clamp<std::int32_t>(KeyCount(buffer), 0, IndexFieldCount());
  return handle_->Find(true, key.data(), static_cast<std::uint16_t>(count), nearest, 0, nullptr);
}

// ---- ranges ------------------------------------------------------------------------------------

bool TVellumDataSet::RangeInForce() const {
  return !keyBuffers_[kiCurRangeStart].empty() &&
         (KeyModified(keyBuffers_[kiCurRangeStart]) || KeyModified(keyBuffers_[kiCurRangeEnd]));
}

bool TVellumDataSet::SetCursorRange() {
  std::vector<std::uint8_t>& start = keyBuffers_[kiRangeStart];
  std::vector<std::uint8_t>& end = keyBuffers_[kiRangeEnd];
  if (start == keyBuffers_[kiCurRangeStart] && end == keyBuffers_[kiCurRangeEnd]) return false;
  // One scratch area: the start key, then the end key.
  std::vector<std::uint8_t> keys(2 * Dbindx::MaxKeySize, 0);
  const std::uint8_t* startKey = nullptr;
  const std::uint8_t* endKey = nullptr;
  if (IndexFieldCount() > 0) {
    if (KeyModified(start)) {
      const std::uint8_t* record = start.data() + KeyBufferHeaderSize;
      handle_->GetKeyValues(record, keys.data(), record);
      startKey = keys.data();
    }
    if (KeyModified(end)) {
      const std::uint8_t* record = end.data() + KeyBufferHeaderSize;
      handle_->GetKeyValues(record, keys.data() + Dbindx::MaxKeySize, record);
      endKey = keys.data() + Dbindx::MaxKeySize;
    }
  }
  auto count = [this](const std::vector<std::uint8_t>& b) {
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(KeyCount(b), 0, IndexFieldCount()));
  };
  handle_->SetRange(true, startKey, count(start), endKey, count(end));
  keyBuffers_[kiCurRangeStart] = start;
  keyBuffers_[kiCurRangeEnd] = end;
  DestroyLookupCursor();
  return true;
}

bool TVellumDataSet::ResetCursorRange() {
  if (!RangeInForce()) return false;
  handle_->ResetRange();
  InitKeyBuffer(kiCurRangeStart);
  InitKeyBuffer(kiCurRangeEnd);
  DestroyLookupCursor();
  return true;
}

void TVellumDataSet::SetLinkRanges(const std::vector<Dbfw::TField*>& masterFields) {
  {
    TTempState temp(*this, Dbfw::dsSetKey);
    currentKey_ = kiRangeStart;
    InitKeyBuffer(kiRangeStart);
    for (std::size_t i = 0; i < masterFields.size(); ++i)
      CopyFieldValue(*GetIndexField(static_cast<int>(i)), *masterFields[i]);
    SetKeyHeader(keyBuffers_[kiRangeStart], true, static_cast<std::int32_t>(masterFields.size()));
  }
  keyBuffers_[kiRangeEnd] = keyBuffers_[kiRangeStart];
}

// ---- locating ----------------------------------------------------------------------------------

Dbdata::TDataFile* TVellumDataSet::GetLookupCursor(const std::string&, bool) { return nullptr; }

bool TVellumDataSet::MapsToIndex(const std::vector<Dbfw::TField*>& fields, bool caseInsensitive) const {
  if (fields.empty() || static_cast<int>(fields.size()) > IndexFieldCount()) return false;
  if (caseInsensitive != IndexCaseInsensitive()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->FieldNo() != IndexFieldNo(static_cast<int>(i))) return false;
  return true;
}

bool TVellumDataSet::LocateRecord(const std::string& keyFields, const TKeyValues& values, TLocateOptions options,
                                  bool syncMain, std::vector<std::uint8_t>& found) {
  CursorPosChanged();
  std::vector<Dbfw::TField*> fields;
  std::string names;
  for (const std::string& name : SplitFieldNames(keyFields)) {
    fields.push_back(FieldByName(name));
    if (!names.empty()) names += ';';
    names += fields.back()->FieldName();
  }
  if (fields.empty() || fields.size() != values.size()) Dbfw::DatabaseError(Dbfw::SFieldIndexError);
  // No stored string is longer than its field: such a value matches
  // nothing (written into a record it would be cut and match its prefix).
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (IsStringField(*fields[i]) && values[i].Kind == TKeyValue::evText &&
        values[i].Text.size() > static_cast<std::size_t>(fields[i]->Size()))
      return false;
  const bool caseInsensitive = (options & loCaseInsensitive) != 0;
  const bool partialKey = (options & loPartialKey) != 0;
  found.assign(recordSize_, 0);

  // A lookup cursor is a second data file: it cannot see the changes a
  // transaction keeps in this one's caches, so inside a transaction the
  // table itself answers.
  Dbdata::TDataFile* cursor = handle_.get();
  if (!MapsToIndex(fields, caseInsensitive))
    cursor = handle_->GetTransactionStarted() ? nullptr : GetLookupCursor(names, caseInsensitive);
  if (cursor) {
    // The values in a scratch record, written through the field objects
    // (their conversions), from which the cursor builds the key.
    std::vector<std::uint8_t> scratch(recBufSize_, 0);
    cursor->InitRecord(scratch.data());
    std::uint16_t fieldCount = static_cast<std::uint16_t>(fields.size());
    std::uint16_t partialLength = 0;
    {
      TTempState temp(*this, Dbfw::dsFilter, scratch.data());
      for (std::size_t i = 0; i < fields.size(); ++i) AssignFieldValue(*fields[i], values[i]);
      Dbfw::TField* last = fields.back();
      if (partialKey && IsStringField(*last) && !last->IsNull()) {
        // The last field compares on the characters given.
        fieldCount = static_cast<std::uint16_t>(fields.size() - 1);
        partialLength = static_cast<std::uint16_t>(last->AsString().size());
      }
    }
    bool result;
    if (fieldCount == 0 && partialLength == 0) {
      // A partial value of no characters on the only field: every record
      // matches, the first one is found.
      cursor->SetToBegin();
      result = cursor->GetNextRecord(found.data()) == 0;
    } else {
      result = cursor->Find(false, scratch.data(), fieldCount, false, partialLength, found.data());
    }
    // A record this data file does not have (its caches are older than the
    // cursor's, or another program deleted the record in between) is no
    // answer: the table itself is searched instead.
    if (!result || !syncMain || cursor == handle_.get() || LandOn(found, cursor->GetPhysicalRecordNumber()))
      return result;
  }
  // No index serves: a temporary filter of field = value comparisons, the
  // data file walked from its beginning to the first record that passes.
  Dbindx::TFilter* filter = nullptr;
  try {
    Dbexpr::TFilterExpr expr(*this, caseInsensitive ? Dbexpr::foCaseInsensitive | Dbexpr::foNoPartialCompare
                                                    : Dbexpr::foNoPartialCompare);
    std::vector<std::string> fieldNames;
    for (Dbfw::TField* f : fields) fieldNames.push_back(f->FieldName());
    const std::span<const std::uint8_t> record = Dbexpr::BuildLookupFilter(expr, fieldNames, values, partialKey);
    CheckResult(handle_->AddFilter(nullptr, record, nullptr, false, {}, false, filter));
  } catch (const Dbexpr::EExprError& e) {
    throw Dbfw::EDatabaseError(e.what());
  }
  // The filter leaves the data file on every path.
  struct TDropFilter {
    Dbdata::TDataFile& file;
    Dbindx::TFilter* filter;
    bool dropped = false;
    ~TDropFilter() {
      if (dropped) return;
      try {
        file.DropFilter(filter);
      } catch (...) {
      }
    }
  } drop{*handle_, filter};
  CheckResult(handle_->ActivateFilter(filter));
  handle_->SetToBegin();
  const bool result = handle_->GetNextRecord(found.data()) == 0;
  drop.dropped = true;
  CheckResult(handle_->DropFilter(filter));
  return result;
}

bool TVellumDataSet::LandOn(const std::vector<std::uint8_t>& found, std::int32_t slot) {
  const std::int32_t id = Dbdata::TDataFile::GetRecordID(found.data());
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) handle_->Refresh();
    // The bookmark in the current order: the key with the record ID, or
    // the slot number; what SetToRecordBuffer does, without a second lock
    // of the table.
    std::array<std::uint8_t, Dbindx::MaxKeySize> bookmark{};
    if (handle_->GetPhysicalOrder())
      Dbbase::PutI32(bookmark.data(), slot);
    else
      handle_->GetKeyValues(found.data(), bookmark.data(), found.data());
    handle_->SetToBookmark(bookmark.data(), false);
    // The engine lands on the nearest record: it must be the one found.
    if (handle_->GetCurrentRecord(nullptr, false, id) == Dbbase::VE_NONE) return true;
  }
  return false;
}

bool TVellumDataSet::Locate(const std::string& keyFields, const TKeyValues& values, TLocateOptions options) {
  CheckBrowseMode();
  DoBeforeScroll();
  std::vector<std::uint8_t> found;
  // The rows are read from where the search left the data file: another
  // program may delete the record found before it is read (change
  // detection then moves the data file onto a neighbour), and the search is
  // made again.
  for (int attempt = 0;; ++attempt) {
    if (!LocateRecord(keyFields, values, options, true, found)) return false;
    const std::int32_t id = Dbdata::TDataFile::GetRecordID(found.data());
    Resync(Dbfw::rmCenter);
    const TRecordBuffer active = IsEmpty() ? nullptr : ActiveBuffer();
    if (active && Dbdata::TDataFile::GetRecordID(active) == id) break;
    if (attempt == MaxLocateAttempts) {
      DoAfterScroll();
      return false;
    }
  }
  DoAfterScroll();
  return true;
}

Dbfw::TVariant TVellumDataSet::Lookup(const std::string& keyFields, const std::vector<Dbfw::TVariant>& keyValues,
                                      const std::string& resultField) {
  TKeyValues keys;
  keys.reserve(keyValues.size());
  for (const Dbfw::TVariant& v : keyValues) keys.push_back(ToKeyValue(v));
  const std::optional<TKeyValues> found = Lookup(keyFields, keys, resultField);
  return found && !found->empty() ? ToVariant(found->front()) : Dbfw::TVariant{};
}

std::optional<TKeyValues> TVellumDataSet::Lookup(const std::string& keyFields, const TKeyValues& values,
                                                 const std::string& resultFields) {
  CheckBrowseMode();
  std::vector<Dbfw::TField*> results;
  for (const std::string& name : SplitFieldNames(resultFields)) results.push_back(FieldByName(name));
  std::vector<std::uint8_t> found;
  if (!LocateRecord(keyFields, values, 0, false, found)) return std::nullopt;
  found.resize(recBufSize_, 0);
  TKeyValues out;
  TTempState temp(*this, Dbfw::dsFilter, found.data());
  for (Dbfw::TField* f : results) out.push_back(FieldValue(*f));
  return out;
}

}  // namespace Dbcomps
