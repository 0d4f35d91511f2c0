/*
 * Keeps an ownership tree of components and broadcasts changes through it. Each component holds
 * its owner and a list of the components it owns; the list changes on construction and
 * destruction, and each change goes to the owner and all of its owned components through Notify.
 * BeginLoading and EndLoading walk the same tree, and the installed exception report sits beside
 * them.
 */
#include "framework/component.h"

#include <algorithm>

namespace Dbfw {

namespace {
TExceptionReport gExceptionReport;
}

void SetExceptionReport(TExceptionReport report) { gExceptionReport = std::move(report); }

void ReportException() {
  // With no report installed, the bare throw rethrows the exception being handled, so this must
  // only be called inside a catch block.
  if (!gExceptionReport) throw;
  try {
    throw;
  } catch (const std::exception& e) {
    // Only std::exception is caught here; an exception of any other type leaves this function.
    gExceptionReport(e);
  }
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (!owner_) return;
  owner_->components_.push_back(this);
  // A child made while its owner is loading starts out loading too, so its EndLoading and Loaded
  // come with the owner's.
  loading_ = owner_->loading_;
  owner_->Notify(this, TOperation::opInsert);
}

TComponent::~TComponent() {
  // Set before the children go, so their removals do not notify this half-destroyed owner, as the
  // check below shows.
  destroying_ = true;
  // Owned components go first, the last created first; each leaves the
  // list as it goes.
  while (!components_.empty()) delete components_.back();
  if (owner_) {
    auto& list = owner_->components_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // Not sent while the owner is itself being destroyed, since every sibling is going away too.
    if (!owner_->destroying_) owner_->Notify(this, TOperation::opRemove);
  }
}

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  const std::string old = name_;
  name_ = name;
  NameChanged(old);
}

void TComponent::BeginLoading() {
  loading_ = true;
  for (TComponent* c : components_) c->BeginLoading();
}

void TComponent::EndLoading() {
  if (!loading_) return;
  loading_ = false;
  // A copy: Loaded may create or destroy components.
  const std::vector<TComponent*> owned = components_;
  for (TComponent* c : owned)
    if (std::find(components_.begin(), components_.end(), c) != components_.end()) c->EndLoading();
  Loaded();
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::NameChanged(const std::string&) {}

void TComponent::Notify(TComponent* component, TOperation operation) {
  Notification(component, operation);
  // Iterating a copy lets a Notification handler create or destroy components without invalidating
  // the loop; each one is checked to still be in the list.
  const std::vector<TComponent*> owned = components_;
  for (TComponent* c : owned)
    if (std::find(components_.begin(), components_.end(), c) != components_.end())
      c->Notification(component, operation);
}

}  // namespace Dbfw
