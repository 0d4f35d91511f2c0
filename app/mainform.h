// TForm1: Quillmere's main window.
//
// Layout (design size 490 x 480, never smaller than 400 x 400): the menu; a
// 41-pixel tool panel with the five subject buttons, the FAQ chooser and the
// navigator; the subject grid; the "Subject Description" group with the
// read-only answer memo; the status bar.
//
// The FAQ table: DBTable (quillmere.dat in the program directory, ordered
// by Auto, opened shared with 15 lock retries 100 ms apart) with the
// persistent fields Subject, DateAdded, Note and FAQName; the grid, the
// navigator and the memo show it through DataSource1.  The FAQ chooser's
// change filters it on the chosen name (FAQName ='name', quotes doubled).
//
// Start-up (FormCreate) looks for quillmere.dat in the program directory.
// Without it the user is told once and the window runs with no table; faq.lst
// is then neither read nor rewritten, so the stored FAQ names survive a run
// without the table.  With it, the chooser is filled from faq.lst and its
// first name is selected.  An error while FormCreate runs goes to the
// application's exception report and the window still opens (with the table
// closed).
//
// faq.lst follows the chooser: whenever its list of names changes, and once
// more in FormDestroy, the names are written back, so that a program that
// ends without closing its window loses no FAQ.  A faq.lst that could not be
// read at start-up is never written: that would replace the stored names.
//
// Subjects: Add appends one to the chosen FAQ (today's date) through the
// subject editor; Edit changes the current one's question and answer (and,
// when another copy changed it while the editor was open, asks before
// replacing that); Delete deletes it at once.  A refused post is cancelled,
// so no edit state or record lock outlives the command.  A subject another
// copy deleted while it was being edited is offered back as a new one.
//
// Another copy's changes: once a second, while no command runs and no
// record is being edited, the table's change counters are compared with the
// ones last read (one header read per file); when another copy moved one,
// the grid is refreshed, keeping the current subject where it still exists.  Move up / down
// exchanges the contents of two neighbouring records (their Auto values, the
// order, stay) in one transaction: both or neither.
//
// FAQs: New FAQ adds a name to the chooser and selects it; it refuses an
// empty name, one the table cannot hold (a character outside cp1252, more
// than 50 characters, a blank at either end: the table drops trailing
// blanks, so the subjects would carry another name), one ending in "*" (its
// filter would match other FAQs by prefix) and one already listed without
// regard to case or blanks at the ends.  Delete FAQ
// deletes every subject of the chosen FAQ in one transaction (all or none;
// on failure the FAQ stays listed) and removes its name.
//
// Export: the chosen FAQ as an HTML page or a text file (app/faqexport.h) at
// a path from the save dialog, proposing the FAQ's name with ".htm".
#pragma once

#include <QAction>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <memory>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTableView;
class QToolButton;
class QWidget;

namespace Dbfw {
class TComponent;
}

namespace Dbfw {
class TDBNavigator;
class TDataSource;
class TStringField;
class TDateField;
class TMemoField;
}  // namespace Dbfw

namespace Dbcomps {
class TVellumTable;
}

namespace Quill {

class IUserPrompts;
class TOKBottomDlg;

inline constexpr const char* kDataFileName = "quillmere.dat";
inline constexpr const char* kFaqListName = "faq.lst";
inline constexpr const char* kHelpFileName = "quillmere-help.html";
inline constexpr const char* kMissingTableMessage =
    "Faq information not found please redownload or reinstall Pellinor";
inline constexpr const char* kMemoHint = "Right Click to copy and paste";
inline constexpr const char* kCreateFaqFirstMessage = "You have to create a faq first. Select FAQ Menu and new faq.";
inline constexpr const char* kDeleteFaqMessage =
    "This Will delete the current fact are you sure you want to continue";
inline constexpr const char* kChangedMeanwhileMessage =
    "Another user has changed this subject while you were editing it. Replace their version with yours?";
inline constexpr const char* kDeletedMeanwhileMessage =
    "Another user has deleted this subject while you were editing it. Add your version as a new subject?";
// How often the window looks for another copy's changes to the table.
inline constexpr int kOtherCopyCheckMs = 1000;
// FAQName holds 50 characters: a longer name could never find its subjects.
inline constexpr std::size_t kFaqNameMaxLength = 50;

// The directory of the running executable, with a trailing "/".
QString ProgramDir();

// The FAQ chooser's filter text for a name: FAQName ='name' with every
// single quote of the name doubled (bytes in the table's code page).
std::string FaqFilterText(const std::string& name);

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // programDir: where quillmere.dat and faq.lst live (with a trailing "/").
  // prompts: who answers message boxes and dialogs (not owned).
  TForm1(const QString& programDir, IUserPrompts& prompts, QWidget* parent = nullptr);
  ~TForm1() override;

  // Controls, named as the program's handlers and tests know them.
  QComboBox* ComboBox1 = nullptr;
  QTableView* Grid = nullptr;
  QPlainTextEdit* DBMemo1 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QWidget* Panel1 = nullptr;
  Dbfw::TDBNavigator* DBNavigator1 = nullptr;
  QToolButton* SpeedButton1 = nullptr;  // Add Subject
  QToolButton* SpeedButton2 = nullptr;  // Edit Subject
  QToolButton* SpeedButton3 = nullptr;  // Delete Subject
  QToolButton* SpeedButton4 = nullptr;  // Move Subject Up
  QToolButton* SpeedButton5 = nullptr;  // Move Subject Down
  QMenu* PopupMenu1 = nullptr;

  // The FAQ table and its persistent fields (owned by the form).
  Dbcomps::TVellumTable* DBTable = nullptr;
  Dbfw::TDataSource* DataSource1 = nullptr;
  Dbfw::TStringField* DBTableSubject = nullptr;
  Dbfw::TDateField* DBTableDateAdded = nullptr;
  Dbfw::TMemoField* DBTableNote = nullptr;
  Dbfw::TStringField* DBTableFAQName = nullptr;

  // Commands: one QAction each, shared by menu, tool button and pop-up.
  QAction* Exit1 = nullptr;
  QAction* NewFaq1 = nullptr;
  QAction* DeleteFAQ1 = nullptr;
  QAction* Add1 = nullptr;
  QAction* Edit1 = nullptr;
  QAction* Delete1 = nullptr;
  QAction* MoveUp1 = nullptr;
  QAction* MoveDown1 = nullptr;
  QAction* AsHTML1 = nullptr;
  QAction* AsText1 = nullptr;
  QAction* Help2 = nullptr;
  QAction* About1 = nullptr;

  const QString& ProgramDirectory() const { return programDir_; }
  bool TableFound() const { return tableFound_; }
  // The status bar's single text (the memo hint or nothing).
  QString StatusText() const;

  // Handlers.
  void FormCreate();
  void FormResize();
  void FormDestroy();
  void Exit1Click();
  void Help2Click();
  void About1Click();
  void DBMemo1Enter();
  void DBMemo1Exit();
  void NewFaq1Click();
  void DeleteFAQ1Click();
  void Add1Click();
  void Edit1Click();
  void Delete1Click();
  void SpeedButton4Click();
  void SpeedButton5Click();
  void AsHTML1Click();
  void AsText1Click();
  void ComboBox1Change();

  // The help window, once opened (for tests).
  QWidget* HelpWindow() const { return helpWindow_; }
  // One look for another copy's changes (the timer's tick, for tests), and
  // how many of them found one and refreshed the grid.
  void WatchOtherCopies();
  int OtherCopyRefreshes() const { return otherCopyRefreshes_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A subject's four fields in their text form (cp1252; an empty date is
  // an empty text), as a move carries them from one record to the other.
  struct TSubjectTexts {
    std::string dateAdded, subject, faqName, note;
  };
  TSubjectTexts ReadSubjectTexts() const;
  // Sets DateAdded, Subject, FAQName and Note, in that order.
  void WriteSubjectTexts(const TSubjectTexts& texts);
  // Shows the editor until it is cancelled (false) or closes with texts
  // the table can hold: the question and the answer (CR LF line breaks).
  bool RunSubjectEditor(TOKBottomDlg& editor, std::string& question, std::string& answer);
  // Exchanges the current subject with the one step places away (-1 up,
  // 1 down), both or neither.
  void MoveSubject(int step);
  // Why a name may not become a new FAQ; empty when it may.
  QString RefusedFaqName(const QString& name) const;
  void ExportFaq(bool html);
  // Appends a subject (today's date) and posts it; a refused post is cancelled.
  void AppendSubject(const std::string& faqName, const std::string& question, const std::string& answer);
  void StartWatchingOtherCopies();

  void BuildActions();
  void BuildMenus();
  void BuildPanel();
  void BuildBody();
  QAction* MakeAction(const QString& text, void (TForm1::*handler)());
  QStringList ChooserNames() const;
  // Writes faq.lst when the chooser's names differ from those last written.
  void FaqListChanged();
  void BuildTable();
  void OpenTable();

  // Owns DBTable, DataSource1 and the fields; the controls' data links
  // let go of DataSource1 when it is destroyed.
  std::unique_ptr<Dbfw::TComponent> tableOwner_;
  QString programDir_;
  IUserPrompts& prompts_;
  QWidget* helpWindow_ = nullptr;
  QLabel* statusText_ = nullptr;
  bool tableFound_ = false;
  // faq.lst was read (or found missing) at start-up: it may be written.
  bool listLoaded_ = false;
  QStringList savedNames_;  // what faq.lst holds since it was last read or written
  bool destroyed_ = false;
  int commandsRunning_ = 0;
  int otherCopyRefreshes_ = 0;
};

}  // namespace Quill
