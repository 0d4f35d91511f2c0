// TDBMemo: a QPlainTextEdit that shows one text field (a memo) of the data
// set's active record.
//
// Its data link (buffer count 1) is told when the active record changes,
// the rows change, the field changes or the data set opens or closes; the
// memo then reads the field's whole value afresh and shows it decoded
// (fieldtext.h), CR LF shown as line breaks.  With no data set, a closed
// one, an empty one or a field the data set lacks, the memo is empty.  The
// memo only shows: the program edits subjects in a dialog of its own.
#pragma once

#include <QPlainTextEdit>
#include <memory>
#include <string>

namespace Dbfw {

class TDataLink;
class TDataSource;
class TField;

class TDBMemo : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TDBMemo(QWidget* parent = nullptr);
  ~TDBMemo() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);
  const std::string& DataField() const { return dataField_; }
  void SetDataField(const std::string& name);
  // The field shown, when the data set is open and has it.
  TField* Field() const;
  // Reads the field again (the link calls this).
  void LoadMemo();

 private:
  std::unique_ptr<TDataLink> link_;
  std::string dataField_;
};

}  // namespace Dbfw
