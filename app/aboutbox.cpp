/*
 * Draws the program's icon in code and builds the about box from it: a fixed-size dialog with a
 * sunken panel holding the icon, the product name in larger bold type and the version text, above
 * a default OK button that accepts the dialog, placed at the centre of its screen.
 */
#include "app/aboutbox.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace Quill {

// Paints onto a transparent 64 by 64 pixmap, so the corners outside the page and quill stay
// see-through wherever the icon is shown.
QIcon ProgramIcon() {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x55, 0x55, 0x55), 2));
  p.setBrush(QColor(0xfa, 0xf6, 0xe8));
  p.drawRoundedRect(QRectF(10, 8, 40, 50), 3, 3);
  p.setPen(QPen(QColor(0xa0, 0xa0, 0xa0), 2));
  // Rule lines at y = 20, 27, 34, 41 and 48, five in all, inside the page's 8..58 height.
  for (int y = 20; y <= 48; y += 7) p.drawLine(16, y, 38, y);
  QPainterPath quill;
  quill.moveTo(30, 50);
  quill.cubicTo(38, 30, 48, 14, 60, 4);
  quill.cubicTo(56, 20, 46, 36, 30, 50);
  p.setPen(QPen(QColor(0x20, 0x50, 0x90), 1.5));
  p.setBrush(QColor(0x6a, 0x9a, 0xd0));
  p.drawPath(quill);
  return QIcon(pm);
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Quillmere"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(298, 238);

  auto* layout = new QVBoxLayout(this);
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  auto* inner = new QVBoxLayout(panel);
  auto* icon = new QLabel(panel);
  icon->setPixmap(ProgramIcon().pixmap(64, 64));
  auto* name = new QLabel(QString::fromLatin1(kProductName), panel);
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  name->setFont(big);
  auto* version = new QLabel(QString::fromLatin1(kVersionText), panel);
  inner->addWidget(icon, 0, Qt::AlignLeft);
  inner->addWidget(name);
  inner->addWidget(version);
  inner->addStretch();
  layout->addWidget(panel, 1);

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(OKButton, 0, Qt::AlignHCenter);

  // The size is already fixed at 298 by 238, so rect().center() is known here; the dialog's centre
  // is moved onto the centre of the screen's available area, and stays where it is when there is
  // no screen.
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

}  // namespace Quill
