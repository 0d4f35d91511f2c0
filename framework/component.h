// TComponent: a named object that may own others and is loaded with a form.
//
// Ownership: a component created with an owner is inserted into the owner's
// list and destroyed by it (the last created first) unless it is destroyed
// earlier, when it leaves the list.  The owner and every component it owns
// are told of each insertion and removal (Notification), so that a
// component can follow its neighbours: a session that names itself binds
// the databases and data sets of its owner, a data set forgets a data
// source that goes away.
//
// Loading: a form sets its properties from its stored description while
// BeginLoading..EndLoading brackets the work.  Meanwhile Loading() is true
// for the owner and every component it owns, and setters that would act
// (open a session, connect a database) only record the wish; EndLoading
// clears the flag and calls Loaded() on each owned component in creation
// order, where the recorded wishes are carried out.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace Dbfw {

enum class TOperation { opInsert, opRemove };

// The application's exception report: where an exception that no caller can
// take goes (an error while a form loads, for one).  The program installs
// its report (a message box); with none installed ReportException rethrows.
using TExceptionReport = std::function<void(const std::exception& e)>;
void SetExceptionReport(TExceptionReport report);
// Inside a catch block: hands the exception being handled to the report.
void ReportException();

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(static_cast<std::size_t>(index)); }

  bool Loading() const { return loading_; }
  // The form-loading bracket over this component and those it owns.
  void BeginLoading();
  void EndLoading();

 protected:
  // After loading: carry out what the stored properties asked for.
  virtual void Loaded() {}
  // component was inserted into or removed from the owner's list (sent to
  // the owner and every component it owns, the one concerned included).
  virtual void Notification(TComponent* component, TOperation operation);
  // The name changed (old name given).
  virtual void NameChanged(const std::string& oldName);

 private:
  void Notify(TComponent* component, TOperation operation);

  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;
  bool loading_ = false;
  bool destroying_ = false;
};

}  // namespace Dbfw
