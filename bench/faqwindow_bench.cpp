// What the program's main window costs on the FAQ table (the FAQ-shaped
// table of tests/support/faq_table.h, with its index on FAQName) of N
// subjects in 100 FAQs, N = 10^3, 10^4, 10^5.  Each step is timed many
// times offscreen and the median reported, in microseconds:
//   start    the window made: the table opened, filtered on the first FAQ,
//            and the grid's first screen painted (QWidget::grab)
//   pick     another FAQ picked in the chooser and the grid painted
//   page     PageDown in the grid (a screen of rows) and the grid painted
// Each should cost the same at 10^5 as at 10^3 (within 3x): the window
// reads the rows it shows and the filter is answered from the index.
//
// Usage: bench_faqwindow [--reps R] [--n N]
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QTableView>
#include <QKeyEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/session.h"
#include "access/table.h"
#include "app/mainform.h"
#include "app/userprompts.h"
#include "engine/base/endian.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "framework/dataset.h"
#include "tests/support/faq_table.h"

namespace {

using Clock = std::chrono::steady_clock;

class TSilentPrompts : public Quill::IUserPrompts {
 public:
  TAnswer MessageDlg(QWidget*, const QString& text, TKind, TButtons) override {
    std::fprintf(stderr, "message: %s\n", qPrintable(text));
    return mrOK;
  }
  bool InputQuery(QWidget*, const QString&, const QString&, QString&) override { return false; }
  QString SaveFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  int ExecDialog(QDialog&) override { return 0; }
};

void Build(const std::string& dir, int n) {
  const std::string name = dir + "/quillmere";
  Faqtable::CreateFAQShapedTable(name, true);
  Dbdata::TDataFile t;
  t.SetFileName(name);
  t.SetExclusive(true);
  t.Open();
  std::vector<std::uint8_t> b(t.GetLogicalRecordSize());
  for (int i = 1; i <= n; ++i) {
    t.InitRecord(b.data());
    char subject[101] = {};
    std::snprintf(subject, sizeof subject, "How do I do thing number %d properly?", i);
    t.PutField(false, 1, b.data(), subject);
    std::uint8_t day[4];
    Dbbase::PutI32(day, 738000 + i % 1000);
    t.PutField(false, 2, b.data(), day);
    char faq[51] = {};
    std::snprintf(faq, sizeof faq, "FAQ %d", i % 100);
    t.PutField(false, 4, b.data(), faq);
    t.AppendRecord(b.data());
  }
  t.Close();
  QFile list(QString::fromStdString(dir + "/faq.lst"));
  if (!list.open(QIODevice::WriteOnly)) std::abort();
  for (int k = 0; k < 100; ++k) list.write(("FAQ " + std::to_string(k) + "\r\n").c_str());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Time(int reps, const std::function<void()>& setup, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    if (setup) setup();
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Median(times);
}

struct TFigures {
  int n;
  double start, pick, page;
};

TFigures Measure(const QString& dir, int n, int reps) {
  TSilentPrompts prompts;
  TFigures f{n, 0, 0, 0};
  std::unique_ptr<Quill::TForm1> form;
  f.start = Time(
      reps, [&] { form.reset(); },
      [&] {
        form = std::make_unique<Quill::TForm1>(dir, prompts);
        form->show();
        QApplication::processEvents();
        form->Grid->grab();
      });
  std::fprintf(stderr, "  %d rows on the screen\n", form->Grid->model()->rowCount());
  int k = 1;
  f.pick = Time(
      reps, [&] { k = k % 99 + 1; },
      [&] {
        form->ComboBox1->setCurrentIndex(k);
        form->ComboBox1Change();
        form->Grid->grab();
      });
  form->ComboBox1->setCurrentIndex(0);
  form->ComboBox1Change();
  f.page = Time(
      reps,
      [&] {
        if (form->DBTable->Eof()) form->DBTable->First();
      },
      [&] {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
        QApplication::sendEvent(form->Grid, &key);
        form->Grid->grab();
      });
  form.reset();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int reps = 50;
  std::vector<int> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (a == "--n" && i + 1 < argc)
      sizes = {std::atoi(argv[++i])};
    else {
      std::fprintf(stderr, "usage: bench_faqwindow [--reps R] [--n N]\n");
      return 2;
    }
  }
  QApplication app(argc, argv);
  char pattern[] = "/tmp/quill-faqwindow-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  if (!Dbbase::VellumInitialized()) Dbbase::InitializeVellum();
  std::vector<TFigures> all;
  for (int n : sizes) {
    const std::string dir = root + "/n" + std::to_string(n);
    std::filesystem::create_directories(dir);
    std::fprintf(stderr, "building %d subjects...\n", n);
    Build(dir, n);
    all.push_back(Measure(QString::fromStdString(dir + "/"), n, reps));
  }
  std::printf("%-9s %10s %10s %10s\n", "subjects", "start", "pick", "page");
  for (const TFigures& f : all) std::printf("%-9d %8.1fus %8.1fus %8.1fus\n", f.n, f.start, f.pick, f.page);
  if (all.size() >= 2) {
    const TFigures& a = all.front();
    const TFigures& b = all.back();
    std::printf("\nratio %d / %d: start %.2f  pick %.2f  page %.2f\n", b.n, a.n, b.start / a.start, b.pick / a.pick,
                b.page / a.page);
  }
  std::filesystem::remove_all(root);
  return 0;
}
