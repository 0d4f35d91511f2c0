/*
 * Keeps the master's named fields in fields_ and tells the detail about them. Refresh rebuilds the
 * list when the names are set or the link's activity or layout changes, then signals change or
 * disable. RecordChanged passes on only changes that touch a listed field. No signal is sent
 * unless DetailOpen holds.
 */
#include "access/masterlink.h"

#include <algorithm>

#include "framework/fields.h"

namespace Dbcomps {

void TVellumMasterDataLink::SetFieldNames(const std::string& names) {
  fieldNames_ = names;
  Refresh();
}

void TVellumMasterDataLink::Refresh() {
  fields_.clear();
  Dbfw::TDataSet* master = DataSet();
  if (Active() && master) {
    for (const std::string& name : Dbfw::SplitFieldNames(fieldNames_)) fields_.push_back(master->FieldByName(name));
  }
  if (!DetailOpen()) return;
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TVellumMasterDataLink::RecordChanged(Dbfw::TField* field) {
  if (!DataSource() || DataSource()->State() == Dbfw::dsSetKey) return;
  if (!DetailOpen() || fields_.empty()) return;
  // A null field stands for the whole record (DataSetChanged passes null), so only a named field
  // that is not in the list is ignored.
  if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange();
}

void TVellumMasterDataLink::Detach() {
  detached_ = true;
  OnMasterChange = nullptr;
  OnMasterDisable = nullptr;
}

}  // namespace Dbcomps
