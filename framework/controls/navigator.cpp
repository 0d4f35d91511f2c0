/*
 * Builds a row of four tool buttons that step a data set to its first, prior, next or last record
 * and keeps their enabled state in step with that data set. A private TDataLink subclass calls
 * UpdateButtons on every activation, change, scroll or editing notice it receives. A click goes
 * first to BtnClick, which moves the data set, and only then out through the Clicked signal.
 */
#include "framework/controls/navigator.h"

#include <QHBoxLayout>
#include <QStyle>

#include "framework/dataset.h"

namespace Dbfw {

namespace {

class TNavDataLink : public TDataLink {
 public:
  explicit TNavDataLink(TDBNavigator& nav) : nav_(nav) {}

 protected:
  void ActiveChanged() override { nav_.UpdateButtons(); }
  void DataSetChanged() override { nav_.UpdateButtons(); }
  void DataSetScrolled(int) override { nav_.UpdateButtons(); }
  void EditingChanged() override { nav_.UpdateButtons(); }

 private:
  TDBNavigator& nav_;
};

}  // namespace

TDBNavigator::TDBNavigator(QWidget* parent) : QWidget(parent), link_(std::make_unique<TNavDataLink>(*this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  struct TSpec {
    QStyle::StandardPixmap icon;
    const char* hint;
  };
  // Indexed by TNavigateBtn, so the order here must match nbFirst through nbLast.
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
    connect(b, &QToolButton::clicked, this, [this, i] {
      BtnClick(static_cast<TNavigateBtn>(i));
      emit Clicked(static_cast<TNavigateBtn>(i));
    });
  }
}

void TDBNavigator::SetButtonsEnabled(bool first, bool prior, bool next, bool last) {
  buttons_[nbFirst]->setEnabled(first);
  buttons_[nbPrior]->setEnabled(prior);
  buttons_[nbNext]->setEnabled(next);
  buttons_[nbLast]->setEnabled(last);
}

// Destroys the link inside the body, so it leaves its source's link list and the data set shrinks
// its ring before the QWidget base deletes the buttons.
TDBNavigator::~TDBNavigator() { link_.reset(); }

TDataSource* TDBNavigator::DataSource() const { return link_->DataSource(); }

void TDBNavigator::SetDataSource(TDataSource* source) {
  link_->SetDataSource(source);
  UpdateButtons();
}

void TDBNavigator::BtnClick(TNavigateBtn button) {
  TDataSet* ds = link_->DataSet();
  if (!ds || !link_->Active()) return;
  switch (button) {
    case nbFirst:
      ds->First();
      break;
    case nbPrior:
      ds->Prior();
      break;
    case nbNext:
      ds->Next();
      break;
    case nbLast:
      ds->Last();
      break;
    default:
      break;
  }
  // Also covers a move made while the data set holds its notices under DisableControls, when the
  // link hears nothing.
  UpdateButtons();
}

void TDBNavigator::UpdateButtons() {
  TDataSet* ds = link_ ? link_->DataSet() : nullptr;
  // Without a data source the buttons keep whatever SetButtonsEnabled last set.
  if (!link_ || !link_->DataSource()) return;
  if (!ds || !link_->Active() || ds->IsEmpty()) {
    SetButtonsEnabled(false, false, false, false);
    return;
  }
  // Bof is true right after First, so on the first record First and Prior turn off; Eof turns Next
  // and Last off after Last or a failed step past the end.
  const bool upEnabled = !ds->Bof();
  const bool downEnabled = !ds->Eof();
  SetButtonsEnabled(upEnabled, upEnabled, downEnabled, downEnabled);
}

}  // namespace Dbfw
