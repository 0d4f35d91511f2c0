/*
 * Implements the field objects that read and write one column of the current record: each typed
 * field converts between its value and a raw byte buffer, which it hands to its owning data set
 * through GetData and SetData. Text, integer, float, Boolean and date-time accessors of each
 * subclass funnel into these byte-level calls, often through one another, as when SetAsString
 * parses text and then calls the typed setter. TField's own typed accessors raise an access error,
 * so only the types a subclass supports can be read or written. BLOB fields go through streams the
 * data set creates. CreateField builds the subclass for a field definition and FieldTypeName names
 * each type.
 */
#include "framework/fields.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/language.h"
#include "engine/base/textconv.h"
#include "engine/base/valueconv.h"
#include "framework/dataset.h"
#include "framework/dbconsts.h"
#include "framework/exceptions.h"

namespace Dbfw {

namespace {

}  // namespace

// Declared ahead so that TField::IsNull can ask a BLOB's size before the BLOB classes' code below.
std::int32_t BlobSizeOf(const TField& field);

namespace {

// Read on each call, so formatting follows the current language settings.
Dbbase::TLanguageSettings UserSettings() { return Dbbase::CurrentLanguageSettings(); }

// Only spaces are removed; text of nothing but spaces gives "".
std::string Trimmed(const std::string& text) {
  const auto b = text.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

// The first "%s" takes a and every later one takes b; other characters, including a lone '%', are
// copied.
std::string Fmt2(const char* format, const std::string& a, const std::string& b) {
  std::string out;
  int n = 0;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += n++ == 0 ? a : b;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

// ======== TBlobStream ========================================================================

std::string TBlobStream::ReadAll() {
  std::string out;
  char chunk[4096];
  for (;;) {
    // Reads 4096-byte chunks until Read reports zero or a negative count.
    const std::int32_t n = Read(chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// ======== TField =============================================================================

TField::TField(TComponent* owner, TFieldType dataType, int size)
    : TComponent(owner), dataType_(dataType), size_(size) {}

TField::~TField() {
  // Unregisters from the data set so it keeps no pointer to a destroyed field.
  if (dataSet_) dataSet_->RemoveField(this);
}

void TField::SetDataSet(TDataSet* dataSet) {
  // Returns early for the same data set, so re-assigning it needs no inactive check.
  if (dataSet == dataSet_) return;
  // Both the old and the new data set must be closed before the field moves; the checks run before
  // any change, so a failure leaves the field where it was.
  if (dataSet_) dataSet_->CheckInactive();
  if (dataSet) dataSet->CheckInactive();
  if (dataSet_) dataSet_->RemoveField(this);
  dataSet_ = dataSet;
  if (dataSet_) dataSet_->AddField(this);
}

void TField::SetFieldName(const std::string& name) {
  if (dataSet_) dataSet_->CheckInactive();
  fieldName_ = name;
}

void TField::SetSize(int size) {
  if (dataSet_) dataSet_->CheckInactive();
  size_ = size;
}

TDataSet& TField::CheckDataSet() const {
  // Every data access goes through here, so a field without a data set raises instead of
  // dereferencing null.
  if (!dataSet_) DatabaseErrorFmt("Field '%s' has no dataset", fieldName_);
  return *dataSet_;
}

bool TField::GetData(void* buffer) const { return CheckDataSet().GetFieldData(this, buffer); }

void TField::SetData(const void* buffer) { CheckDataSet().SetFieldData(this, buffer); }

bool TField::IsNull() const {
  // A BLOB counts as null when its stream is empty; other fields ask for their data with no buffer
  // and take a false answer as null.
  if (IsBlob()) return BlobSizeOf(*this) == 0;
  return !GetData(nullptr);
}

// what is a format whose "%s" receives the offending text.
void TField::ConvertError(const std::string& text, const char* what) const { DatabaseErrorFmt(what, text); }

void TField::AccessError(const char* typeName) const {
  // The first "%s" gets the field's display name, the second the requested type name.
  throw EDatabaseError(Fmt2(SFieldAccessError, DisplayName(), typeName));
}

std::int32_t TField::AsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(std::int32_t) { AccessError("Integer"); }
double TField::AsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
TDateTime TField::AsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(TDateTime) { AccessError("DateTime"); }
bool TField::AsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }

// ---- values of any type ----------------------------------------------------------------------

namespace {

bool IsNumber(const TVariant& v) {
  return std::holds_alternative<bool>(v) || std::holds_alternative<std::int64_t>(v) ||
         std::holds_alternative<double>(v);
}

double NumberOf(const TVariant& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

}  // namespace

std::string VarToStr(const TVariant& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const double* d = std::get_if<double>(&v)) return Dbbase::FloatToStr(*d, UserSettings());
  return {};
}

bool VarEquals(const TVariant& a, const TVariant& b) {
  // Two nulls are equal; a null and a value never are.
  if (VarIsNull(a) || VarIsNull(b)) return VarIsNull(a) && VarIsNull(b);
  // Numbers compare by value across kinds, so true equals the integer 1; anything else compares as
  // text, so the integer 1 equals the string "1".
  if (IsNumber(a) && IsNumber(b)) return NumberOf(a) == NumberOf(b);
  return VarToStr(a) == VarToStr(b);
}

TVariant TField::AsVariant() const {
  // A null field gives an empty variant whatever its type.
  if (IsNull()) return {};
  switch (dataType_) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
      // Every integer kind is widened to a 64-bit integer variant.
      return std::int64_t{AsInteger()};
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return AsFloat();
    case ftBoolean:
      return AsBoolean();
    case ftDate:
    case ftTime:
    case ftDateTime:
      return AsDateTime();
    default:
      return AsString();
  }
}

void TField::SetAsVariant(const TVariant& value) {
  // A null variant clears the field.
  if (VarIsNull(value)) return Clear();
  // Strings and Booleans are tested before the field type, so a string given to a date field is
  // parsed as text.
  if (const std::string* s = std::get_if<std::string>(&value)) return SetAsString(*s);
  if (const bool* b = std::get_if<bool>(&value)) return SetAsBoolean(*b);
  if (dataType_ == ftDate || dataType_ == ftTime || dataType_ == ftDateTime)
    return SetAsDateTime(NumberOf(value));
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
    // An integer outside the 32-bit range goes through SetAsFloat, where the field's own range
    // check applies.
    if (*i >= INT32_MIN && *i <= INT32_MAX) return SetAsInteger(static_cast<std::int32_t>(*i));
    return SetAsFloat(static_cast<double>(*i));
  }
  SetAsFloat(std::get<double>(value));
}

TVariant TField::OldValue() const { return CheckDataSet().GetStateFieldValue(dsOldValue, *this); }
void TField::SetOldValue(const TVariant& value) { CheckDataSet().SetStateFieldValue(dsOldValue, *this, value); }
TVariant TField::NewValue() const { return CheckDataSet().GetStateFieldValue(dsNewValue, *this); }
void TField::SetNewValue(const TVariant& value) { CheckDataSet().SetStateFieldValue(dsNewValue, *this, value); }

// ======== TStringField =======================================================================

std::string TStringField::AsString() const {
  // One extra zero byte ensures a terminator, so the text ends at the first zero in the data.
  std::vector<char> buf(static_cast<std::size_t>(DataSize()) + 1, 0);
  if (!GetData(buf.data())) return {};
  return std::string(buf.data());
}

void TStringField::SetAsString(const std::string& text) {
  std::vector<char> buf(static_cast<std::size_t>(DataSize()), 0);
  // Text longer than Size() characters is cut; shorter text is padded with zeros.
  std::memcpy(buf.data(), text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(Size())));
  SetData(buf.data());
}

std::int32_t TStringField::AsInteger() const {
  std::int32_t v = 0;
  const std::string s = AsString();
  // An empty or null string reads as 0 rather than raising.
  if (s.empty()) return 0;
  if (!Dbbase::TryStrToInt(s, v)) ConvertError(s, SNotAnInteger);
  return v;
}

double TStringField::AsFloat() const {
  double v = 0;
  const std::string s = AsString();
  if (s.empty()) return 0;
  if (!Dbbase::TryStrToFloat(s, v, UserSettings())) ConvertError(s, SNotAFloat);
  return v;
}

bool TStringField::AsBoolean() const {
  const std::string s = AsString();
  if (s.empty()) return false;
  // Clearing bit 0x20 upper-cases a letter, so any text starting with t, T, y or Y is true ("yes"
  // is true); "1" is false.
  const char c = static_cast<char>(s[0] & ~0x20);
  return c == 'T' || c == 'Y';
}

// ======== integers ===========================================================================

std::int32_t TIntegerField::Load(const std::uint8_t* bytes) const { return Dbbase::GetI32(bytes); }
// Each integer kind keeps its own width in the record: four bytes here, two signed bytes for
// TSmallintField and two unsigned bytes for TWordField.
void TIntegerField::Store(std::int32_t value, std::uint8_t* bytes) const { Dbbase::PutI32(bytes, value); }
std::int32_t TSmallintField::Load(const std::uint8_t* bytes) const { return Dbbase::GetI16(bytes); }
void TSmallintField::Store(std::int32_t value, std::uint8_t* bytes) const {
  Dbbase::PutI16(bytes, static_cast<std::int16_t>(value));
}
std::int32_t TWordField::Load(const std::uint8_t* bytes) const { return Dbbase::GetU16(bytes); }
void TWordField::Store(std::int32_t value, std::uint8_t* bytes) const {
  Dbbase::PutU16(bytes, static_cast<std::uint16_t>(value));
}

std::int32_t TIntegerField::AsInteger() const {
  std::uint8_t bytes[4] = {};
  return GetData(bytes) ? Load(bytes) : 0;
}

void TIntegerField::SetAsInteger(std::int32_t value) {
  // The range comes from the subclass, so a value that fits 32 bits can still be refused by a
  // narrower field before any bytes change.
  if (value < MinValue() || value > MaxValue())
    throw EDatabaseError(Fmt2(SFieldRangeError, std::to_string(value), DisplayName()));
  std::uint8_t bytes[4] = {};
  Store(value, bytes);
  SetData(bytes);
}

std::string TIntegerField::AsString() const {
  std::uint8_t bytes[4] = {};
  return GetData(bytes) ? std::to_string(Load(bytes)) : std::string();
}

void TIntegerField::SetAsString(const std::string& text) {
  const std::string t = Trimmed(text);
  // Blank text clears the field instead of raising.
  if (t.empty()) return Clear();
  std::int32_t v = 0;
  // The message shows the text as given, not trimmed.
  if (!Dbbase::TryStrToInt(t, v)) ConvertError(text, SNotAnInteger);
  SetAsInteger(v);
}

void TIntegerField::SetAsFloat(double value) {
  // std::round rounds halves away from zero, so 2.5 stores 3 and -2.5 stores -3.
  const double r = std::round(value);
  // Written as a negated conjunction so that NaN, which fails every comparison, also raises.
  if (!(r >= static_cast<double>(MinValue()) && r <= static_cast<double>(MaxValue())))
    throw EDatabaseError(Fmt2(SFieldRangeError, Dbbase::FloatToStr(value, UserSettings()), DisplayName()));
  SetAsInteger(static_cast<std::int32_t>(r));
}

// ======== floats =============================================================================

double TFloatField::AsFloat() const {
  std::uint8_t bytes[8] = {};
  return GetData(bytes) ? Dbbase::GetF64(bytes) : 0.0;
}

void TFloatField::SetAsFloat(double value) {
  std::uint8_t bytes[8] = {};
  Dbbase::PutF64(bytes, value);
  SetData(bytes);
}

std::int32_t TFloatField::AsInteger() const {
  const double v = std::round(AsFloat());
  // Out-of-range or NaN values raise with the field's text in the message.
  if (!(v >= INT32_MIN && v <= INT32_MAX)) ConvertError(AsString(), SNotAnInteger);
  return static_cast<std::int32_t>(v);
}

std::string TFloatField::AsString() const {
  if (IsNull()) return {};
  return Dbbase::FloatToStr(AsFloat(), UserSettings());
}

void TFloatField::SetAsString(const std::string& text) {
  const std::string t = Trimmed(text);
  if (t.empty()) return Clear();
  double v = 0;
  if (!Dbbase::TryStrToFloat(t, v, UserSettings())) ConvertError(text, SNotAFloat);
  SetAsFloat(v);
}

std::string TCurrencyField::DisplayText() const {
  if (IsNull()) return {};
  // Two fixed decimals with the user's separator, so 3.5 shows as "3.50".
  return Dbbase::FloatToFixed(AsFloat(), 2, UserSettings());
}

// ======== BCD ================================================================================

std::int64_t TBCDField::AsCurrency() const {
  std::uint8_t bytes[8] = {};
  if (!GetData(bytes)) return 0;
  std::int64_t value = 0;
  try {
    // The data set decodes the stored bytes; conversion errors come back as EDatabaseError with
    // the same message.
    CheckDataSet().BCDToCurr(bytes, value);
  } catch (const Dbbase::EConvertError& e) {
    throw EDatabaseError(e.what());
  }
  return value;
}

void TBCDField::SetAsCurrency(std::int64_t value) {
  std::uint8_t bytes[8] = {};
  // Encoded with precision 20 and the field's Size as scale; a value that does not fit raises a
  // range error and leaves the record as it was.
  if (!CheckDataSet().CurrToBCD(value, bytes, 20, Size()))
    throw EDatabaseError(Fmt2(SFieldRangeError, Dbbase::CurrToStr(value, UserSettings()), DisplayName()));
  SetData(bytes);
}

double TBCDField::AsFloat() const {
  std::uint8_t bytes[8] = {};
  // The eight stored bytes are read as a 64-bit integer and passed to CompToFloat.
  return GetData(bytes) ? Dbbase::CompToFloat(Dbbase::GetI64(bytes)) : 0.0;
}

void TBCDField::SetAsFloat(double value) {
  std::int64_t scaled = 0;
  // The value is scaled by the field's Size; a failed conversion raises before anything is
  // written.
  if (!Dbbase::TryFloatToComp(value, static_cast<std::uint8_t>(Size()), scaled))
    throw EDatabaseError(Fmt2(SFieldRangeError, Dbbase::FloatToStr(value, UserSettings()), DisplayName()));
  std::uint8_t bytes[8] = {};
  Dbbase::PutI64(bytes, scaled);
  SetData(bytes);
}

std::int32_t TBCDField::AsInteger() const {
  const double v = std::round(AsFloat());
  if (!(v >= INT32_MIN && v <= INT32_MAX)) ConvertError(AsString(), SNotAnInteger);
  return static_cast<std::int32_t>(v);
}

std::string TBCDField::AsString() const {
  std::uint8_t bytes[8] = {};
  if (!GetData(bytes)) return {};
  return Dbbase::CompToStr(Dbbase::GetI64(bytes), UserSettings());
}

void TBCDField::SetAsString(const std::string& text) {
  const std::string t = Trimmed(text);
  if (t.empty()) return Clear();
  Dbbase::TCurrency c = 0;
  if (!Dbbase::TryStrToCurr(t, c, UserSettings())) ConvertError(text, SNotAFloat);
  // Text is parsed as a currency and stored through SetAsCurrency, with its range check.
  SetAsCurrency(c);
}

// ======== Boolean ============================================================================

bool TBooleanField::AsBoolean() const {
  std::uint8_t bytes[2] = {};
  // A null field reads as false; any nonzero 16-bit value is true.
  return GetData(bytes) && Dbbase::GetU16(bytes) != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  std::uint8_t bytes[2] = {};
  Dbbase::PutU16(bytes, value ? 1 : 0);
  SetData(bytes);
}

std::string TBooleanField::AsString() const {
  if (IsNull()) return {};
  return AsBoolean() ? "True" : "False";
}

void TBooleanField::SetAsString(const std::string& text) {
  const std::string t = Trimmed(text);
  if (t.empty()) return Clear();
  std::string u;
  // Only ASCII letters are upper-cased before matching.
  for (char c : t) u += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  // Matching is case-insensitive after trimming: " yes " is true, "0" is false; any other text
  // raises.
  if (u == "TRUE" || u == "T" || u == "YES" || u == "Y" || u == "1") return SetAsBoolean(true);
  if (u == "FALSE" || u == "F" || u == "NO" || u == "N" || u == "0") return SetAsBoolean(false);
  ConvertError(text, SNotABoolean);
}

// ======== dates and times ====================================================================

bool TDateTimeField::GetParts(std::int32_t& day, std::int32_t& ms) const {
  std::uint8_t bytes[8] = {};
  if (!GetData(bytes)) return false;
  const double v = Dbbase::GetF64(bytes);
  // The stored double counts milliseconds; floor keeps the time of day non-negative when the day
  // is negative.
  day = static_cast<std::int32_t>(std::floor(v / Dbbase::MSecsPerDay));
  ms = static_cast<std::int32_t>(v - static_cast<double>(day) * Dbbase::MSecsPerDay);
  return true;
}

void TDateTimeField::SetParts(std::int32_t day, std::int32_t ms) {
  std::uint8_t bytes[8] = {};
  Dbbase::PutF64(bytes, static_cast<double>(day) * Dbbase::MSecsPerDay + ms);
  SetData(bytes);
}

bool TDateTimeField::Parse(const std::string& text, std::int32_t& day, std::int32_t& ms) const {
  double v = 0;
  if (!Dbbase::TryStrToDateTime(text, v, UserSettings())) return false;
  day = static_cast<std::int32_t>(std::floor(v / Dbbase::MSecsPerDay));
  ms = static_cast<std::int32_t>(v - static_cast<double>(day) * Dbbase::MSecsPerDay);
  return true;
}

bool TDateField::GetParts(std::int32_t& day, std::int32_t& ms) const {
  std::uint8_t bytes[4] = {};
  if (!GetData(bytes)) return false;
  day = Dbbase::GetI32(bytes);
  ms = 0;
  return true;
}

void TDateField::SetParts(std::int32_t day, std::int32_t) {
  std::uint8_t bytes[4] = {};
  Dbbase::PutI32(bytes, day);
  SetData(bytes);
}

bool TDateField::Parse(const std::string& text, std::int32_t& day, std::int32_t& ms) const {
  ms = 0;
  return Dbbase::TryStrToDate(text, day, UserSettings());
}

bool TTimeField::GetParts(std::int32_t& day, std::int32_t& ms) const {
  std::uint8_t bytes[4] = {};
  if (!GetData(bytes)) return false;
  // A time carries only milliseconds; the day is DateDelta so that AsDateTime turns it into a day
  // part of zero.
  day = Dbbase::DateDelta;
  ms = Dbbase::GetI32(bytes);
  return true;
}

void TTimeField::SetParts(std::int32_t, std::int32_t ms) {
  std::uint8_t bytes[4] = {};
  Dbbase::PutI32(bytes, ms);
  SetData(bytes);
}

bool TTimeField::Parse(const std::string& text, std::int32_t& day, std::int32_t& ms) const {
  day = Dbbase::DateDelta;
  return Dbbase::TryStrToTime(text, ms, UserSettings());
}

TDateTime TDateTimeField::AsDateTime() const {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!GetParts(day, ms)) return 0;
  // Day numbers are counted from DateDelta, so the result is days from the date-time origin plus
  // the fraction of the day.
  return static_cast<double>(day - Dbbase::DateDelta) + static_cast<double>(ms) / Dbbase::MSecsPerDay;
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  // Rounded to the millisecond, the time of a date-time counted forwards
  // from midnight whatever the sign of the day.
  const double totalMs = std::round(value * Dbbase::MSecsPerDay);
  // For -0.25 the day part is -1 and the time three quarters of a day, keeping the time counted
  // forwards from midnight.
  const double dayPart = std::floor(totalMs / Dbbase::MSecsPerDay);
  SetParts(static_cast<std::int32_t>(dayPart) + Dbbase::DateDelta,
           static_cast<std::int32_t>(totalMs - dayPart * Dbbase::MSecsPerDay));
}

std::string TDateTimeField::AsString() const {
  std::int32_t day = 0;
  std::int32_t ms = 0;
  if (!GetParts(day, ms)) return {};
  return Dbbase::FormatDateTime(Format(), day, ms, UserSettings());
}

void TDateTimeField::SetAsString(const std::string& text) {
  const std::string t = Trimmed(text);
  if (t.empty()) return Clear();
  std::int32_t day = 0;
  std::int32_t ms = 0;
  // The error message names the kind of value the field holds.
  if (!Parse(t, day, ms))
    ConvertError(text, DataType() == ftDate ? SNotADate : DataType() == ftTime ? SNotATime : SNotADateTime);
  SetParts(day, ms);
}

// ======== bytes ==============================================================================

std::string TBytesField::AsString() const {
  // The whole fixed-size buffer is returned, trailing zero bytes included.
  std::string buf(static_cast<std::size_t>(DataSize()), '\0');
  if (!GetData(buf.data())) return {};
  return buf;
}

void TBytesField::SetAsString(const std::string& text) {
  std::string buf(static_cast<std::size_t>(DataSize()), '\0');
  // Longer text is cut and shorter text padded with zeros to the field's data size.
  std::memcpy(buf.data(), text.data(), std::min(text.size(), buf.size()));
  SetData(buf.data());
}

std::string TBytesField::DisplayText() const {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : AsString()) {
    // Two upper-case hex digits per byte, so byte 0x1F shows as "1F".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string TVarBytesField::AsString() const {
  std::string buf(static_cast<std::size_t>(DataSize()), '\0');
  if (!GetData(buf.data())) return {};
  // The first two bytes hold the length; it is clamped to the room after them, so a stored length
  // of 20 in a 10-byte buffer yields 8 bytes.
  const std::size_t n = std::min<std::size_t>(Dbbase::GetU16(reinterpret_cast<const std::uint8_t*>(buf.data())),
                                              buf.size() >= 2 ? buf.size() - 2 : 0);
  return buf.substr(2, n);
}

void TVarBytesField::SetAsString(const std::string& text) {
  std::string buf(static_cast<std::size_t>(DataSize()), '\0');
  // A buffer with no room for the length prefix clears the field instead.
  if (buf.size() < 2) return Clear();
  // Text beyond the data size minus the two length bytes is cut.
  const std::size_t n = std::min(text.size(), buf.size() - 2);
  Dbbase::PutU16(reinterpret_cast<std::uint8_t*>(buf.data()), static_cast<std::uint16_t>(n));
  std::memcpy(buf.data() + 2, text.data(), n);
  SetData(buf.data());
}

// ======== BLOBs ==============================================================================

std::int32_t TBlobField::BlobSize() const {
  if (!DataSet()) return 0;
  // The stream API takes a non-const field, hence the cast; with no data set or no stream the size
  // is 0.
  std::unique_ptr<TBlobStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  return s ? s->Size() : 0;
}

std::int32_t BlobSizeOf(const TField& field) {
  // Fields that are not BLOBs report size 0.
  if (const auto* b = dynamic_cast<const TBlobField*>(&field)) return b->BlobSize();
  return 0;
}

std::string TBlobField::AsString() const {
  if (!DataSet()) return {};
  std::unique_ptr<TBlobStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  return s ? s->ReadAll() : std::string();
}

void TBlobField::SetAsString(const std::string& text) {
  if (!DataSet()) return;
  std::unique_ptr<TBlobStream> s = DataSet()->CreateBlobStream(this, bmWrite);
  if (!s) return;
  // Empty text opens the write stream but writes nothing.
  if (!text.empty()) s->Write(text.data(), static_cast<std::int32_t>(text.size()));
}

std::string TBlobField::DisplayText() const {
  // Lower-case labels mark an empty BLOB, upper-case ones a BLOB with data.
  const bool empty = IsNull();
  switch (DataType()) {
    case ftMemo:
      return empty ? "(memo)" : "(MEMO)";
    case ftGraphic:
      return empty ? "(graphic)" : "(GRAPHIC)";
    case ftFmtMemo:
      return empty ? "(fmtmemo)" : "(FMTMEMO)";
    default:
      return empty ? "(blob)" : "(BLOB)";
  }
}

// ======== factory ============================================================================

std::unique_ptr<TField> CreateField(const TFieldDef& def, TComponent* owner) {
  switch (def.DataType) {
    case ftString:
      // String, BCD and byte fields take the definition's Size; the others get fixed sizes from
      // their classes.
      return std::make_unique<TStringField>(owner, def.Size);
    case ftSmallint:
      return std::make_unique<TSmallintField>(owner);
    case ftInteger:
      return std::make_unique<TIntegerField>(owner);
    case ftWord:
      return std::make_unique<TWordField>(owner);
    case ftAutoInc:
      return std::make_unique<TAutoIncField>(owner);
    case ftBoolean:
      return std::make_unique<TBooleanField>(owner);
    case ftFloat:
      return std::make_unique<TFloatField>(owner);
    case ftCurrency:
      return std::make_unique<TCurrencyField>(owner);
    case ftBCD:
      return std::make_unique<TBCDField>(owner, def.Size);
    case ftDate:
      return std::make_unique<TDateField>(owner);
    case ftTime:
      return std::make_unique<TTimeField>(owner);
    case ftDateTime:
      return std::make_unique<TDateTimeField>(owner);
    case ftBytes:
      return std::make_unique<TBytesField>(owner, def.Size);
    case ftVarBytes:
      return std::make_unique<TVarBytesField>(owner, def.Size);
    case ftMemo:
      return std::make_unique<TMemoField>(owner);
    case ftGraphic:
      return std::make_unique<TGraphicField>(owner);
    case ftBlob:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
      return std::make_unique<TBlobField>(owner, def.DataType);
    default:
      // Types without a case here, such as ftUnknown, ftLargeint or ftDataSet, yield nullptr.
      return nullptr;
  }
}

const char* FieldTypeName(TFieldType type) {
  static const char* const names[] = {
      "Unknown", "String",  "SmallInt", "Integer",  "Word",       "Boolean",    "Float",   "Currency",
      "BCD",     "Date",    "Time",     "DateTime", "Bytes",      "VarBytes",   "AutoInc", "Blob",
      "Memo",    "Graphic", "FmtMemo",  "ParadoxOle", "DBaseOle", "TypedBinary", "Cursor", "FixedChar",
      "WideString", "Largeint", "ADT",  "Array",    "Reference",  "DataSet",
  };
  // The table holds one name per enumerator in enum order; a value past its end gives "Unknown".
  return type < sizeof names / sizeof names[0] ? names[type] : "Unknown";
}

}  // namespace Dbfw
