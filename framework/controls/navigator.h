// TDBNavigator: a row of buttons that move a data set (first, prior, next,
// last).  A button press is reported through the Clicked signal with the
// button's kind; with a data source attached (SetDataSource) the press also
// moves the data set, and the buttons follow it: First and Prior are
// disabled at the first record, Next and Last at the last, all of them
// while the data set is closed or empty.  Until a data source is attached
// every button is disabled.
#pragma once

#include <QToolButton>
#include <QWidget>
#include <array>
#include <memory>

namespace Dbfw {

class TDataLink;
class TDataSource;

class TDBNavigator : public QWidget {
  Q_OBJECT

 public:
  enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbCount };

  explicit TDBNavigator(QWidget* parent = nullptr);
  ~TDBNavigator() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);
  // Moves the data set as the button says (nothing without one).
  void BtnClick(TNavigateBtn button);
  // Enables the buttons by the data set's position.
  void UpdateButtons();

  QToolButton* Button(TNavigateBtn b) const { return buttons_[b]; }
  // Enables or disables the buttons (the data link decides, once attached).
  void SetButtonsEnabled(bool first, bool prior, bool next, bool last);

 signals:
  void Clicked(Dbfw::TDBNavigator::TNavigateBtn button);

 private:
  std::array<QToolButton*, nbCount> buttons_{};
  std::unique_ptr<TDataLink> link_;
};

}  // namespace Dbfw
