// TDBNavigator: a row of buttons that move a data set (first, prior, next,
// last, and the editing buttons when shown).  Which buttons are visible is
// set with SetVisibleButtons; a button press is reported through the
// Clicked signal with the button's kind.  Until a data source is attached
// every button is disabled.
#pragma once

#include <QToolButton>
#include <QWidget>
#include <array>

namespace Dbfw {

class TDBNavigator : public QWidget {
  Q_OBJECT

 public:
  enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbCount };

  explicit TDBNavigator(QWidget* parent = nullptr);

  QToolButton* Button(TNavigateBtn b) const { return buttons_[b]; }
  // Enables or disables the buttons (the data link decides, once attached).
  void SetButtonsEnabled(bool first, bool prior, bool next, bool last);

 signals:
  void Clicked(Dbfw::TDBNavigator::TNavigateBtn button);

 private:
  std::array<QToolButton*, nbCount> buttons_{};
};

}  // namespace Dbfw
