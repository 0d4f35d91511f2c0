#include "app/mainform.h"

#include <QApplication>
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
#include <QStyle>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>
#include <unistd.h>

#include "access/table.h"
#include "app/aboutbox.h"
#include "app/codepage.h"
#include "app/faqexport.h"
#include "app/faqlist.h"
#include "app/helpwindow.h"
#include "app/subjecteditor.h"
#include "app/userprompts.h"
#include "access/database.h"
#include "access/errors.h"
#include "engine/base/cleanup.h"
#include "engine/base/errors.h"
#include "engine/base/textconv.h"
#include "framework/component.h"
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
constexpr int kChooserWidth = 137;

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
  // The status bar's single text is a label of its own rather than a
  // temporary message: Qt clears temporary messages whenever a menu or the
  // menu bar reports an (empty) status tip, and the memo hint must change
  // only with the memo's focus.
  statusText_ = new QLabel(statusBar());
  statusText_->setObjectName(QStringLiteral("StatusText"));
  statusBar()->addWidget(statusText_, 1);

  if (QScreen* screen = this->screen()) {
    QRect avail = screen->availableGeometry();
    move(avail.center() - QPoint(kDesignWidth / 2, kDesignHeight / 2));
  }
  // FormCreate runs inside the window's creation, but its errors (an
  // unreadable faq.lst, a table that cannot be opened) must not keep the
  // window from opening: they go to the exception report, and what
  // FormCreate did not reach stays undone (the table closed).
  try {
    FormCreate();
  } catch (const std::exception&) {
    Dbfw::ReportException();
  }
  // The window opens with the subjects in the keyboard's hands.
  Grid->setFocus(Qt::OtherFocusReason);
}

TForm1::~TForm1() {
  FormDestroy();
  // The chooser goes with the window's children, after this part of the
  // window is gone: it must not call back.
  ComboBox1->model()->disconnect(this);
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
  connect(a, &QAction::triggered, this, [this, handler] {
    // While a command runs (and the message boxes and dialogs it shows) the
    // grid is not refreshed under it: the command holds a position.
    ++commandsRunning_;
    Dbbase::TFinally done([this] { --commandsRunning_; });
    (this->*handler)();
  });
  return a;
}

void TForm1::WatchOtherCopies() {
  if (commandsRunning_ > 0 || QApplication::activeModalWidget() || !DBTable->Active() ||
      DBTable->State() != Dbfw::dsBrowse)
    return;
  Dbdata::TDataFile* file = DBTable->Handle();
  // Reads the three files' change counters (one header read each); nothing
  // is read further unless another copy moved one.
  if (!file || !file->AnyChangeCounterMoved()) return;
  ++otherCopyRefreshes_;
  try {
    // The rows around the current subject are read again; it stays current
    // while it exists (a deleted one gives way to its neighbour).
    DBTable->Refresh();
  } catch (const std::exception&) {
    // A table locked or being written right now: the next tick tries
    // again, and no message box pops up once a second.
  }
}

void TForm1::BuildActions() {
  Exit1 = MakeAction(QStringLiteral("&Exit"), &TForm1::Exit1Click);
  // Ctrl+Q as on every Linux desktop (named outright: the standard Quit key
  // is empty under some platform themes).
  Exit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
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
  // The pop-up shares the menu's actions, so it shows the same pictures and
  // the same underlined mnemonics as the FAQ menu.
  for (QAction* a : PopupMenu1->actions()) a->setIconVisibleInMenu(true);
}

void TForm1::BuildPanel() {
  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFixedHeight(kPanelHeight);
  // A row layout rather than fixed places: the label takes the width its
  // font needs, and when the window is narrow the chooser gives up width
  // (down to a few characters and its arrow) so that the navigator, held at
  // the right edge, never covers it.
  auto* row = new QHBoxLayout(Panel1);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(0);

  // The buttons stand at 8, 32, 56, 84 and 107.
  auto makeButton = [this, row](QAction* action, const QString& hint, int gapBefore) {
    auto* b = new QToolButton(Panel1);
    b->setDefaultAction(action);
    b->setToolTip(hint);
    b->setAutoRaise(true);  // flat
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setFixedSize(23, 22);
    // Speed buttons are for the mouse: Tab passes them by (a focused one
    // would run its command on Return or Space), the keyboard reaches the
    // same commands through the menus.
    b->setFocusPolicy(Qt::NoFocus);
    row->addSpacing(gapBefore);
    row->addWidget(b);
    return b;
  };
  SpeedButton1 = makeButton(Add1, QStringLiteral("Add Subject"), 0);
  SpeedButton2 = makeButton(Edit1, QStringLiteral("Edit Subject"), 1);
  SpeedButton3 = makeButton(Delete1, QStringLiteral("Delete Subject"), 1);
  SpeedButton4 = makeButton(MoveUp1, QStringLiteral("Move Subject Up"), 5);
  SpeedButton5 = makeButton(MoveDown1, QStringLiteral("Move Subject Down"), 0);

  auto* label = new QLabel(QStringLiteral("FAQ List:"), Panel1);
  label->setObjectName(QStringLiteral("FaqListLabel"));
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addSpacing(10);
  row->addWidget(label);
  ComboBox1 = new QComboBox(Panel1);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->setEditable(false);  // a drop-down list, not sorted
  ComboBox1->setToolTip(QStringLiteral("Select Which FAQ List To View"));
  // 137 pixels wide when there is room, whatever the names (the drop-down
  // list widens itself to show them whole); in a narrow window as little as
  // two characters and the arrow.
  ComboBox1->setMinimumContentsLength(2);
  ComboBox1->setMaximumWidth(kChooserWidth);
  ComboBox1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  label->setBuddy(ComboBox1);
  row->addSpacing(6);
  row->addWidget(ComboBox1, 1);
  connect(ComboBox1, qOverload<int>(&QComboBox::activated), this, [this](int) { ComboBox1Change(); });
  // Any change to the list of names, by whichever command, reaches faq.lst.
  QAbstractItemModel* names = ComboBox1->model();
  connect(names, &QAbstractItemModel::rowsInserted, this, &TForm1::FaqListChanged);
  connect(names, &QAbstractItemModel::rowsRemoved, this, &TForm1::FaqListChanged);
  connect(names, &QAbstractItemModel::rowsMoved, this, &TForm1::FaqListChanged);
  connect(names, &QAbstractItemModel::dataChanged, this, &TForm1::FaqListChanged);
  connect(names, &QAbstractItemModel::modelReset, this, &TForm1::FaqListChanged);
  connect(names, &QAbstractItemModel::layoutChanged, this, &TForm1::FaqListChanged);

  row->addSpacing(6);
  row->addStretch(0);
  DBNavigator1 = new Dbfw::TDBNavigator(Panel1);
  DBNavigator1->SetDataSource(DataSource1);
  DBNavigator1->adjustSize();
  DBNavigator1->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(DBNavigator1);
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
  Grid->viewport()->installEventFilter(this);
  inner->addWidget(DBMemo1);
}

void TForm1::StartWatchingOtherCopies() {
  auto* timer = new QTimer(this);
  timer->setInterval(kOtherCopyCheckMs);
  connect(timer, &QTimer::timeout, this, &TForm1::WatchOtherCopies);
  timer->start();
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
    // Read before the chooser changes: a list that cannot be read leaves it
    // empty and faq.lst unwritten for the whole run.
    const QStringList names = ReadFaqList(listFile);
    ComboBox1->clear();
    ComboBox1->addItems(names);
  }
  savedNames_ = ChooserNames();
  listLoaded_ = true;
  ComboBox1->setCurrentIndex(ComboBox1->count() > 0 ? 0 : -1);
  // A table that does not open (a damaged file, a field of the wrong type
  // or size, no index on Auto) is reported; the window runs without it.
  try {
    OpenTable();
    StartWatchingOtherCopies();
  } catch (const std::exception&) {
    try {
      Dbfw::ReportException();
    } catch (const std::exception& e) {
      prompts_.MessageDlg(this, ExceptionText(e.what()), IUserPrompts::mtError, IUserPrompts::mbOK);
    }
  }
}

void TForm1::FormResize() {
  // The minimum size keeps the window at 400 x 400 or more; a window manager
  // that ignores it is corrected here.
  if (width() < kMinimumSide) resize(kMinimumSide, height());
  if (height() < kMinimumSide) resize(width(), kMinimumSide);
  // The grid's width is the width its columns can take: the row indicator
  // and the vertical scroll bar lie outside it, so both columns show whole
  // without a horizontal scroll bar.
  const int w = Grid->viewport()->width();
  int subject = static_cast<int>(w * 0.8);
  int date = static_cast<int>(w * 0.18);
  // With a large font (or a high dpi) the date column needs more than its
  // share: the width its title and its widest date need is taken from the
  // subject column, so both still fit as before.  The title is measured as
  // the header draws it (bold while its column is highlighted, which is
  // what the header's own size hint measures), the date in the grid's font
  // between the cell's margins and its grid line.
  const QHeaderView* header = Grid->horizontalHeader();
  const int title = header->sectionSizeHint(1) + 2;  // and the section's two border lines
  const QFontMetrics cellFont = Grid->fontMetrics();
  int digit = 0;
  for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, cellFont.horizontalAdvance(QLatin1Char(c)));
  const int widestDate = 8 * digit + 2 * cellFont.horizontalAdvance(QLatin1Char('/'));  // "12/28/2026"
  const int cellMargins = 2 * (Grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, Grid) + 1) + 1;
  const int needed = std::max(title, widestDate + cellMargins);
  if (date < needed) {
    subject = std::max(0, subject - (needed - date));
    date = needed;
  }
  Grid->setColumnWidth(0, subject);
  Grid->setColumnWidth(1, date);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // The grid gets its new size from the layout; lay out first so that the
  // column widths follow the grid's final width.
  if (centralWidget() && centralWidget()->layout()) centralWidget()->layout()->activate();
  FormResize();
}

void TForm1::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // Without the table, or when it could not be read, faq.lst was never
  // read: writing the chooser back would replace the stored names, so the
  // file is left as it was.
  if (!listLoaded_) return;
  const QStringList names = ChooserNames();
  try {
    WriteFaqList(programDir_ + QLatin1String(kFaqListName), names);
    savedNames_ = names;
  } catch (const std::exception& e) {
    prompts_.MessageDlg(this, ExceptionText(e.what()), IUserPrompts::mtError, IUserPrompts::mbOK);
  }
}

QStringList TForm1::ChooserNames() const {
  QStringList names;
  for (int i = 0; i < ComboBox1->count(); ++i) names.append(ComboBox1->itemText(i));
  return names;
}

void TForm1::FaqListChanged() {
  // Before start-up has read the list (and after the closing write) there is
  // nothing to keep in step; selecting another name changes nothing here.
  if (!listLoaded_ || destroyed_) return;
  const QStringList names = ChooserNames();
  if (names == savedNames_) return;
  try {
    WriteFaqList(programDir_ + QLatin1String(kFaqListName), names);
    savedNames_ = names;
  } catch (const std::exception&) {
    // Called from the model's signals: the error goes to the report rather
    // than through Qt.  The next change, and closing, try again.
    Dbfw::ReportException();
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
  // The columns follow the width the grid's rows have, once the grid has it
  // (the window's own resize comes before its children are laid out).
  if (watched == Grid->viewport() && event->type() == QEvent::Resize) FormResize();
  if (watched == DBMemo1) {
    if (event->type() == QEvent::FocusIn) {
      DBMemo1Enter();
    } else if (event->type() == QEvent::FocusOut) {
      // A menu opening (the memo's own context menu, the menu bar) or another
      // window becoming active takes Qt's focus only for a while: the memo
      // is still the window's focused control, so the hint stays.
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) DBMemo1Exit();
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TForm1::DBMemo1Enter() { statusText_->setText(QString::fromLatin1(kMemoHint)); }

void TForm1::DBMemo1Exit() { statusText_->clear(); }

QString TForm1::StatusText() const { return statusText_->text(); }

// ---- subjects ---------------------------------------------------------------------------------

namespace {

// The grid, memo and navigator wait while a command walks the table and
// catch up once, when it is done (also when it fails).
class TControlsDisabled {
 public:
  explicit TControlsDisabled(Dbfw::TDataSet& dataSet) : dataSet_(dataSet) { dataSet_.DisableControls(); }
  ~TControlsDisabled() {
    try {
      dataSet_.EnableControls();
    } catch (...) {
      // Repainting reports its own errors; the command's error goes on.
    }
  }
  TControlsDisabled(const TControlsDisabled&) = delete;
  TControlsDisabled& operator=(const TControlsDisabled&) = delete;

 private:
  Dbfw::TDataSet& dataSet_;
};

// Runs change in one transaction of the table's database: every change it
// makes reaches the table, or none does.  A failure rolls back (which also
// cancels an edit left open and gives back the record locks taken meanwhile,
// as a transaction keeps them to its end) and goes on to the caller.
void AllOrNothing(Dbcomps::TVellumTable& table, const std::function<void()>& change) {
  table.CheckActive();
  Dbcomps::TVellumDatabase* database = table.Database();
  database->StartTransaction();
  try {
    change();
    database->Commit();
  } catch (...) {
    try {
      if (database->InTransaction()) database->Rollback();
    } catch (...) {
      // The change's error is the one to report; a rollback that fails
      // has still ended the transaction and dropped the cached changes.
    }
    throw;
  }
}

// A memo's text ("\n" between lines) as the table stores it (CR LF), and back.
QString StoredLineBreaks(QString text) { return text.replace(QLatin1Char('\n'), QLatin1String("\r\n")); }
QString ShownLineBreaks(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  return text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

}  // namespace

TForm1::TSubjectTexts TForm1::ReadSubjectTexts() const {
  return {DBTableDateAdded->AsString(), DBTableSubject->AsString(), DBTableFAQName->AsString(),
          DBTableNote->AsString()};
}

void TForm1::WriteSubjectTexts(const TSubjectTexts& texts) {
  DBTableDateAdded->SetAsString(texts.dateAdded);
  DBTableSubject->SetAsString(texts.subject);
  DBTableFAQName->SetAsString(texts.faqName);
  DBTableNote->SetAsString(texts.note);
}

bool TForm1::RunSubjectEditor(TOKBottomDlg& editor, std::string& question, std::string& answer) {
  for (;;) {
    if (prompts_.ExecDialog(editor) != QDialog::Accepted) return false;
    // Text the table cannot hold is refused before anything is written;
    // the editor comes back with what the user typed.
    try {
      question = ToCodePageOrThrow(editor.Question());
      answer = ToCodePageOrThrow(StoredLineBreaks(editor.Answer()));
      return true;
    } catch (const std::runtime_error& e) {
      prompts_.MessageDlg(this, ExceptionText(e.what()), IUserPrompts::mtWarning, IUserPrompts::mbOK);
    }
  }
}

void TForm1::Add1Click() {
  if (ComboBox1->currentText().isEmpty()) {
    prompts_.MessageDlg(this, QString::fromLatin1(kCreateFaqFirstMessage), IUserPrompts::mtInformation,
                        IUserPrompts::mbOK);
    return;
  }
  const std::string faqName = ToCodePageOrThrow(ComboBox1->currentText());
  TOKBottomDlg editor(this);
  std::string question, answer;
  if (!RunSubjectEditor(editor, question, answer)) return;
  AppendSubject(faqName, question, answer);
}

void TForm1::AppendSubject(const std::string& faqName, const std::string& question, const std::string& answer) {
  DBTable->Append();
  try {
    DBTableSubject->SetAsString(question);
    DBTableDateAdded->SetAsDateTime(Dbbase::CurrentDayNumber() - Dbbase::DateDelta);
    DBTableNote->SetAsString(answer);
    DBTableFAQName->SetAsString(faqName);
    DBTable->Post();
  } catch (...) {
    // A refused post leaves nothing half-added behind.
    DBTable->Cancel();
    throw;
  }
}

void TForm1::Edit1Click() {
  if (DBTable->RecordCount() == 0) return;
  const std::string shownSubject = DBTableSubject->AsString();
  const std::string shownNote = DBTableNote->AsString();
  const std::string shownFaq = DBTableFAQName->AsString();
  TOKBottomDlg editor(this);
  editor.SetQuestion(FromCodePage(shownSubject));
  editor.SetAnswer(ShownLineBreaks(FromCodePage(shownNote)));
  std::string question, answer;
  if (!RunSubjectEditor(editor, question, answer)) return;
  // Edit reads the subject afresh under its record lock: another copy of
  // the program may have changed it while the editor was open, or deleted
  // it; what the user typed is then offered as a new subject, not lost.
  try {
    DBTable->Edit();
  } catch (const Dbcomps::EVellumEngineError& e) {
    if (e.ErrorCount() == 0 || e.Errors(0).ErrorCode() != Dbbase::VE_RECNOTFOUND) throw;
    if (prompts_.MessageDlg(this, QString::fromLatin1(kDeletedMeanwhileMessage), IUserPrompts::mtConfirmation,
                            IUserPrompts::mbOKCancel) != IUserPrompts::mrOK) {
      DBTable->Refresh();  // the deleted subject leaves the grid now
      return;
    }
    AppendSubject(shownFaq, question, answer);
    return;
  }
  try {
    if (DBTableSubject->AsString() != shownSubject || DBTableNote->AsString() != shownNote) {
      if (prompts_.MessageDlg(this, QString::fromLatin1(kChangedMeanwhileMessage), IUserPrompts::mtConfirmation,
                              IUserPrompts::mbOKCancel) != IUserPrompts::mrOK) {
        DBTable->Cancel();
        return;
      }
    }
    DBTableSubject->SetAsString(question);
    DBTableNote->SetAsString(answer);
    DBTable->Post();
  } catch (...) {
    // The record lock goes back with the edit.
    DBTable->Cancel();
    throw;
  }
}

void TForm1::Delete1Click() {
  if (DBTable->RecordCount() > 0) DBTable->Delete();
}

void TForm1::SpeedButton4Click() { MoveSubject(-1); }

void TForm1::SpeedButton5Click() { MoveSubject(1); }

void TForm1::MoveSubject(int step) {
  if (DBTable->IsEmpty()) return;
  TControlsDisabled quiet(*DBTable);
  // The first subject goes no higher, the last no lower: nothing changes
  // and the cursor stays.
  DBTable->MoveBy(step);
  if (step < 0 ? DBTable->Bof() : DBTable->Eof()) return;
  DBTable->MoveBy(-step);
  const Dbfw::TBookmark start = DBTable->GetBookmark();
  // The two subjects exchange their contents in one transaction, each read
  // under its record lock (which the transaction keeps to its end): both
  // records change, or, when either is locked, deleted or cannot be
  // written, neither does.
  try {
    bool moved = false;
    AllOrNothing(*DBTable, [&] {
      DBTable->Edit();
      const TSubjectTexts mover = ReadSubjectTexts();
      DBTable->Post();  // unchanged: only the lock is wanted
      DBTable->MoveBy(step);
      if (step < 0 ? DBTable->Bof() : DBTable->Eof()) return;  // the neighbour has gone meanwhile
      DBTable->Edit();
      const TSubjectTexts neighbour = ReadSubjectTexts();
      WriteSubjectTexts(mover);
      DBTable->Post();
      DBTable->MoveBy(-step);
      DBTable->Edit();
      WriteSubjectTexts(neighbour);
      DBTable->Post();
      moved = true;
    });
    if (moved) DBTable->MoveBy(step);
  } catch (...) {
    try {
      DBTable->GotoBookmark(start);
    } catch (...) {
      // The subject may be gone; the move's own error is the one to tell.
    }
    throw;
  }
}

// ---- FAQs -----------------------------------------------------------------------------------------

QString TForm1::RefusedFaqName(const QString& name) const {
  if (name.trimmed().isEmpty()) return QStringLiteral("An FAQ needs a name. No FAQ was created.");
  // The table drops a name's trailing blanks when it stores a subject's
  // FAQName: "Bicycles " would file its subjects under "Bicycles".  Blanks
  // at either end are refused rather than trimmed behind the user's back,
  // so the name listed is always the name the subjects carry.
  if (name.front().isSpace() || name.back().isSpace())
    return QStringLiteral("An FAQ name cannot begin or end with a blank. No FAQ was created.");
  std::string bytes;
  QChar bad;
  if (!ToCodePage(name, bytes, &bad))
    return QStringLiteral("The name cannot hold the character \"%1\": Quillmere keeps its text in the "
                          "Windows-1252 character set. No FAQ was created.")
        .arg(bad);
  if (bytes.size() > kFaqNameMaxLength)
    return QStringLiteral("An FAQ name can have at most %1 characters. No FAQ was created.").arg(kFaqNameMaxLength);
  if (name.endsWith(QLatin1Char('*')))
    return QStringLiteral("An FAQ name cannot end in \"*\": the FAQ would also show, and delete, the subjects of "
                          "every FAQ whose name begins the same way. No FAQ was created.");
  // A name listed before blanks were refused ("Bicycles " from an older
  // faq.lst) is compared as the table stores it: without its blanks.
  for (int i = 0; i < ComboBox1->count(); ++i) {
    const QString listed = ComboBox1->itemText(i);
    if (listed.trimmed().compare(name, Qt::CaseInsensitive) == 0)
      return QStringLiteral("There is already an FAQ named \"%1\" (capitals do not count). No FAQ was created.")
          .arg(listed);
  }
  return {};
}

void TForm1::NewFaq1Click() {
  QString name;
  if (!prompts_.InputQuery(this, QStringLiteral("Create New FAQ"), QStringLiteral("Enter a Name for a FAQ"), name))
    return;
  const QString refused = RefusedFaqName(name);
  if (!refused.isEmpty()) {
    prompts_.MessageDlg(this, refused, IUserPrompts::mtWarning, IUserPrompts::mbOK);
    return;
  }
  ComboBox1->addItem(name);
  // The chooser selects without regard to case, as it does when the user
  // types into it.
  ComboBox1->setCurrentIndex(ComboBox1->findText(name, Qt::MatchFixedString));
  ComboBox1Change();
}

void TForm1::DeleteFAQ1Click() {
  if (prompts_.MessageBox(this, QString::fromLatin1(kDeleteFaqMessage), QStringLiteral("Delete FAQ"),
                          IUserPrompts::mbOKCancel) != IUserPrompts::mrOK)
    return;
  if (DBTable->RecordCount() > 0) {
    // All of the FAQ's subjects go, or, when one of them cannot be deleted
    // (another copy holds it locked), none does and the FAQ stays listed.
    TControlsDisabled quiet(*DBTable);
    AllOrNothing(*DBTable, [this] {
      DBTable->First();
      while (!DBTable->Eof()) DBTable->Delete();
    });
  }
  const int index = ComboBox1->findText(ComboBox1->currentText(), Qt::MatchFixedString);
  if (index >= 0) ComboBox1->removeItem(index);
  ComboBox1->setCurrentIndex(ComboBox1->count() > 0 ? 0 : -1);
  ComboBox1Change();
}

// ---- export ---------------------------------------------------------------------------------------

void TForm1::AsHTML1Click() { ExportFaq(true); }

void TForm1::AsText1Click() { ExportFaq(false); }

void TForm1::ExportFaq(bool html) {
  const QString name = ComboBox1->currentText();
  const QString path =
      prompts_.SaveFileName(this, html ? QStringLiteral("Export FAQ As HTML") : QStringLiteral("Export FAQ As Text"),
                            name + QStringLiteral(".htm"), QString());
  if (path.isEmpty()) return;
  // One walk through the FAQ in table order; it ends on the last subject.
  std::vector<TExportSubject> subjects;
  {
    TControlsDisabled quiet(*DBTable);
    DBTable->First();
    while (!DBTable->Eof()) {
      subjects.push_back({DBTableSubject->AsString(), DBTableNote->AsString()});
      DBTable->Next();
    }
  }
  WriteExportFile(path, html ? HtmlExportLines(name, subjects) : TextExportLines(name, subjects));
}

void TForm1::ComboBox1Change() {
  DBTable->SetFilter(FaqFilterText(ToCodePageOrThrow(ComboBox1->currentText())));
  DBTable->SetFiltered(true);
}

}  // namespace Quill
