/*
 * Builds the fixed-size subject editor and routes every close through one check. The constructor
 * lays out the question line, the answer box and the OK/Cancel buttons, centres the dialog on the
 * screen of its parent's top-level window, then calls FormCreate to set the may-close flag. Each
 * button's handler runs before accept() or reject(), so the flag is already decided when done()
 * reads it through FormCloseQuery. Escape and the close box reach done() through reject() with the
 * flag left as it was.
 */
#include "app/subjecteditor.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "app/application.h"

namespace Quill {

namespace {
// The dialog's fixed size in pixels. The centring code below uses the same two numbers, so the
// size and the centring stay in step.
constexpr int kClientWidth = 511;
constexpr int kClientHeight = 353;
}  // namespace

TOKBottomDlg::TOKBottomDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Faq Subject"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 8, 8, 8);

  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::StyledPanel);
  bevel->setFrameShadow(QFrame::Sunken);
  auto* questionRow = new QHBoxLayout(bevel);
  auto* label = new QLabel(QStringLiteral("Question:"), bevel);
  Edit2 = new QLineEdit(bevel);
  Edit2->setObjectName(QStringLiteral("Edit2"));
  Edit2->setMaxLength(kQuestionMaxLength);
  Edit2->setFixedWidth(393);
  label->setBuddy(Edit2);
  questionRow->addWidget(label);
  questionRow->addWidget(Edit2);
  questionRow->addStretch(1);
  column->addWidget(bevel);

  auto* answer = new QGroupBox(QStringLiteral("Answer:"), this);
  auto* answerBox = new QVBoxLayout(answer);
  Memo1 = new QPlainTextEdit(answer);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Tab moves on to the buttons, as in every other dialog.
  Memo1->setTabChangesFocus(true);
  answerBox->addWidget(Memo1);
  column->addWidget(answer, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
  BitBtn2 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
  // OK is the default button, so Enter in the question line presses it and runs the same check; in
  // the answer box Enter inserts a line break instead.
  BitBtn1->setDefault(true);
  buttons->addWidget(BitBtn1);
  buttons->addWidget(BitBtn2);
  buttons->addStretch(1);
  column->addLayout(buttons);

  connect(BitBtn1, &QPushButton::clicked, this, [this] {
    BitBtn1Click();
    accept();
  });
  connect(BitBtn2, &QPushButton::clicked, this, [this] {
    BitBtn2Click();
    reject();
  });

  // Uses the screen of the parent's top-level window, or the dialog's own screen when there is no
  // parent. With no screen at all the dialog stays where Qt places it.
  const QWidget* over = parent ? parent->window() : nullptr;
  if (QScreen* screen = over ? over->screen() : this->screen()) {
    const QRect avail = screen->availableGeometry();
    // For an available area of 1920x1040 at the origin, the centre (959, 519) minus (255, 176)
    // puts the top-left corner at (704, 343).
    move(avail.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
  }
  FormCreate();
}

QString TOKBottomDlg::Question() const { return Edit2->text(); }

QString TOKBottomDlg::Answer() const { return Memo1->toPlainText(); }

void TOKBottomDlg::SetQuestion(const QString& text) { Edit2->setText(text); }

void TOKBottomDlg::SetAnswer(const QString& text) { Memo1->setPlainText(text); }

void TOKBottomDlg::FormCreate() { mayClose_ = true; }

// The edit already caps the question at kQuestionMaxLength characters, so only emptiness is
// checked here.
void TOKBottomDlg::BitBtn1Click() { mayClose_ = !Edit2->text().isEmpty() && !Memo1->toPlainText().isEmpty(); }

void TOKBottomDlg::BitBtn2Click() { mayClose_ = true; }

void TOKBottomDlg::done(int result) {
  // The session ending closes the editor whatever it holds, as Cancel:
  // nothing half-typed reaches the table.
  if (EndRequested()) return QDialog::done(QDialog::Rejected);
  // A false flag returns without calling QDialog::done, so exec() keeps running and both texts
  // stay as typed.
  if (!FormCloseQuery()) return;
  QDialog::done(result);
}

}  // namespace Quill
