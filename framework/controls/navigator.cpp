#include "framework/controls/navigator.h"

#include <QHBoxLayout>
#include <QStyle>

namespace Dbfw {

TDBNavigator::TDBNavigator(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  struct TSpec {
    QStyle::StandardPixmap icon;
    const char* hint;
  };
  const TSpec specs[nbCount] = {
      {QStyle::SP_MediaSkipBackward, "First record"},
      {QStyle::SP_MediaSeekBackward, "Prior record"},
      {QStyle::SP_MediaSeekForward, "Next record"},
      {QStyle::SP_MediaSkipForward, "Last record"},
  };
  for (int i = 0; i < nbCount; ++i) {
    auto* b = new QToolButton(this);
    b->setIcon(style()->standardIcon(specs[i].icon));
    b->setToolTip(QString::fromLatin1(specs[i].hint));
    b->setAutoRaise(false);
    b->setFixedSize(25, 25);
    b->setEnabled(false);
    layout->addWidget(b);
    buttons_[i] = b;
    connect(b, &QToolButton::clicked, this, [this, i] { emit Clicked(static_cast<TNavigateBtn>(i)); });
  }
}

void TDBNavigator::SetButtonsEnabled(bool first, bool prior, bool next, bool last) {
  buttons_[nbFirst]->setEnabled(first);
  buttons_[nbPrior]->setEnabled(prior);
  buttons_[nbNext]->setEnabled(next);
  buttons_[nbLast]->setEnabled(last);
}

}  // namespace Dbfw
