#include "app/mainform.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <unistd.h>

#include "access/table.h"
#include "app/aboutbox.h"
#include "app/codepage.h"
#include "app/faqlist.h"
#include "app/helpwindow.h"
#include "app/userprompts.h"
#include "engine/datafile/datafile.h"
#include "framework/controls/dbgrid.h"
#include "framework/controls/dbmemo.h"
#include "framework/controls/fieldtext.h"
#include "framework/controls/navigator.h"
#include "framework/fields.h"

namespace Quill {

namespace {

constexpr int kDesignWidth = 490;
constexpr int kDesignHeight = 480;
constexpr int kMinimumSide = 400;
constexpr int kPanelHeight = 41;
constexpr int kGroupHeight = 183;

enum class TGlyph { Add, Edit, Delete, Up, Down };

// The tool buttons' pictures, drawn rather than shipped as image files.
QIcon MakeGlyph(TGlyph glyph) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor(0x20, 0x50, 0x90), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  switch (glyph) {
    case TGlyph::Add:
      p.setPen(QPen(QColor(0x1f, 0x7a, 0x2e), 2.6, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
      p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
      break;
    case TGlyph::Edit: {
      p.drawLine(QPointF(3, 13), QPointF(12.5, 3.5));
      p.setPen(QPen(QColor(0x90, 0x60, 0x10), 1.5));
      p.drawLine(QPointF(2.5, 13.5), QPointF(5, 13));
      break;
    }
    case TGlyph::Delete:
      p.setPen(QPen(QColor(0xb0, 0x20, 0x20), 2.6, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
      p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
      break;
    case TGlyph::Up:
    case TGlyph::Down: {
      QPainterPath path;
      bool up = glyph == TGlyph::Up;
      path.moveTo(8, up ? 2.5 : 13.5);
      path.lineTo(13.5, up ? 10 : 6);
      path.lineTo(2.5, up ? 10 : 6);
      path.closeSubpath();
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x20, 0x50, 0x90));
      p.drawPath(path);
      break;
    }
  }
  return QIcon(pm);
}

}  // namespace

std::string FaqFilterText(const std::string& name) {
  std::string text = "FAQName ='";
  for (char c : name) {
    if (c == '\'') text += '\'';
    text += c;
  }
  text += '\'';
  return text;
}

QString ProgramDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return QStringLiteral("./");
  buf[n] = '\0';
  QString dir = QFileInfo(QString::fromLocal8Bit(buf)).absolutePath();
  if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
  return dir;
}

TForm1::TForm1(const QString& programDir, IUserPrompts& prompts, QWidget* parent)
    : QMainWindow(parent), programDir_(programDir), prompts_(prompts) {
  if (!programDir_.endsWith(QLatin1Char('/'))) programDir_ += QLatin1Char('/');
  setWindowTitle(QStringLiteral("Quillmere"));
  setMinimumSize(kMinimumSide, kMinimumSide);
  resize(kDesignWidth, kDesignHeight);
  BuildTable();
  BuildActions();
  BuildMenus();

  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  setCentralWidget(central);
  BuildPanel();
  column->addWidget(Panel1);
  BuildBody();
  column->addWidget(Grid, 1);
  column->addWidget(GroupBox1);
  statusBar()->setSizeGripEnabled(true);

  if (QScreen* screen = this->screen()) {
    QRect avail = screen->availableGeometry();
    move(avail.center() - QPoint(kDesignWidth / 2, kDesignHeight / 2));
  }
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
  try {
    DBTable->Close();
  } catch (...) {
    // Closing gives everything back whatever it reports; nobody is left to
    // tell.
  }
}

void TForm1::BuildTable() {
  // The controls show field values through the program's one conversion.
  Dbfw::SetFieldTextDecoder([](const std::string& bytes) { return FromCodePage(bytes); });
  tableOwner_ = std::make_unique<Dbfw::TComponent>();
  DBTable = new Dbcomps::TVellumTable(tableOwner_.get());
  DBTable->SetName("DBTable");
  DBTable->SetIndexFieldNames("Auto");
  DBTable->SetLockRetryCount(15);
  DBTable->SetLockWaitTime(100);
  DBTable->SetForceBufferFlush(false);
  DBTable->SetExclusive(false);
  DBTable->SetReadOnly(false);
  DBTable->SetFilterOptions(0);
  auto field = [this](auto* f, const char* name, const char* label) {
    f->SetName(std::string("DBTable") + name);
    f->SetFieldName(name);
    f->SetDisplayLabel(label);
    f->SetDataSet(DBTable);
    return f;
  };
  DBTableSubject = field(new Dbfw::TStringField(tableOwner_.get(), 100), "Subject", "Subject");
  DBTableDateAdded = field(new Dbfw::TDateField(tableOwner_.get()), "DateAdded", "Date Added");
  DBTableNote = field(new Dbfw::TMemoField(tableOwner_.get()), "Note", "Note");
  DBTableFAQName = field(new Dbfw::TStringField(tableOwner_.get(), 50), "FAQName", "FAQName");
  DataSource1 = new Dbfw::TDataSource(tableOwner_.get());
  DataSource1->SetName("DataSource1");
  DataSource1->SetDataSet(DBTable);
}

void TForm1::OpenTable() {
  DBTable->SetTableName(QFile::encodeName(programDir_ + QLatin1String(kDataFileName)).toStdString());
  DBTable->Open();
  ComboBox1Change();
}

QAction* TForm1::MakeAction(const QString& text, void (TForm1::*handler)()) {
  auto* a = new QAction(text, this);
  connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
  return a;
}

void TForm1::BuildActions() {
  Exit1 = MakeAction(QStringLiteral("&Exit"), &TForm1::Exit1Click);
  NewFaq1 = MakeAction(QStringLiteral("New FAQ"), &TForm1::NewFaq1Click);
  DeleteFAQ1 = MakeAction(QStringLiteral("Delete FAQ"), &TForm1::DeleteFAQ1Click);
  Add1 = MakeAction(QStringLiteral("&Add Subject"), &TForm1::Add1Click);
  Edit1 = MakeAction(QStringLiteral("&Edit Subject"), &TForm1::Edit1Click);
  Delete1 = MakeAction(QStringLiteral("&Delete Subject"), &TForm1::Delete1Click);
  MoveUp1 = MakeAction(QStringLiteral("Move Subject Up"), &TForm1::SpeedButton4Click);
  MoveDown1 = MakeAction(QStringLiteral("Move Subject Down"), &TForm1::SpeedButton5Click);
  AsHTML1 = MakeAction(QStringLiteral("As HTML"), &TForm1::AsHTML1Click);
  AsText1 = MakeAction(QStringLiteral("As Text"), &TForm1::AsText1Click);
  Help2 = MakeAction(QStringLiteral("&Help"), &TForm1::Help2Click);
  About1 = MakeAction(QStringLiteral("&About"), &TForm1::About1Click);

  Add1->setIcon(MakeGlyph(TGlyph::Add));
  Edit1->setIcon(MakeGlyph(TGlyph::Edit));
  Delete1->setIcon(MakeGlyph(TGlyph::Delete));
  MoveUp1->setIcon(MakeGlyph(TGlyph::Up));
  MoveDown1->setIcon(MakeGlyph(TGlyph::Down));
  Add1->setToolTip(QStringLiteral("Add Subject"));
  Edit1->setToolTip(QStringLiteral("Edit Subject"));
  Delete1->setToolTip(QStringLiteral("Delete Subject"));
  Help2->setShortcut(QKeySequence::HelpContents);
}

void TForm1::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->addAction(Exit1);
  QMenu* faq = menuBar()->addMenu(QStringLiteral("&FAQ"));
  faq->addAction(NewFaq1);
  faq->addAction(DeleteFAQ1);
  faq->addSeparator();
  faq->addAction(Add1);
  faq->addAction(Edit1);
  faq->addAction(Delete1);
  faq->addSeparator();
  QMenu* exportMenu = faq->addMenu(QStringLiteral("Export FAQ"));
  exportMenu->addAction(AsHTML1);
  exportMenu->addAction(AsText1);
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(Help2);
  help->addAction(About1);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->addAction(Add1);
  PopupMenu1->addAction(Edit1);
  PopupMenu1->addAction(Delete1);
  // The pop-up names its entries without accelerators.
  for (QAction* a : PopupMenu1->actions()) a->setIconVisibleInMenu(true);
}

void TForm1::BuildPanel() {
  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFixedHeight(kPanelHeight);

  auto makeButton = [this](QAction* action, const QString& hint, int left) {
    auto* b = new QToolButton(Panel1);
    b->setDefaultAction(action);
    b->setToolTip(hint);
    b->setAutoRaise(true);  // flat
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setGeometry(left, 9, 23, 22);
    return b;
  };
  SpeedButton1 = makeButton(Add1, QStringLiteral("Add Subject"), 8);
  SpeedButton2 = makeButton(Edit1, QStringLiteral("Edit Subject"), 32);
  SpeedButton3 = makeButton(Delete1, QStringLiteral("Delete Subject"), 56);
  SpeedButton4 = makeButton(MoveUp1, QStringLiteral("Move Subject Up"), 84);
  SpeedButton5 = makeButton(MoveDown1, QStringLiteral("Move Subject Down"), 107);

  auto* label = new QLabel(QStringLiteral("FAQ List:"), Panel1);
  label->setGeometry(140, 12, 52, 16);
  ComboBox1 = new QComboBox(Panel1);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->setEditable(false);  // a drop-down list, not sorted
  ComboBox1->setToolTip(QStringLiteral("Select Which FAQ List To View"));
  ComboBox1->setGeometry(194, 9, 137, 23);
  label->setBuddy(ComboBox1);
  connect(ComboBox1, qOverload<int>(&QComboBox::activated), this, [this](int) { ComboBox1Change(); });

  DBNavigator1 = new Dbfw::TDBNavigator(Panel1);
  DBNavigator1->SetDataSource(DataSource1);
  DBNavigator1->adjustSize();
}

void TForm1::BuildBody() {
  auto* grid = new Dbfw::TDBGrid(this);
  Grid = grid;
  Grid->setObjectName(QStringLiteral("Grid"));
  grid->SetColumns({{"Subject", QStringLiteral("Subject"), 0}, {"DateAdded", QStringLiteral("Date Added"), 0}});
  grid->SetDataSource(DataSource1);
  grid->ConfirmDelete = [this](const QString& question) {
    return prompts_.MessageDlg(this, question, IUserPrompts::mtConfirmation, IUserPrompts::mbOKCancel) ==
           IUserPrompts::mrOK;
  };
  Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  Grid->setSelectionMode(QAbstractItemView::SingleSelection);
  Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Grid->setShowGrid(true);
  Grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  Grid->horizontalHeader()->setStretchLastSection(false);
  Grid->verticalHeader()->setVisible(true);  // the row indicator
  Grid->verticalHeader()->setDefaultSectionSize(20);
  Grid->setColumnWidth(0, 400);
  Grid->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Grid, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { PopupMenu1->popup(Grid->viewport()->mapToGlobal(pos)); });

  GroupBox1 = new QGroupBox(QStringLiteral("Subject Description"), this);
  GroupBox1->setFixedHeight(kGroupHeight);
  auto* inner = new QVBoxLayout(GroupBox1);
  auto* memo = new Dbfw::TDBMemo(GroupBox1);
  memo->SetDataSource(DataSource1);
  memo->SetDataField("Note");
  DBMemo1 = memo;
  DBMemo1->setObjectName(QStringLiteral("DBMemo1"));
  DBMemo1->setReadOnly(true);
  DBMemo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  DBMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  DBMemo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  DBMemo1->installEventFilter(this);
  inner->addWidget(DBMemo1);
}

void TForm1::FormCreate() {
  const QString dataFile = programDir_ + QLatin1String(kDataFileName);
  if (!QFileInfo::exists(dataFile)) {
    prompts_.MessageDlg(this, QString::fromLatin1(kMissingTableMessage), IUserPrompts::mtInformation,
                        IUserPrompts::mbOK);
    return;
  }
  tableFound_ = true;
  const QString listFile = programDir_ + QLatin1String(kFaqListName);
  if (QFileInfo::exists(listFile)) {
    ComboBox1->clear();
    ComboBox1->addItems(ReadFaqList(listFile));
  }
  ComboBox1->setCurrentIndex(ComboBox1->count() > 0 ? 0 : -1);
  // A table that does not open (a damaged file, a field of the wrong type
  // or size, no index on Auto) is reported; the window runs without it.
  try {
    OpenTable();
  } catch (const std::exception&) {
    try {
      Dbfw::ReportException();
    } catch (const std::exception& e) {
      prompts_.MessageDlg(this, FromCodePage(e.what()), IUserPrompts::mtError, IUserPrompts::mbOK);
    }
  }
}

void TForm1::FormResize() {
  // The minimum size keeps the window at 400 x 400 or more; a window manager
  // that ignores it is corrected here.
  if (width() < kMinimumSide) resize(kMinimumSide, height());
  if (height() < kMinimumSide) resize(width(), kMinimumSide);
  const int w = Grid->width();
  Grid->setColumnWidth(0, static_cast<int>(w * 0.8));
  Grid->setColumnWidth(1, static_cast<int>(w * 0.18));
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // The grid gets its new size from the layout; lay out first so that the
  // column widths follow the grid's final width.
  if (centralWidget() && centralWidget()->layout()) centralWidget()->layout()->activate();
  if (DBNavigator1)
    DBNavigator1->move(Panel1->width() - DBNavigator1->width() - 8, (kPanelHeight - DBNavigator1->height()) / 2);
  FormResize();
}

void TForm1::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // Without the table faq.lst was never read: writing the chooser back would
  // replace the stored names, so the file is left as it was.
  if (!tableFound_) return;
  QStringList names;
  for (int i = 0; i < ComboBox1->count(); ++i) names.append(ComboBox1->itemText(i));
  try {
    WriteFaqList(programDir_ + QLatin1String(kFaqListName), names);
  } catch (const std::exception& e) {
    prompts_.MessageDlg(this, QString::fromStdString(e.what()), IUserPrompts::mtError, IUserPrompts::mbOK);
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormDestroy();
  QMainWindow::closeEvent(event);
}

void TForm1::Exit1Click() {
  DBTable->Close();
  close();
}

void TForm1::Help2Click() {
  if (!helpWindow_) helpWindow_ = new THelpWindow(HelpFilePath(programDir_), this);
  static_cast<THelpWindow*>(helpWindow_)->ShowTopic(QStringLiteral("WELCOME"));
}

void TForm1::About1Click() {
  TAboutBox box(this);
  prompts_.ExecDialog(box);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == DBMemo1) {
    if (event->type() == QEvent::FocusIn) DBMemo1Enter();
    else if (event->type() == QEvent::FocusOut) DBMemo1Exit();
  }
  return QMainWindow::eventFilter(watched, event);
}

void TForm1::DBMemo1Enter() { statusBar()->showMessage(QString::fromLatin1(kMemoHint)); }

void TForm1::DBMemo1Exit() { statusBar()->clearMessage(); }

// The subject, FAQ and export commands arrive with the table component.
void TForm1::NewFaq1Click() {}
void TForm1::DeleteFAQ1Click() {}
void TForm1::Add1Click() {}
void TForm1::Edit1Click() {}
void TForm1::Delete1Click() {}
void TForm1::SpeedButton4Click() {}
void TForm1::SpeedButton5Click() {}
void TForm1::AsHTML1Click() {}
void TForm1::AsText1Click() {}
void TForm1::ComboBox1Change() {
  DBTable->SetFilter(FaqFilterText(ToCodePageOrThrow(ComboBox1->currentText())));
  DBTable->SetFiltered(true);
}

}  // namespace Quill
