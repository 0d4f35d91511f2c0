// The main window's start-up, faq.lst handling, sizing, memo hint, help and
// about box, driven offscreen with a fake user who answers every prompt; the
// FAQ table behind the grid, the memo and the navigator, and the chooser's
// filter on it.
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QToolButton>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include <QHeaderView>
#include <QSignalSpy>

#include <vector>

#include "access/table.h"
#include "app/aboutbox.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "framework/controls/dbgrid.h"
#include "framework/controls/navigator.h"
#include "framework/fields.h"
#include "app/faqlist.h"
#include "app/helpwindow.h"
#include "app/mainform.h"
#include "app/userprompts.h"
#include "tests/app/faq_table_fixture.h"
#include "framework/component.h"
#include "framework/controls/navigator.h"

using namespace Quill;

namespace {

class TFakePrompts : public IUserPrompts {
 public:
  QStringList messages;
  QStringList dialogs;
  TAnswer MessageDlg(QWidget*, const QString& text, TKind, TButtons) override {
    messages.append(text);
    return mrOK;
  }
  bool InputQuery(QWidget*, const QString&, const QString&, QString&) override { return false; }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  int ExecDialog(QDialog& d) override {
    dialogs.append(d.windowTitle());
    return QDialog::Accepted;
  }
};

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}


// The application's exception report, as the program installs it, kept for
// the test's duration: the messages it would show.
class TReportRecorder {
 public:
  TReportRecorder() {
    Dbfw::SetExceptionReport([this](const std::exception& e) { messages.append(QString::fromUtf8(e.what())); });
  }
  ~TReportRecorder() { Dbfw::SetExceptionReport(nullptr); }
  QStringList messages;
};

QStringList GridColumn(const TForm1& form, int column) {
  QStringList out;
  QAbstractItemModel* m = form.Grid->model();
  for (int r = 0; r < m->rowCount(); ++r) out.append(m->data(m->index(r, column)).toString());
  return out;
}

const std::vector<TSubject> kTwoFaqs = {
    {"Games", "How do I start?", "Press Start."},
    {"Cooking", "Salt first?", "Last."},
    {"Games", "Can I save?", "Any time:\r\nuse the menu."},
    {"Cooking", "Oven heat?", "200 \xb0" "C."},  // a cp1252 degree sign
    {"games", "Lower case FAQ", "Not under Games."},
    {"Games", "Caf\xe9 rules", "Fine."},
};

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    path_ = dir_->path() + "/";
  }

  void startsWithTheNamesOfFaqLst() {
    MakeFaqFiles(path_, {}, "Games\r\nCooking\r\n");
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(form.ComboBox1->count(), 2);
      QCOMPARE(form.ComboBox1->itemText(0), QString("Games"));
      QCOMPARE(form.ComboBox1->itemText(1), QString("Cooking"));
      QCOMPARE(form.ComboBox1->currentText(), QString("Games"));
      QVERIFY(prompts.messages.isEmpty());
    }
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray("Games\r\nCooking\r\n"));
  }

  void withoutFaqLstStartsEmptyAndWritesAnEmptyFile() {
    MakeFaqTable(path_, {});
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(form.ComboBox1->count(), 0);
      QCOMPARE(form.ComboBox1->currentText(), QString());
    }
    QVERIFY(QFile::exists(path_ + kFaqListName));
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray());
  }

  void withoutTheTableTellsOnceAndLeavesFaqLstAlone() {
    const QByteArray original("Games\nCooking");
    WriteAll(path_ + kFaqListName, original);
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(prompts.messages, QStringList{QString(kMissingTableMessage)});
      QCOMPARE(form.ComboBox1->count(), 0);
      QVERIFY(!form.TableFound());
      form.close();  // closing must not rewrite the list either
    }
    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(ReadAll(path_ + kFaqListName), original);
  }

  void lineEndsAreReadInEveryFormAndWrittenAsCrLf() {
    MakeFaqFiles(path_, {}, "Games\nCooking\n\nLast");
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(form.ComboBox1->count(), 4);
      QCOMPARE(form.ComboBox1->itemText(2), QString());
      QCOMPARE(form.ComboBox1->itemText(3), QString("Last"));
    }
    QCOMPARE(ReadAll(path_ + kFaqListName), QByteArray("Games\r\nCooking\r\n\r\nLast\r\n"));
  }

  void parsesTheFaqListFormat_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("empty") << QByteArray() << QStringList{};
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
    QTest::newRow("cr only") << QByteArray("a\rb\r") << QStringList{"a", "b"};
    QTest::newRow("no last end") << QByteArray("a\r\nb") << QStringList{"a", "b"};
    QTest::newRow("empty lines") << QByteArray("\r\n\n\r") << QStringList{"", "", ""};
    QTest::newRow("lf cr is two ends") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
    QTest::newRow("duplicates kept") << QByteArray("x\nx\n") << QStringList{"x", "x"};
    QTest::newRow("cp1252") << QByteArray("Caf\xe9 \x80\r\n") << QStringList{QString::fromUtf8("Café €")};
  }
  void parsesTheFaqListFormat() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, names);
    QCOMPARE(ParseFaqList(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))), names);
  }

  void refusesNamesTheCodePageCannotHold() {
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, FormatFaqList({QString::fromUtf8("Кино")}));
    QCOMPARE(FormatFaqList({QString::fromUtf8("Café €")}), std::string("Caf\xe9 \x80\r\n"));
  }

  void staysAtLeast400By400AndSizesTheColumns() {
    MakeFaqTable(path_, {});
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(300, 300);
    QTRY_COMPARE(form.size(), QSize(400, 400));
    // A grid whose columns have 482 pixels (the row indicator and the
    // scroll bar come on top).
    form.Grid->resize(482 + form.Grid->width() - form.Grid->viewport()->width(), 200);
    QCOMPARE(form.Grid->viewport()->width(), 482);
    form.FormResize();
    QCOMPARE(form.Grid->columnWidth(0), 385);
    QCOMPARE(form.Grid->columnWidth(1), 86);
    QCOMPARE(form.GroupBox1->title(), QString("Subject Description"));
    QCOMPARE(form.GroupBox1->height(), 183);
    QCOMPARE(form.Panel1->height(), 41);
    QVERIFY(form.DBMemo1->isReadOnly());
  }

  // The hint follows the memo's focus and nothing else: not the menu bar's
  // or a menu's (empty) status tips, not the memo's own context menu, which
  // the hint tells the user to open, not another window becoming active.
  void memoHintChangesOnlyWithTheMemosFocus() {
    MakeFaqTable(path_, {});
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(form.StatusText(), QString());
    form.DBMemo1->setFocus();
    QTRY_COMPARE(form.StatusText(), QString(kMemoHint));

    // The mouse passes over the menu bar.
    QStatusTipEvent tip{QString()};
    QCoreApplication::sendEvent(form.menuBar(), &tip);
    QCOMPARE(form.StatusText(), QString(kMemoHint));

    // The memo's context menu is open, an entry under the mouse.
    std::unique_ptr<QMenu> context(form.DBMemo1->createStandardContextMenu());
    context->popup(form.DBMemo1->mapToGlobal(QPoint(10, 10)));
    QTRY_VERIFY(context->isVisible());
    context->setActiveAction(context->actions().constFirst());
    QCOMPARE(form.StatusText(), QString(kMemoHint));
    context->close();

    // The File menu is open on Exit.
    QMenu* file = form.menuBar()->actions().constFirst()->menu();
    form.menuBar()->setActiveAction(file->menuAction());
    QTRY_VERIFY(file->isVisible());
    file->setActiveAction(form.Exit1);
    QCOMPARE(form.StatusText(), QString(kMemoHint));
    file->close();
    QTRY_COMPARE(QApplication::focusWidget(), form.DBMemo1);
    QCOMPARE(form.StatusText(), QString(kMemoHint));

    // Another window is active for a while.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QCOMPARE(form.StatusText(), QString(kMemoHint));
    other.close();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));

    form.Grid->setFocus();
    QTRY_COMPARE(form.StatusText(), QString());
  }

  // FormCreate fails part way (faq.lst cannot be read): the error goes to
  // the exception report, the window opens all the same with an empty
  // chooser, and faq.lst is never written in that run.
  void anErrorWhileStartingIsReportedAndTheWindowOpens() {
    MakeFaqTable(path_, {});
    QVERIFY(QDir(path_).mkdir(kFaqListName));
    TReportRecorder report;
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(report.messages.size(), 1);
      QVERIFY2(report.messages[0].contains(kFaqListName), qPrintable(report.messages[0]));
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      QCOMPARE(form.ComboBox1->count(), 0);
      form.ComboBox1->addItem("Games");
      form.close();
    }
    QCOMPARE(report.messages.size(), 1);
    QVERIFY(prompts.messages.isEmpty());
    QVERIFY(QFileInfo(path_ + kFaqListName).isDir());
  }

  // Whatever changes the chooser's list writes faq.lst at once, so that a
  // program that is killed loses no FAQ; picking another name writes
  // nothing.  A write that fails is reported, and the next change or the
  // close writes the list.
  void faqLstFollowsEveryChangeOfTheList() {
    MakeFaqFiles(path_, {}, "Games\nCooking");
    const QString list = path_ + kFaqListName;
    TReportRecorder report;
    TFakePrompts prompts;
    {
      TForm1 form(path_, prompts);
      QCOMPARE(ReadAll(list), QByteArray("Games\nCooking"));  // starting writes nothing
      form.ComboBox1->addItem("Tea");
      QCOMPARE(ReadAll(list), QByteArray("Games\r\nCooking\r\nTea\r\n"));
      form.ComboBox1->removeItem(0);
      QCOMPARE(ReadAll(list), QByteArray("Cooking\r\nTea\r\n"));
      form.ComboBox1->setItemText(1, "Tea & cake");
      QCOMPARE(ReadAll(list), QByteArray("Cooking\r\nTea & cake\r\n"));

      WriteAll(list, "changed by another copy\r\n");
      form.ComboBox1->setCurrentIndex(1);
      QCOMPARE(ReadAll(list), QByteArray("changed by another copy\r\n"));

      QVERIFY(QFile::remove(list));
      QVERIFY(QDir(path_).mkdir(kFaqListName));  // faq.lst cannot be replaced now
      form.ComboBox1->addItem("Bicycles");
      QCOMPARE(report.messages.size(), 1);
      QVERIFY2(report.messages[0].contains(kFaqListName), qPrintable(report.messages[0]));
      QVERIFY(QDir(path_).rmdir(kFaqListName));
      form.ComboBox1->clear();
      QCOMPARE(ReadAll(list), QByteArray());
      form.ComboBox1->addItem("Bicycles");
      QVERIFY(QFile::remove(list));
    }
    // The close writes the list whether it changed or not.
    QCOMPARE(ReadAll(list), QByteArray("Bicycles\r\n"));
    QCOMPARE(report.messages.size(), 1);
  }

  // The tool panel at the narrowest and the design width, with the standard
  // font and larger ones: the label shows "FAQ List:" whole, the chooser
  // keeps its drop-down arrow clear of the navigator, the navigator stays at
  // the right edge, and the grid's "Date Added" title fits its column.
  void thePanelKeepsItsControlsApartAndWhole_data() {
    QTest::addColumn<int>("points");  // 0: the standard font
    QTest::addColumn<int>("width");
    QTest::newRow("standard font, design width") << 0 << 490;
    QTest::newRow("standard font, narrowest") << 0 << 400;
    QTest::newRow("12 pt, design width") << 12 << 490;
    QTest::newRow("12 pt, narrowest") << 12 << 400;
    QTest::newRow("14 pt (the standard font at 144 dpi), narrowest") << 14 << 400;
  }
  void thePanelKeepsItsControlsApartAndWhole() {
    QFETCH(int, points);
    QFETCH(int, width);
    MakeFaqFiles(path_, {}, "Using Quillmere\r\n");
    TFakePrompts prompts;
    // The desktop's font, as the platform gives it to the application.
    const QFont standard = QApplication::font();
    auto restore = qScopeGuard([&] { QApplication::setFont(standard); });
    if (points > 0) {
      QFont font = standard;
      font.setPointSize(points);
      QApplication::setFont(font);
    }
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(width, 400);
    QTRY_COMPARE(form.width(), width);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

    auto* label = form.Panel1->findChild<QLabel*>("FaqListLabel");
    QVERIFY(label);
    QCOMPARE(label->text(), QString("FAQ List:"));
    QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
    QVERIFY(label->geometry().right() < form.ComboBox1->x());
    const QRect chooser = form.ComboBox1->geometry();
    const QRect navigator = form.DBNavigator1->geometry();
    QVERIFY2(chooser.right() + 4 < navigator.left(),
             qPrintable(QString("chooser ends at %1, navigator starts at %2").arg(chooser.right()).arg(navigator.left())));
    QVERIFY(chooser.width() >= form.ComboBox1->minimumSizeHint().width());
    QVERIFY(chooser.width() <= 137);
    if (points == 0 && width == 490) QCOMPARE(chooser.width(), 137);
    QCOMPARE(navigator.right(), form.Panel1->width() - 1 - 8);
    QCOMPARE(navigator.size(), form.DBNavigator1->sizeHint());
    for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(form.ComboBox1),
                       static_cast<QWidget*>(form.DBNavigator1)}) {
      QVERIFY(w->y() >= 0 && w->geometry().bottom() < form.Panel1->height());
    }
    QCOMPARE(form.SpeedButton1->geometry(), QRect(8, 9, 23, 22));
    QCOMPARE(form.SpeedButton5->geometry(), QRect(107, 9, 23, 22));
    // "Date Added" as the header draws it while the grid has the focus
    // (bold), and the widest date in the cells' font between their margins.
    form.Grid->setFocus();
    const QHeaderView* header = form.Grid->horizontalHeader();
    QFont bold = header->font();
    bold.setBold(true);
    QVERIFY(form.Grid->columnWidth(1) >= QFontMetrics(bold).horizontalAdvance("Date Added") +
                                             2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin));
    QVERIFY(form.Grid->columnWidth(1) >=
            form.Grid->fontMetrics().horizontalAdvance("12/28/2026") +
                2 * (form.Grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1));
    if (points == 0 && width == 490) {
      // The shares (80 and 18 per cent); the date column takes only what
      // its bold title needs beyond its share (a pixel or two), and from
      // the subject column.
      const int w = form.Grid->viewport()->width();
      QVERIFY(form.Grid->columnWidth(1) >= w * 18 / 100);
      QVERIFY(form.Grid->columnWidth(1) <= w * 18 / 100 + 4);
      QCOMPARE(form.Grid->columnWidth(0) + form.Grid->columnWidth(1), w * 8 / 10 + w * 18 / 100);
    }
    // Both columns whole, no horizontal scroll bar.
    QVERIFY(form.Grid->columnWidth(0) + form.Grid->columnWidth(1) <= form.Grid->viewport()->width());

    // For a person's eye: QUILL_SCREENSHOT_DIR=dir keeps a picture.
    if (qEnvironmentVariableIsSet("QUILL_SCREENSHOT_DIR"))
      form.grab().save(QString("%1/main-window-%2pt-%3.png")
                           .arg(qEnvironmentVariable("QUILL_SCREENSHOT_DIR")).arg(points).arg(width));
  }

  // The keys of a Linux desktop: Ctrl+Q runs Exit; Esc and Ctrl+W put the
  // help window away, and F1 brings it back.  The captions keep their text.
  void desktopKeysExitAndCloseTheHelp() {
    MakeFaqTable(path_, {});
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(form.Exit1->text(), QString("&Exit"));

    QTest::keyClick(form.windowHandle(), Qt::Key_F1);
    QWidget* help = form.HelpWindow();
    QVERIFY(help);
    QCOMPARE(help->windowTitle(), QString("Quillmere Help"));
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
      help->activateWindow();
      QTRY_COMPARE(QGuiApplication::focusWindow(), help->windowHandle());
      QTest::keySequence(help->windowHandle(), key);
      QTRY_VERIFY2(!help->isVisible(), qPrintable(key.toString()));
      QVERIFY(form.isVisible());
      form.activateWindow();
      QTRY_COMPARE(QGuiApplication::focusWindow(), form.windowHandle());
      QTest::keyClick(form.windowHandle(), Qt::Key_F1);
      QTRY_VERIFY(help->isVisible());
    }

    form.activateWindow();
    QTRY_COMPARE(QGuiApplication::focusWindow(), form.windowHandle());
    QTest::keySequence(form.windowHandle(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    QTRY_VERIFY(!form.isVisible());
  }

  // The New FAQ prompt is as wide as its caption needs ("Create New FAQ",
  // not "Create... w FAQ"), at the standard font and larger ones.
  void theNewFaqPromptShowsItsWholeCaption_data() {
    QTest::addColumn<int>("points");  // 0: the standard font
    QTest::newRow("standard font") << 0;
    QTest::newRow("12 pt") << 12;
    QTest::newRow("14 pt") << 14;
  }
  void theNewFaqPromptShowsItsWholeCaption() {
    QFETCH(int, points);
    const QFont standard = QApplication::font();
    auto restore = qScopeGuard([&] { QApplication::setFont(standard); });
    if (points > 0) {
      QFont font = standard;
      font.setPointSize(points);
      QApplication::setFont(font);
    }
    int width = 0, needed = 0;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      QFont bold = dialog->font();
      bold.setBold(true);
      // The bold caption beside the title bar's icon and three buttons.
      needed = QFontMetrics(bold).horizontalAdvance(dialog->windowTitle()) + 4 * QFontMetrics(bold).height();
      width = dialog->width();
      dialog->reject();
    });
    TQtPrompts prompts;
    QString name;
    QVERIFY(!prompts.InputQuery(nullptr, "Create New FAQ", "Enter a Name for a FAQ", name));
    QVERIFY(needed > 0);
    QVERIFY2(width >= needed, qPrintable(QString("%1 < %2").arg(width).arg(needed)));
  }

  void helpOpensAtWelcomeAndAboutShowsTheBox() {
    MakeFaqTable(path_, {});
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.Help2->trigger();
    auto* help = qobject_cast<THelpWindow*>(form.HelpWindow());
    QVERIFY(help);
    QVERIFY(help->Loaded());
    QVERIFY(help->Browser()->toPlainText().contains("Welcome to Quillmere"));
    form.About1->trigger();
    QCOMPARE(prompts.dialogs, QStringList{"About Quillmere"});
    TAboutBox box;
    QCOMPARE(box.size(), QSize(298, 238));
    QVERIFY(box.OKButton->isDefault());
  }

  // A new row that nothing was typed into goes when the user leaves the
  // grid; one with a value stays in insert state; a menu opening is not
  // leaving.
  void leavingTheGridCancelsAnUntouchedNewRow() {
    MakeFaqFiles(path_, kTwoFaqs, "Games\r\nCooking\r\n");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Grid->setFocus();
    QTRY_VERIFY(form.Grid->hasFocus());
    form.DBTable->Insert();
    QCOMPARE(form.DBTable->State(), Dbfw::dsInsert);
    QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
    QApplication::sendEvent(form.Grid, &popup);
    QCOMPARE(form.DBTable->State(), Dbfw::dsInsert);
    form.DBMemo1->setFocus();
    QTRY_COMPARE(form.DBTable->State(), Dbfw::dsBrowse);
    QCOMPARE(form.DBTable->RecordCount(), 3);

    form.Grid->setFocus();
    QTRY_VERIFY(form.Grid->hasFocus());
    form.DBTable->Insert();
    form.DBTable->FieldByName("Subject")->SetAsString("Typed");
    form.DBMemo1->setFocus();
    QTRY_VERIFY(form.DBMemo1->hasFocus());
    QCOMPARE(form.DBTable->State(), Dbfw::dsInsert);
    form.DBTable->Cancel();
  }

  void startUpShowsTheFirstFaqInAutoOrderWithItsAnswer() {
    MakeFaqFiles(path_, kTwoFaqs, "Games\r\nCooking\r\n");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(prompts.messages.isEmpty());
    QVERIFY(form.DBTable->Active());
    QCOMPARE(QString::fromStdString(form.DBTable->Filter()), QString("FAQName ='Games'"));
    QCOMPARE(form.Grid->model()->headerData(1, Qt::Horizontal).toString(), QString("Date Added"));
    QCOMPARE(GridColumn(form, 0), (QStringList{"How do I start?", "Can I save?", QString::fromUtf8("Café rules")}));
    QCOMPARE(GridColumn(form, 1), (QStringList{"12/1/2026", "12/1/2026", "12/1/2026"}));
    QCOMPARE(form.DBMemo1->toPlainText(), QString("Press Start."));
    // The navigator and the grid move the table; the memo follows.
    form.DBNavigator1->Button(Dbfw::TDBNavigator::nbNext)->click();
    QCOMPARE(form.DBMemo1->toPlainText(), QString("Any time:\nuse the menu."));
    QCOMPARE(form.Grid->currentIndex().row(), 1);
    form.DBNavigator1->Button(Dbfw::TDBNavigator::nbLast)->click();
    QVERIFY(!form.DBNavigator1->Button(Dbfw::TDBNavigator::nbNext)->isEnabled());
    QVERIFY(form.DBNavigator1->Button(Dbfw::TDBNavigator::nbFirst)->isEnabled());
    QTest::keyClick(form.Grid, Qt::Key_Up);
    QCOMPARE(form.DBMemo1->toPlainText(), QString("Any time:\nuse the menu."));
    // Picking the other FAQ shows its subjects from the first.
    form.ComboBox1->setCurrentIndex(1);
    form.ComboBox1Change();
    QCOMPARE(GridColumn(form, 0), (QStringList{"Salt first?", "Oven heat?"}));
    QCOMPARE(form.DBMemo1->toPlainText(), QString("Last."));
    QCOMPARE(form.Grid->currentIndex().row(), 0);
    QTest::keyClick(form.Grid, Qt::Key_Down);
    QCOMPARE(form.DBMemo1->toPlainText(), QString::fromUtf8("200 °C."));
    // The grid's own delete key asks first.
    QTest::keyClick(form.Grid, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(prompts.messages, QStringList{"Delete record?"});
    QCOMPARE(GridColumn(form, 0), QStringList{"Salt first?"});
    form.Exit1Click();
    QVERIFY(!form.DBTable->Active());
    QCOMPARE(form.Grid->model()->rowCount(), 0);
    QCOMPARE(form.DBMemo1->toPlainText(), QString());
  }

  void theChoosersNameBecomesTheFilter_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("subjects");
    QTest::newRow("quote") << "Bob's list" << "FAQName ='Bob''s list'" << QStringList{"Bob 1", "Bob 2"};
    QTest::newRow("prefix") << "Tips*" << "FAQName ='Tips*'" << QStringList{"Tip", "Trick"};
    QTest::newRow("case") << "tips" << "FAQName ='tips'" << QStringList{"lower"};
    QTest::newRow("none") << "Nobody" << "FAQName ='Nobody'" << QStringList{};
  }

  void theChoosersNameBecomesTheFilter() {
    QFETCH(QString, name);
    QFETCH(QString, filter);
    QFETCH(QStringList, subjects);
    MakeFaqFiles(path_, {{"Bob's list", "Bob 1", ""},
                         {"Tips", "Tip", ""},
                         {"Bob", "Not Bob's", ""},
                         {"Tips and tricks", "Trick", ""},
                         {"tips", "lower", ""},
                         {"Bob's list", "Bob 2", ""}}, "Other\r\n" + name.toLatin1() + "\r\n");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.ComboBox1->setCurrentIndex(1);
    form.ComboBox1Change();
    QCOMPARE(QString::fromStdString(form.DBTable->Filter()), filter);
    QCOMPARE(GridColumn(form, 0), subjects);
  }

  void withoutFaqLstTheGridShowsNothing() {
    MakeFaqTable(path_, kTwoFaqs);
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    QVERIFY(form.DBTable->Active());
    QCOMPARE(QString::fromStdString(form.DBTable->Filter()), QString("FAQName =''"));
    QCOMPARE(form.Grid->model()->rowCount(), 0);
    QCOMPARE(form.DBMemo1->toPlainText(), QString());
    QVERIFY(!form.DBNavigator1->Button(Dbfw::TDBNavigator::nbFirst)->isEnabled());
  }

  void aTableWithAWrongFieldSizeIsReportedAndStaysClosed() {
    MakeFaqTable(path_, {{"Games", "x", "y"}}, 80);
    WriteAll(path_ + kFaqListName, "Games\r\n");
    TFakePrompts prompts;
    QStringList reported;
    Dbfw::SetExceptionReport([&](const std::exception& e) { reported.append(QString::fromLatin1(e.what())); });
    {
      TForm1 form(path_, prompts);
      QVERIFY(!form.DBTable->Active());
      QCOMPARE(form.Grid->model()->rowCount(), 0);
      QCOMPARE(form.ComboBox1->currentText(), QString("Games"));
    }
    Dbfw::SetExceptionReport(nullptr);
    QCOMPARE(reported, QStringList{"Size mismatch for field 'Subject', expecting: 100 actual: 80"});
    QVERIFY(prompts.messages.isEmpty());
  }

  // The grid holds only the rows it shows and pages through the table.
  void theGridShowsAWindowOfRowsAndPagesThroughThem() {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("Subject " + std::to_string(i));
    std::vector<TSubject> subjects;
    for (const std::string& n : names) subjects.push_back({"Big", n.c_str(), "answer"});
    MakeFaqFiles(path_, subjects, "Big\r\n");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const int rows = form.Grid->model()->rowCount();
    QVERIFY(rows >= 3 && rows < 50);
    QCOMPARE(form.Grid->viewport()->height() / form.Grid->verticalHeader()->defaultSectionSize(), rows);
    QCOMPARE(form.DBTable->BufferCount(), rows);
    // A page moves the current record by as many rows as are shown.
    QTest::keyClick(form.Grid, Qt::Key_PageDown);
    QCOMPARE(form.Grid->model()->rowCount(), rows);
    QCOMPARE(GridColumn(form, 0).last(), QString("Subject %1").arg(rows));
    QCOMPARE(form.Grid->currentIndex().row(), rows - 1);
    QTest::keyClick(form.Grid, Qt::Key_PageDown);
    QCOMPARE(GridColumn(form, 0).last(), QString("Subject %1").arg(2 * rows));
    QTest::keyClick(form.Grid, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(GridColumn(form, 0).last(), QString("Subject 199"));
    QCOMPARE(form.Grid->currentIndex().row(), rows - 1);
  }

  // Saved for a person to look at: columns, memo and navigator.
  void screenshotOfTheMainWindow() {
    MakeFaqFiles(path_, kTwoFaqs, "Games\r\nCooking\r\n");
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.DBNavigator1->Button(Dbfw::TDBNavigator::nbNext)->click();
    const QString file = QDir::current().absoluteFilePath("mainform-screenshot.png");
    QVERIFY(form.grab().save(file));
    qInfo("screenshot: %s", qPrintable(file));
  }

  void commandsShareOneActionAcrossMenuButtonAndPopup() {
    MakeFaqTable(path_, {});
    TFakePrompts prompts;
    TForm1 form(path_, prompts);
    QCOMPARE(form.SpeedButton1->defaultAction(), form.Add1);
    QCOMPARE(form.SpeedButton4->toolTip(), QString("Move Subject Up"));
    QVERIFY(form.PopupMenu1->actions().contains(form.Delete1));
    QCOMPARE(form.ComboBox1->toolTip(), QString("Select Which FAQ List To View"));
  }

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  QString path_;
};

QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
