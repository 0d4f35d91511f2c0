// TField and its descendants: the values of a data set's active record.
//
// A field object reads and writes one field of the data set's ActiveBuffer()
// through the data set (TDataSet::GetFieldData / SetFieldData), in the
// field's value bytes, which are the stored forms of the engine's records
// (all little-endian):
//
//   class             DataType       DataSize   bytes
//   TStringField      ftString       Size + 1   characters (cp1252), zero byte
//   TSmallintField    ftSmallint     2          i16
//   TIntegerField     ftInteger      4          i32
//   TWordField        ftWord         2          u16
//   TAutoIncField     ftAutoInc      4          i32 (read-only: the engine numbers)
//   TFloatField       ftFloat        8          f64
//   TCurrencyField    ftCurrency     8          f64
//   TBCDField         ftBCD          8          i64 scaled decimal (valueconv.h)
//   TBooleanField     ftBoolean      2          u16 0 / 1
//   TDateField        ftDate         4          i32 day number, 0001-01-01 = 1
//   TTimeField        ftTime         4          i32 ms since midnight
//   TDateTimeField    ftDateTime     8          f64 day * 86400000 + ms
//   TBytesField       ftBytes        Size       the bytes
//   TVarBytesField    ftVarBytes     Size       u16 length, then the bytes
//   TBlobField        ftBlob, ...    0          through a TBlobStream
//   TMemoField        ftMemo         0          text (cp1252) through a stream
//
// Null: IsNull is true when the data set reports no value (GetFieldData
// false); Clear writes null.  The As* readers give 0, "", false for null.
// AsDateTime is the platform's date-time: days since 30 December 1899 with
// the time as the fraction.  Text conversions (AsString of numbers and
// dates, DisplayText, SetAsString) use the user's settings
// (Dbbase::CurrentLanguageSettings); a text that does not convert raises
// EDatabaseError "'%s' is not a valid ..." and writes nothing.
//
// Persistent fields are made by the program with an owner (a form) and
// given to the data set (SetDataSet) while it is closed; opening checks each
// against the field definitions (name found, same type, same size) and
// raises "Type mismatch for field '%s', ..." or "Size mismatch ..." before
// any row is read.  A data set without persistent fields makes default
// fields, one per definition, when it opens and destroys them when it
// closes.  FieldNo is bound at open (0 while closed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/component.h"
#include "framework/fielddefs.h"
#include "framework/variant.h"

namespace Dbfw {

class TDataSet;

using TDateTime = double;  // days since 30 December 1899, time as fraction

enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };
enum TBlobStreamMode : std::uint8_t { bmRead, bmWrite, bmReadWrite };
enum TSeekOrigin : std::uint8_t { soBeginning, soCurrent, soEnd };

// A stream over one BLOB value of the active record.  Destroying it ends
// the access (see the data set's CreateBlobStream).
class TBlobStream {
 public:
  virtual ~TBlobStream() = default;
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Seek(std::int32_t offset, TSeekOrigin origin) = 0;
  virtual void Truncate() = 0;
  virtual std::int32_t Size() = 0;
  // The whole value from the position to the end.
  std::string ReadAll();
};

class TField : public TComponent {
 public:
  using TFieldNotifyEvent = std::function<void(TField& field)>;

  TField(TComponent* owner, TFieldType dataType, int size = 0);
  ~TField() override;

  TDataSet* DataSet() const { return dataSet_; }
  // Adds the field to the data set's fields (closed data set only); nullptr
  // removes it.
  void SetDataSet(TDataSet* dataSet);
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& name);
  const std::string& DisplayLabel() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  void SetDisplayLabel(const std::string& label) { displayLabel_ = label; }
  std::string DisplayName() const { return DisplayLabel(); }
  int DisplayWidth() const { return displayWidth_ ? displayWidth_ : DefaultDisplayWidth(); }
  void SetDisplayWidth(int width) { displayWidth_ = width; }
  bool Visible() const { return visible_; }
  void SetVisible(bool on) { visible_ = on; }

  TFieldType DataType() const { return dataType_; }
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind) { fieldKind_ = kind; }
  int FieldNo() const { return fieldNo_; }
  int Size() const { return size_; }
  void SetSize(int size);
  // Bytes of the value (see the table above).
  virtual int DataSize() const = 0;
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  bool Required() const { return required_; }
  void SetRequired(bool on) { required_ = on; }
  bool IsBlob() const { return dataType_ >= ftBlob && dataType_ <= ftTypedBinary; }
  // Written in the edit in progress (a BLOB stream wrote it).
  bool Modified() const { return modified_; }
  void SetModified(bool on) { modified_ = on; }

  // Raw access to the value bytes (DataSize); false / null for no value.
  bool GetData(void* buffer) const;
  void SetData(const void* buffer);

  bool IsNull() const;
  void Clear() { SetData(nullptr); }
  virtual std::string AsString() const = 0;
  virtual void SetAsString(const std::string& text) = 0;
  virtual std::int32_t AsInteger() const;
  virtual void SetAsInteger(std::int32_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  // The text a control shows (the user's formats); "" for null.
  virtual std::string DisplayText() const { return AsString(); }
  // The value in the kind its type has (see TVariant); null for null.
  // SetAsVariant writes null, or the value through the matching setter.
  virtual TVariant AsVariant() const;
  virtual void SetAsVariant(const TVariant& value);

  // The record's value as stored (OldValue: the current record read
  // afresh; null while inserting, or when another program deleted the
  // record) and as being entered (NewValue).  Writing an old value raises
  // "Field '%s' cannot be modified".
  TVariant OldValue() const;
  void SetOldValue(const TVariant& value);
  TVariant NewValue() const;
  void SetNewValue(const TVariant& value);

  // Calculated and lookup fields (FieldKind fkCalculated / fkLookup) have
  // no place in the record: their values live in the calculated-field
  // area of the data set's record buffers, at Offset (one flag byte, then
  // DataSize bytes), set when the data set opens.
  bool Calculated() const { return fieldKind_ == fkCalculated; }
  bool Lookup() const { return fieldKind_ == fkLookup; }
  int Offset() const { return offset_; }
  // A lookup field shows LookupResultField of the record of LookupDataSet
  // whose LookupKeyFields equal this data set's KeyFields (lists of names
  // joined by ";", in pairs); null when no record matches.
  TDataSet* LookupDataSet = nullptr;
  std::string KeyFields;
  std::string LookupKeyFields;
  std::string LookupResultField;

  // Runs before a value is written (the value not yet in the record).
  TFieldNotifyEvent OnValidate;
  TFieldNotifyEvent OnChange;

 protected:
  // The data set, or "Field '%s' has no dataset".
  TDataSet& CheckDataSet() const;
  virtual int DefaultDisplayWidth() const { return 10; }
  [[noreturn]] void ConvertError(const std::string& text, const char* what) const;
  [[noreturn]] void AccessError(const char* typeName) const;

 private:
  friend class TDataSet;
  TDataSet* dataSet_ = nullptr;
  std::string fieldName_;
  std::string displayLabel_;
  int displayWidth_ = 0;
  bool visible_ = true;
  TFieldType dataType_;
  TFieldKind fieldKind_ = fkData;
  int fieldNo_ = 0;
  int offset_ = 0;
  int size_;
  bool readOnly_ = false;
  bool required_ = false;
  bool modified_ = false;
};

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner = nullptr, int size = 20) : TField(owner, ftString, size) {}
  int DataSize() const override { return Size() + 1; }
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override { SetAsString(std::to_string(value)); }
  double AsFloat() const override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override { SetAsString(value ? "True" : "False"); }

 protected:
  int DefaultDisplayWidth() const override { return Size(); }
};

// The integer types share their conversions; the value's width and range
// come from the concrete class.
class TNumericField : public TField {
 public:
  using TField::TField;
};

class TIntegerField : public TNumericField {
 public:
  explicit TIntegerField(TComponent* owner = nullptr) : TIntegerField(owner, ftInteger) {}
  int DataSize() const override { return 4; }
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
  std::int32_t AsInteger() const override;
  void SetAsInteger(std::int32_t value) override;
  double AsFloat() const override { return AsInteger(); }
  void SetAsFloat(double value) override;

 protected:
  TIntegerField(TComponent* owner, TFieldType type) : TNumericField(owner, type) {}
  virtual std::int64_t MinValue() const { return INT32_MIN; }
  virtual std::int64_t MaxValue() const { return INT32_MAX; }
  virtual std::int32_t Load(const std::uint8_t* bytes) const;
  virtual void Store(std::int32_t value, std::uint8_t* bytes) const;
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* owner = nullptr) : TIntegerField(owner, ftSmallint) {}
  int DataSize() const override { return 2; }

 protected:
  std::int64_t MinValue() const override { return INT16_MIN; }
  std::int64_t MaxValue() const override { return INT16_MAX; }
  std::int32_t Load(const std::uint8_t* bytes) const override;
  void Store(std::int32_t value, std::uint8_t* bytes) const override;
};

class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* owner = nullptr) : TIntegerField(owner, ftWord) {}
  int DataSize() const override { return 2; }

 protected:
  std::int64_t MinValue() const override { return 0; }
  std::int64_t MaxValue() const override { return UINT16_MAX; }
  std::int32_t Load(const std::uint8_t* bytes) const override;
  void Store(std::int32_t value, std::uint8_t* bytes) const override;
};

class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner = nullptr) : TIntegerField(owner, ftAutoInc) { SetReadOnly(true); }
};

class TFloatField : public TNumericField {
 public:
  explicit TFloatField(TComponent* owner = nullptr) : TFloatField(owner, ftFloat) {}
  int DataSize() const override { return 8; }
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
  std::int32_t AsInteger() const override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  void SetAsInteger(std::int32_t value) override { SetAsFloat(value); }

 protected:
  TFloatField(TComponent* owner, TFieldType type) : TNumericField(owner, type) {}
};

// Shown with two decimals.
class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner = nullptr) : TFloatField(owner, ftCurrency) {}
  std::string DisplayText() const override;
};

// Size is the scale (decimals), 0..9.
class TBCDField : public TNumericField {
 public:
  explicit TBCDField(TComponent* owner = nullptr, int decimals = 2) : TNumericField(owner, ftBCD, decimals) {}
  int DataSize() const override { return 8; }
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
  std::int32_t AsInteger() const override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  void SetAsInteger(std::int32_t value) override { SetAsFloat(value); }
  // Currency: ten-thousandths.
  std::int64_t AsCurrency() const;
  void SetAsCurrency(std::int64_t value);
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner = nullptr) : TField(owner, ftBoolean) {}
  int DataSize() const override { return 2; }
  // "True" / "False"; SetAsString also takes "T", "F", "Yes", "No", "1", "0".
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  std::int32_t AsInteger() const override { return AsBoolean() ? 1 : 0; }
  void SetAsInteger(std::int32_t value) override { SetAsBoolean(value != 0); }
};

class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner = nullptr) : TDateTimeField(owner, ftDateTime) {}
  int DataSize() const override { return 8; }
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }

 protected:
  TDateTimeField(TComponent* owner, TFieldType type) : TField(owner, type) {}
  // The value as day number and milliseconds; false for null.
  virtual bool GetParts(std::int32_t& day, std::int32_t& ms) const;
  virtual void SetParts(std::int32_t day, std::int32_t ms);
  virtual const char* Format() const { return "c"; }
  virtual bool Parse(const std::string& text, std::int32_t& day, std::int32_t& ms) const;
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner = nullptr) : TDateTimeField(owner, ftDate) {}
  int DataSize() const override { return 4; }

 protected:
  bool GetParts(std::int32_t& day, std::int32_t& ms) const override;
  void SetParts(std::int32_t day, std::int32_t ms) override;
  const char* Format() const override { return "ddddd"; }
  bool Parse(const std::string& text, std::int32_t& day, std::int32_t& ms) const override;
};

class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner = nullptr) : TDateTimeField(owner, ftTime) {}
  int DataSize() const override { return 4; }

 protected:
  bool GetParts(std::int32_t& day, std::int32_t& ms) const override;
  void SetParts(std::int32_t day, std::int32_t ms) override;
  const char* Format() const override { return "tt"; }
  bool Parse(const std::string& text, std::int32_t& day, std::int32_t& ms) const override;
};

// AsString: the bytes themselves.
class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner = nullptr, int size = 16) : TBytesField(owner, ftBytes, size) {}
  int DataSize() const override { return Size(); }
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
  std::string DisplayText() const override;

 protected:
  TBytesField(TComponent* owner, TFieldType type, int size) : TField(owner, type, size) {}
};

class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(TComponent* owner = nullptr, int size = 16) : TBytesField(owner, ftVarBytes, size) {}
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
};

// The value through the data set's BLOB stream.  DisplayText: "(BLOB)" and
// the like, as grids show such fields; a memo shows "(MEMO)" / "(memo)"
// for a value / none.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner = nullptr, TFieldType blobType = ftBlob) : TField(owner, blobType) {}
  int DataSize() const override { return 0; }
  TFieldType BlobType() const { return DataType(); }
  std::string AsString() const override;
  void SetAsString(const std::string& text) override;
  std::string DisplayText() const override;
  std::int32_t BlobSize() const;
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner = nullptr) : TBlobField(owner, ftMemo) {}
};

class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* owner = nullptr) : TBlobField(owner, ftGraphic) {}
};

// The default field object for a definition (nullptr for types without
// one: ftUnknown, ftLargeint, ftADT and the like).
std::unique_ptr<TField> CreateField(const TFieldDef& def, TComponent* owner = nullptr);
const char* FieldTypeName(TFieldType type);

}  // namespace Dbfw
