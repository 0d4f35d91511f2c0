/*
 * Shows one named text field of a data set's active record in a plain text edit. A private data
 * link forwards the data set's active, changed and scrolled events to LoadMemo, and a record
 * change only when it concerns the shown field or the whole record. LoadMemo reads the field
 * through FieldValueText each time.
 */
#include "framework/controls/dbmemo.h"

#include "framework/controls/fieldtext.h"
#include "framework/dataset.h"
#include "framework/fields.h"

namespace Dbfw {

namespace {

class TMemoDataLink : public TDataLink {
 public:
  explicit TMemoDataLink(TDBMemo& memo) : memo_(memo) {}

 protected:
  void ActiveChanged() override { memo_.LoadMemo(); }
  void DataSetChanged() override { memo_.LoadMemo(); }
  void DataSetScrolled(int) override { memo_.LoadMemo(); }
  void RecordChanged(TField* field) override {
    // A null field stands for a change to the whole record, so the memo reloads then as well.
    if (!field || field == memo_.Field()) memo_.LoadMemo();
  }

 private:
  TDBMemo& memo_;
};

}  // namespace

TDBMemo::TDBMemo(QWidget* parent) : QPlainTextEdit(parent), link_(std::make_unique<TMemoDataLink>(*this)) {}

// The link is destroyed first so that no link event reaches a memo that is being destroyed.
TDBMemo::~TDBMemo() { link_.reset(); }

TDataSource* TDBMemo::DataSource() const { return link_->DataSource(); }

void TDBMemo::SetDataSource(TDataSource* source) {
  link_->SetDataSource(source);
  LoadMemo();
}

void TDBMemo::SetDataField(const std::string& name) {
  dataField_ = name;
  LoadMemo();
}

TField* TDBMemo::Field() const {
  TDataSet* ds = link_->DataSet();
  // FindField is only asked while the data set is active; otherwise there is no field and the memo
  // empties.
  return ds && link_->Active() ? ds->FindField(dataField_) : nullptr;
}

void TDBMemo::LoadMemo() {
  TField* field = Field();
  QString text;
  if (field) {
    try {
      text = FieldValueText(field);
    } catch (const std::exception& e) {
      // A failing read shows the exception's text in the memo instead of the value.
      text = DecodeFieldText(e.what());
    }
  }
  // Setting the same text again is skipped, which keeps the cursor and scroll position on repeated
  // events.
  if (text != toPlainText()) setPlainText(text);
}

}  // namespace Dbfw
