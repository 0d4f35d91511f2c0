/*
 * Shows a data set in a QTableView through a data link whose buffered rows are the model's rows.
 * Every link event calls TDBGrid::LinkChanged, which resizes or repaints the model, moves Qt's
 * current index and selection onto the active record, and sets the three-state scroll bar. Keys,
 * the wheel, clicks and the scroll bar go through MoveBy or First and Last on the data set, never
 * through the view's own scrolling. The syncing_ flag breaks the loop between the selection
 * signals and SelectActiveRecord. The buffer count follows the viewport height on each resize.
 */
#include "framework/controls/dbgrid.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

#include "framework/component.h"
#include "framework/controls/fieldtext.h"
#include "framework/fields.h"

namespace Dbfw {

// ---- the link ---------------------------------------------------------------------------------

class TGridDataLink : public TDataLink {
 public:
  explicit TGridDataLink(TDBGrid& grid) : grid_(grid) {}

 protected:
  // Whatever the link reports, the grid does one full refresh.
  void ActiveChanged() override { grid_.LinkChanged(); }
  void DataSetChanged() override { grid_.LinkChanged(); }
  void DataSetScrolled(int) override { grid_.LinkChanged(); }
  void RecordChanged(TField*) override { grid_.LinkChanged(); }
  void EditingChanged() override { grid_.LinkChanged(); }

 private:
  TDBGrid& grid_;
};

// ---- the model --------------------------------------------------------------------------------

TDBGridModel::TDBGridModel(TDBGrid& grid) : QAbstractTableModel(&grid), grid_(grid) {}

// rows_ and columns_ are the sizes cached at the last RowsChanged, so Qt sees sizes that change
// only inside a model reset.
int TDBGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int TDBGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

QVariant TDBGridModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  TDataLink& link = grid_.DataLink();
  // A row beyond the records the link holds (a short data set) shows empty.
  if (!link.Active() || index.row() >= link.RecordCount()) return {};
  TField* field = grid_.ColumnField(index.column());
  if (!field) return {};
  // The row's buffer becomes the active one for the read, then goes back.
  const int saved = link.ActiveRecord();
  // Switching the active buffer lets the field read that row's value; the saved index is restored
  // even when the read throws, because the catch takes every exception.
  link.SetActiveRecord(index.row());
  QString text;
  try {
    text = FieldDisplayText(field);
  } catch (...) {
    text = QStringLiteral("?");
  }
  link.SetActiveRecord(saved);
  return text;
}

QVariant TDBGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) {
    // Columns() builds a new vector on each call when no columns were given.
    const std::vector<TDBGridColumn> columns = grid_.Columns();
    return section < static_cast<int>(columns.size()) ? columns[static_cast<std::size_t>(section)].Title : QVariant();
  }
  // The row indicator marks the active record.
  TDataLink& link = grid_.DataLink();
  // Only the active record's row gets a mark; every other row header is empty.
  if (!link.Active() || section != link.ActiveRecord()) return QString();
  TDataSet* ds = link.DataSet();
  const TDataSetState state = ds ? ds->State() : dsInactive;
  // "I" while editing, "*" while inserting, and a right-pointing triangle otherwise.
  return state == dsEdit ? QStringLiteral("I") : state == dsInsert ? QStringLiteral("*") : QStringLiteral("\u25B6");
}

void TDBGridModel::RowsChanged() {
  TDataLink& link = grid_.DataLink();
  const int rows = link.Active() ? link.RecordCount() : 0;
  // While inactive, columns come only from SetColumns, so a grid without given columns shows zero
  // columns.
  const int columns = link.Active() ? static_cast<int>(grid_.Columns().size()) : static_cast<int>(grid_.columns_.size());
  // A size change needs a reset; with equal sizes every cell and row header is marked changed
  // instead.
  if (rows != rows_ || columns != columns_) {
    beginResetModel();
    rows_ = rows;
    columns_ = columns;
    endResetModel();
    return;
  }
  if (rows_ > 0 && columns_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, columns_ - 1));
  if (rows_ > 0) emit headerDataChanged(Qt::Vertical, 0, rows_ - 1);
}

// ---- the grid -----------------------------------------------------------------------------------

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent), link_(std::make_unique<TGridDataLink>(*this)) {
  model_ = new TDBGridModel(*this);
  setModel(model_);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the grid for the next control: moving from cell to cell
  // would move the highlight away from the active record.
  setTabKeyNavigation(false);
  // The view's own bar is hidden because the view never scrolls: all rows in it are the link's
  // buffer.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(20);
  verticalHeader()->setMinimumWidth(14);
  // The data set scrolls, not the view: a scroll bar of the grid's own.
  scrollBar_ = new QScrollBar(Qt::Vertical, this);
  // Three positions: 0 at the first record, 2 at the last, 1 anywhere between.
  scrollBar_->setRange(0, 2);
  scrollBar_->setPageStep(1);
  connect(scrollBar_, &QScrollBar::actionTriggered, this, [this](int action) { ScrollAction(action); });
  // Reserves the right-hand margin that PlaceScrollBar puts the grid's own bar in.
  setViewportMargins(0, 0, scrollBar_->sizeHint().width(), 0);
  // The highlighted row is the active record, always: whatever else moves
  // Qt's current index or selection (a drag, a click below the last row,
  // a key the view handles itself) is put back at once.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { SyncSelection(); });
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { SyncSelection(); });
}

TDBGrid::~TDBGrid() {
  // The link goes first: no event may reach a half-destroyed grid.
  link_.reset();
}

TDataLink& TDBGrid::DataLink() const { return *link_; }

TDataSource* TDBGrid::DataSource() const { return link_->DataSource(); }

void TDBGrid::SetDataSource(TDataSource* source) {
  link_->SetDataSource(source);
  // The new link needs as many buffers as the viewport shows before it first asks for rows.
  UpdateBufferCount();
  LinkChanged();
}

void TDBGrid::SetColumns(std::vector<TDBGridColumn> columns) {
  columns_ = std::move(columns);
  // The model is refreshed first so the columns exist when their widths are set.
  model_->RowsChanged();
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].Width > 0) setColumnWidth(static_cast<int>(i), columns_[i].Width);
}

std::vector<TDBGridColumn> TDBGrid::Columns() const {
  if (!columns_.empty()) return columns_;
  std::vector<TDBGridColumn> out;
  if (TDataSet* ds = link_->DataSet())
    for (int i = 0; i < ds->FieldCount(); ++i)
      if (ds->Fields(i)->Visible())
        out.push_back({ds->Fields(i)->FieldName(), DecodeFieldText(ds->Fields(i)->DisplayLabel()), 0});
  return out;
}

TField* TDBGrid::ColumnField(int column) const {
  TDataSet* ds = link_->DataSet();
  if (!ds) return nullptr;
  if (!columns_.empty()) {
    if (column < 0 || column >= static_cast<int>(columns_.size())) return nullptr;
    return ds->FindField(columns_[static_cast<std::size_t>(column)].FieldName);
  }
  int seen = 0;
  for (int i = 0; i < ds->FieldCount(); ++i)
    if (ds->Fields(i)->Visible() && seen++ == column) return ds->Fields(i);
  return nullptr;
}

void TDBGrid::LinkChanged() {
  // SelectActiveRecord fires selection signals that come back through SyncSelection; the flag
  // makes those calls return at once.
  if (syncing_) return;
  syncing_ = true;
  model_->RowsChanged();
  SelectActiveRecord();
  UpdateScrollBar();
  syncing_ = false;
}

void TDBGrid::SyncSelection() {
  if (syncing_) return;
  syncing_ = true;
  SelectActiveRecord();
  syncing_ = false;
}

void TDBGrid::SelectActiveRecord() {
  if (link_->Active() && link_->RecordCount() > 0 && model_->rowCount() > 0) {
    // The clamp keeps the row inside the model when the active record index runs past the rows
    // shown.
    const int row = std::clamp(link_->ActiveRecord(), 0, model_->rowCount() - 1);
    const QModelIndex current = currentIndex();
    // The current column is kept so only the row moves.
    const QModelIndex wanted = model_->index(row, current.isValid() ? current.column() : 0);
    if (current != wanted) setCurrentIndex(wanted);
    const QModelIndexList selected = selectionModel()->selectedRows();
    // selectRow runs only when needed, which avoids emitting selection signals again for no
    // change.
    if (selected.size() != 1 || selected.front().row() != row) selectRow(row);
  } else {
    clearSelection();
  }
}

void TDBGrid::UpdateBufferCount() {
  const int rowHeight = std::max(1, verticalHeader()->defaultSectionSize());
  // With the 20-pixel rows set in the constructor, a viewport 205 pixels high gives 10 rows; a
  // viewport shorter than one row still gives 1.
  const int rows = std::max(1, viewport()->height() / rowHeight);
  // Without a data source there is no link buffer to size; SetDataSource calls this again.
  if (link_->DataSource() && rows != link_->BufferCount()) link_->SetBufferCount(rows);
}

void TDBGrid::UpdateScrollBar() {
  TDataSet* ds = link_->DataSet();
  const bool active = link_->Active() && ds && !ds->IsEmpty();
  scrollBar_->setEnabled(active);
  if (!active) {
    scrollBar_->setValue(0);
    return;
  }
  // The position reflects only Bof and Eof, not how far through the data set the record is.
  scrollBar_->setValue(ds->Bof() ? 0 : ds->Eof() ? 2 : 1);
}

void TDBGrid::PlaceScrollBar() {
  if (!scrollBar_) return;
  // In the margin kept free right of the viewport, from the top of the
  // frame's contents down to the horizontal scroll bar.
  const int w = scrollBar_->sizeHint().width();
  const QRect cr = contentsRect();
  const QScrollBar* h = horizontalScrollBar();
  // Stops above the horizontal scroll bar when that bar is shown.
  const int bottom = cr.bottom() - (h && h->isVisible() ? h->height() : 0);
  scrollBar_->setGeometry(cr.right() - w + 1, cr.top(), w, bottom - cr.top() + 1);
  // Raised and shown so the bar stays on top of the view's other children after each geometry
  // change.
  scrollBar_->raise();
  scrollBar_->show();
}

void TDBGrid::updateGeometries() {
  QTableView::updateGeometries();
  PlaceScrollBar();
}

void TDBGrid::MoveBy(int distance) {
  // A zero move is dropped so that no link event, and so no refresh, follows.
  if (!link_->Active() || distance == 0) return;
  link_->MoveBy(distance);
}

void TDBGrid::ScrollAction(int action) {
  TDataSet* ds = link_->DataSet();
  if (!link_->Active() || !ds) return;
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
      MoveBy(1);
      break;
    case QAbstractSlider::SliderSingleStepSub:
      MoveBy(-1);
      break;
    case QAbstractSlider::SliderPageStepAdd:
      // A page is the number of rows the grid shows.
      MoveBy(link_->BufferCount());
      break;
    case QAbstractSlider::SliderPageStepSub:
      MoveBy(-link_->BufferCount());
      break;
    case QAbstractSlider::SliderToMinimum:
      ds->First();
      break;
    case QAbstractSlider::SliderToMaximum:
      ds->Last();
      break;
    case QAbstractSlider::SliderMove:
      // Dragging the thumb to the middle moves nothing; only the two ends jump.
      if (scrollBar_->sliderPosition() == 0) ds->First();
      else if (scrollBar_->sliderPosition() == 2) ds->Last();
      break;
    default:
      break;
  }
  // Puts the thumb back where the data set's position says, undoing a drag that ended in the
  // middle.
  UpdateScrollBar();
}

void TDBGrid::focusOutEvent(QFocusEvent* event) {
  QTableView::focusOutEvent(event);
  // A popup or another window taking the focus returns here later, so the new row is kept.
  if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason) return;
  TDataSet* ds = link_ ? link_->DataSet() : nullptr;
  // Only an insert with nothing typed into it is cancelled; a modified row is left for its own
  // post or cancel.
  if (!ds || !link_->Active() || ds->State() != dsInsert || ds->Modified()) return;
  try {
    ds->Cancel();
  } catch (...) {
    // Called inside the catch block, as ReportException needs; with no report installed the
    // exception goes on out of the focus handler.
    ReportException();
  }
}

void TDBGrid::keyPressEvent(QKeyEvent* event) {
  TDataSet* ds = link_->DataSet();
  // Without an active data set, every key goes to the view.
  if (!link_->Active() || !ds) return QTableView::keyPressEvent(event);
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  switch (event->key()) {
    case Qt::Key_Up:
      MoveBy(-1);
      break;
    case Qt::Key_Down:
      MoveBy(1);
      break;
    case Qt::Key_PageUp:
      MoveBy(-link_->BufferCount());
      break;
    case Qt::Key_PageDown:
      MoveBy(link_->BufferCount());
      break;
    case Qt::Key_Home:
      // Plain Home goes to the view, which moves the current column; a row change it makes is
      // pulled back by SyncSelection.
      if (ctrl) ds->First();
      else QTableView::keyPressEvent(event);
      break;
    case Qt::Key_Delete:
      if (!ctrl) return QTableView::keyPressEvent(event);
      // With no ConfirmDelete installed the && stops before asking, so nothing is deleted; an
      // empty data set is not asked about.
      if (!ds->IsEmpty() && ConfirmDelete && ConfirmDelete(QStringLiteral("Delete record?"))) ds->Delete();
      break;
    case Qt::Key_End:
      if (ctrl) ds->Last();
      else QTableView::keyPressEvent(event);
      break;
    default:
      QTableView::keyPressEvent(event);
      return;
  }
  // Only keys handled here reach this accept; the default branch returns earlier.
  event->accept();
}

void TDBGrid::wheelEvent(QWheelEvent* event) {
  // One notch is 120 units of angleDelta: 240 gives 2 notches and MoveBy(-6); a delta under 120
  // truncates to 0 and moves nothing.
  const int notches = event->angleDelta().y() / 120;
  if (notches != 0) MoveBy(-3 * notches);
  event->accept();
}

void TDBGrid::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  if (index.isValid() && link_->Active()) {
    // The distance is in buffer rows, so clicking the row three below the active one gives
    // MoveBy(3).
    const int distance = index.row() - link_->ActiveRecord();
    if (distance != 0) MoveBy(distance);
    // ActiveRecord is read again after the move, since the data set may stop short at an end.
    setCurrentIndex(model_->index(link_->ActiveRecord(), index.column()));
    selectRow(link_->ActiveRecord());
    event->accept();
    return;
  }
  // Below the last row (or with no data set) a click only takes the focus:
  // the highlight stays on the active record.
  if (focusPolicy() & Qt::ClickFocus) setFocus(Qt::MouseFocusReason);
  event->accept();
}

void TDBGrid::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  PlaceScrollBar();
  // A taller or shorter viewport changes how many records the link buffers.
  UpdateBufferCount();
}

}  // namespace Dbfw
