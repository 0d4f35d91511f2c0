// TDBGrid: a QTableView that shows a window of a data set's rows.
//
// The grid never reads the table itself.  Its data link asks the data set
// for as many rows as the viewport shows (TDataLink::SetBufferCount, kept
// up to date on resize) and the model (TDBGridModel) answers Qt's questions
// from the rows the data set buffers: a cell is the column's field of that
// row (TDataLink::SetActiveRecord around the read).  So painting a screen
// costs the rows on it, whatever the size of the table, and scrolling by n
// rows reads n records.
//
// Moving: the keys Up, Down, PageUp, PageDown, Home (Ctrl+Home) and End
// (Ctrl+End), the mouse wheel (3 rows a notch), a click on a row and the
// grid's own scroll bar move the data set; the grid follows the data set's
// active record (the selected row, marked in the row indicator).  The
// selection is whole rows and is always the active record's row: nothing
// else (a click below the last row, a drag, Tab) moves or clears it; Tab
// leaves the grid for the next control.  The scroll
// bar is three-state, as for a data set without record numbers: top at the
// first record, bottom at the last, middle otherwise.
//
// Ctrl+Delete deletes the active record once ConfirmDelete (the question
// "Delete record?") says yes; without ConfirmDelete it deletes nothing.
//
// Columns: SetColumns names the fields shown with their titles and widths;
// without columns every visible field is shown under its display label.  A
// column whose field the data set lacks shows nothing.  Text goes through
// the controls' decoder (fieldtext.h).  The grid repaints when the link says
// rows changed, a record changed or the data set opened or closed.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/dataset.h"

class QScrollBar;

namespace Dbfw {

class TDBGrid;

struct TDBGridColumn {
  std::string FieldName;
  QString Title;
  int Width = 0;  // pixels; 0 keeps the view's width
};

class TDBGridModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TDBGridModel(TDBGrid& grid);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // Rows may all differ (and their number).
  void RowsChanged();

 private:
  TDBGrid& grid_;
  int rows_ = 0;
  int columns_ = 0;
};

class TDBGrid : public QTableView {
  Q_OBJECT

 public:
  explicit TDBGrid(QWidget* parent = nullptr);
  ~TDBGrid() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);
  void SetColumns(std::vector<TDBGridColumn> columns);
  // The columns in effect (the given ones, or one per visible field).
  std::vector<TDBGridColumn> Columns() const;
  TDataLink& DataLink() const;
  TDBGridModel* GridModel() const { return model_; }

  std::function<bool(const QString& question)> ConfirmDelete;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  // Leaving the grid cancels a new row nothing was typed into (a menu or
  // another window taking the focus for a while is not leaving).
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void updateGeometries() override;

 private:
  friend class TDBGridModel;
  friend class TGridDataLink;
  void LinkChanged();
  // Puts Qt's current index and selection back on the active record's row
  // (nothing selected without one).
  void SelectActiveRecord();
  void SyncSelection();
  void UpdateBufferCount();
  void UpdateScrollBar();
  void PlaceScrollBar();
  void MoveBy(int distance);
  void ScrollAction(int action);
  TField* ColumnField(int column) const;

  std::unique_ptr<TDataLink> link_;
  TDBGridModel* model_ = nullptr;
  QScrollBar* scrollBar_ = nullptr;
  std::vector<TDBGridColumn> columns_;
  bool syncing_ = false;
};

}  // namespace Dbfw
