// Export of an FAQ: the lines of the HTML page and the text file, the save
// dialog's proposal, the file written, and the page as a real browser reads
// it (headless Chromium).
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

#include "app/codepage.h"
#include "app/faqexport.h"
#include "app/mainform.h"
#include "framework/component.h"
#include "tests/app/faq_table_fixture.h"
#include "tests/app/scripted_prompts.h"

using namespace Quill;

namespace {

using TLines = std::vector<std::string>;

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}


QByteArray Bytes(const TLines& lines) {
  const std::string s = JoinExportLines(lines);
  return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

const std::vector<TExportSubject> kTwo = {{"How do I start?", "Press Start."},
                                          {"Where to start", "At the top."}};

// Text the page shows for a piece of the dumped DOM: tags dropped, the
// serializer's entities read back.
QString VisibleText(QString html) {
  html.remove(QRegularExpression("<[^>]*>"));
  return html.replace("&lt;", "<").replace("&gt;", ">").replace("&nbsp;", QChar(0xA0)).replace("&amp;", "&");
}

}  // namespace

class ExportTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    path_ = dir_->path() + "/";
  }

  void theHtmlPageOfTwoSubjects() {
    const TLines expected = {
        "<HTML>",
        "<HEAD>",
        kHtmlCharsetLine,
        "<TITLE>Games</TITLE>",
        "</HEAD>",
        "<BODY>",
        "<A NAME=\"top\">",
        "<B>GAMES</B><P>",
        "<HR>",
        "<B>1: <A HREF=\"#1\">HOW DO I START?</A></B><BR>",
        "<B>2: <A HREF=\"#2\">WHERE TO START</A></B><BR>",
        "<HR>",
        "<P>",
        "<A NAME=\"1\">",
        "<B>1: HOW DO I START?<B> <A HREF=\"#top\">Top<A>",
        "<BLOCKQUOTE><PRE>",
        "Press Start.",
        "</PRE></BLOCKQUOTE>",
        "<A NAME=\"2\">",
        "<B>2: WHERE TO START<B> <A HREF=\"#top\">Top<A>",
        "<BLOCKQUOTE><PRE>",
        "At the top.",
        "</PRE></BLOCKQUOTE>",
        "</BODY>",
        "</HTML>",
    };
    QCOMPARE(HtmlExportLines("Games", kTwo), expected);
    QVERIFY(Bytes(expected).endsWith("</HTML>\r\n"));
    QCOMPARE(Bytes(expected).count("\r\n"), 25);
  }

  void theTextFileOfTwoSubjects() {
    const TLines expected = {"GAMES", "", "1: HOW DO I START?", "2: WHERE TO START", "", "",
                             "1: HOW DO I START?", "Press Start.", "2: WHERE TO START", "At the top."};
    QCOMPARE(TextExportLines("Games", kTwo), expected);
  }

  void anFaqWithoutSubjects() {
    QCOMPARE(HtmlExportLines("Games", {}).size(), std::size_t{13});
    QCOMPARE(Bytes(TextExportLines("Games", {})), QByteArray("GAMES\r\n\r\n\r\n\r\n"));
  }

  // The page's text never becomes markup; the text file keeps it as typed.
  // A note keeps its line breaks as stored; capitals are the locale's, and
  // a character whose capital cp1252 lacks stays.
  void textIsEscapedOnThePageAndKeptInTheTextFile() {
    const std::vector<TExportSubject> subjects = {
        {"Is x < y & z?", "a <b>bold</b> & \"quoted\"\r\nsecond\r\nthird"},
        {"caf\xe9 \xdf \xb5 \xff", "\x80"}};
    const TLines html = HtmlExportLines("Q&A <1>", subjects);
    QCOMPARE(html[3], std::string("<TITLE>Q&amp;A &lt;1&gt;</TITLE>"));
    QCOMPARE(html[7], std::string("<B>Q&amp;A &lt;1&gt;</B><P>"));
    QCOMPARE(html[9], std::string("<B>1: <A HREF=\"#1\">IS X &lt; Y &amp; Z?</A></B><BR>"));
    QCOMPARE(html[10], std::string("<B>2: <A HREF=\"#2\">CAF\xc9 SS \xb5 \x9f</A></B><BR>"));
    QCOMPARE(html[14], std::string("<B>1: IS X &lt; Y &amp; Z?<B> <A HREF=\"#top\">Top<A>"));
    QCOMPARE(html[15], std::string("<BLOCKQUOTE><PRE>"));
    QCOMPARE(html[16], std::string("a &lt;b&gt;bold&lt;/b&gt; &amp; \"quoted\"\r\nsecond\r\nthird"));
    QCOMPARE(html[17], std::string("</PRE></BLOCKQUOTE>"));
    const TLines text = TextExportLines("Q&A <1>", subjects);
    QCOMPARE(text[0], std::string("Q&A <1>"));
    QCOMPARE(text[2], std::string("1: IS X < Y & Z?"));
    QCOMPARE(text[7], subjects[0].note);
  }

  // Through the window: the dialog proposes name.htm for both commands,
  // cancelling writes nothing, the file is the lines with CR LF, and the
  // cursor ends on the last subject.
  void theWindowWritesTheChosenFile() {
    MakeFaqFiles(path_, {{"Games", "How do I start?", "Press Start."},
                         {"Cooking", "Salt?", "Last."},
                         {"Games", "Where to start", "At the top."}}, "Games\r\nCooking\r\n");
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.AsHTML1->trigger();  // cancelled
    QCOMPARE(prompts.proposed, QStringList{"Games.htm"});
    QVERIFY(QDir(path_).entryList({"*.htm"}, QDir::Files).isEmpty());

    const QString page = path_ + "out/page.htm";
    const QString text = path_ + "out/faq.txt";
    QVERIFY(QDir(path_).mkdir("out"));
    WriteAll(page, "an older, longer file that the export replaces whole");
    prompts.saveAs = {page, text};
    form.AsHTML1->trigger();
    form.AsText1->trigger();
    QCOMPARE(prompts.proposed, (QStringList{"Games.htm", "Games.htm", "Games.htm"}));
    QCOMPARE(ReadAll(page), Bytes(HtmlExportLines("Games", kTwo)));
    QCOMPARE(ReadAll(text), Bytes(TextExportLines("Games", kTwo)));
    QCOMPARE(form.Grid->currentIndex().row(), 1);
    QCOMPARE(form.DBMemo1->toPlainText(), QString("At the top."));
  }

  void aFileThatCannotBeWrittenIsReported() {
    MakeFaqFiles(path_, {{"Games", "Q", "A"}}, "Games\r\n");
    QStringList reported;
    Dbfw::SetExceptionReport([&](const std::exception& e) { reported.append(QString::fromLatin1(e.what())); });
    auto restore = qScopeGuard([] { Dbfw::SetExceptionReport(nullptr); });
    TScriptedPrompts prompts;
    TForm1 form(path_, prompts);
    const QString target = path_ + "missing/dir/Games.htm";
    prompts.saveAs = {target};
    try {
      form.AsHTML1->trigger();
    } catch (const std::exception&) {
      Dbfw::ReportException();
    }
    QCOMPARE(reported.size(), 1);
    QVERIFY2(reported[0].startsWith("Cannot create file " + target), qPrintable(reported[0]));
    QVERIFY(!QFile::exists(target));
  }

  // The page in a real browser: it renders, its numbered contents link to
  // each answer's anchor, and the text shown is the subjects and answers,
  // accented letters and the euro sign included.
  void theBrowserShowsThePage() {
    const QString chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty())
      QSKIP("Chromium is not installed (Debian package chromium; scripts/test installs it when run as root)");
    const std::vector<TExportSubject> subjects = {
        {"Is x < y & z?", "When x < y && y < z.\r\nSee <HTML> & co."},
        // Text a browser left to guess takes for Cyrillic.
        {"\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9", "\xe9\xe8\xea\xeb\xe0\xe2 \xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9"
                                                "\xea\xeb\xec\xed\xee\xef\xf0\xf1\xf2\xf3\xf4\xf5\xf6\r\n"
                                                "caf\xe9 \xfc \x80\r\nthird line"},
        {"Plain", "Nothing special."}};
    const QString name = "Bob's list";
    const QString page = path_ + "page.htm";
    WriteExportFile(page, HtmlExportLines(name, subjects));

    QProcess browser;
    browser.start(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + path_ + "profile",
                             "--dump-dom", QUrl::fromLocalFile(page).toString()});
    if (!browser.waitForStarted(20000)) QSKIP(qPrintable("Chromium does not start: " + browser.errorString()));
    QVERIFY(browser.waitForFinished(120000));
    const QString dom = QString::fromUtf8(browser.readAllStandardOutput());
    if (browser.exitCode() != 0 || dom.isEmpty())
      QSKIP(qPrintable("Chromium cannot render here: " + QString::fromLocal8Bit(browser.readAllStandardError()).left(500)));

    auto decoded = [](const std::string& bytes) { return FromCodePage(bytes); };
    QCOMPARE(VisibleText(QRegularExpression("<title>(.*?)</title>").match(dom).captured(1)), name);
    // The contents: one link per subject, to #1, #2, #3, in order, showing
    // the subject in capitals.
    QStringList links, texts;
    for (const auto& m : QRegularExpression("<a href=\"#(\\d+)\">(.*?)</a>").globalMatch(dom)) {
      links.append(m.captured(1));
      texts.append(VisibleText(m.captured(2)));
    }
    QCOMPARE(links, (QStringList{"1", "2", "3"}));
    QStringList anchors;
    for (const auto& m : QRegularExpression("<a name=\"([^\"]*)\">").globalMatch(dom)) anchors.append(m.captured(1));
    QCOMPARE(anchors, (QStringList{"top", "1", "2", "3"}));
    QStringList answers;
    const QRegularExpression pre("<pre>(.*?)</pre>", QRegularExpression::DotMatchesEverythingOption);
    for (const auto& m : pre.globalMatch(dom)) answers.append(VisibleText(m.captured(1)));
    QCOMPARE(answers.size(), 3);
    for (int i = 0; i < 3; ++i) {
      const TExportSubject& s = subjects[static_cast<std::size_t>(i)];
      QCOMPARE(texts[i], decoded(s.subject).toUpper());
      // The parser drops the line break that follows <PRE> and reads CR LF
      // as one line break; the one before </PRE> stays.
      QCOMPARE(answers[i], decoded(s.note).replace("\r\n", "\n") + "\n");
      QVERIFY(dom.contains(QString("<b>%1: %2<b>").arg(i + 1).arg(decoded(s.subject).toUpper().toHtmlEscaped())));
    }
  }

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  QString path_;
};

QTEST_MAIN(ExportTest)
#include "export_test.moc"
