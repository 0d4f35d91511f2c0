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
    std::size_t start = 0;
    while (start <= fieldNames_.size()) {
      std::size_t end = fieldNames_.find(';', start);
      if (end == std::string::npos) end = fieldNames_.size();
      std::string name = fieldNames_.substr(start, end - start);
      const auto first = name.find_first_not_of(' ');
      if (first != std::string::npos) {
        name = name.substr(first, name.find_last_not_of(' ') - first + 1);
        fields_.push_back(master->FieldByName(name));
      }
      start = end + 1;
    }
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
  if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange();
}

void TVellumMasterDataLink::Detach() {
  detached_ = true;
  OnMasterChange = nullptr;
  OnMasterDisable = nullptr;
}

}  // namespace Dbcomps
