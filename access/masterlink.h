// TVellumMasterDataLink: a detail table's link to its master data set.
//
// The link watches the master through a data source (MasterSource) and
// keeps the master's field objects named by FieldNames (";"-separated,
// found by name in the master: "Field '%s' not found").  It tells the
// detail through two notifications:
//  - OnMasterChange: the master's current record changed (a move, a new
//    layout, the link becoming active, a change of the whole record or of
//    one of the master fields), while the detail is open, the link has
//    master fields and the master is not entering keys;
//  - OnMasterDisable: the link became inactive or has no master fields,
//    while the detail is open.
// Fields() is empty while the link is inactive.  Detach() silences both
// notifications for good (the detail is going away).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/dataset.h"

namespace Dbcomps {

class TVellumMasterDataLink : public Dbfw::TDataLink {
 public:
  explicit TVellumMasterDataLink(Dbfw::TDataSet& detail) : detail_(detail) {}

  const std::string& FieldNames() const { return fieldNames_; }
  // Stores the names and collects the fields again (notifying the detail).
  void SetFieldNames(const std::string& names);
  const std::vector<Dbfw::TField*>& Fields() const { return fields_; }
  // Collects the master's fields and notifies the detail.
  void Refresh();
  void Detach();

  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override { Refresh(); }
  void LayoutChanged() override { Refresh(); }
  void DataSetChanged() override { RecordChanged(nullptr); }
  void RecordChanged(Dbfw::TField* field) override;

 private:
  bool DetailOpen() const { return !detached_ && detail_.Active(); }

  Dbfw::TDataSet& detail_;
  std::string fieldNames_;
  std::vector<Dbfw::TField*> fields_;
  bool detached_ = false;
};

}  // namespace Dbcomps
