/*
 * Turns rows of a two-column table into tab-separated text and puts it on the clipboard. Both copy
 * actions gather row numbers and pass them to one formatter, which sorts them and reads the cells.
 * The actions belong to the table, which also serves as context of their connections.
 */
#include "console/TableCopy.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QTableWidget>
#include <algorithm>

namespace paydesk {

namespace {

QString CellText(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item == nullptr ? QString() : item->text();
}

QString RowsText(const QTableWidget* table, QList<int> rows) {
  std::sort(rows.begin(), rows.end());
  QStringList lines;
  for (int row : rows) {
    // Some labels end in a tab of their own: "货币种类\t" would otherwise give two tabs before the
    // value.
    QString label = CellText(table, row, 0);
    while (!label.isEmpty() && label.back().isSpace()) label.chop(1);
    lines << label + QLatin1Char('\t') + CellText(table, row, 1);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

QString SelectedRowsText(const QTableWidget* table) {
  QList<int> rows;
  // selectedRows lists only rows selected in full, in no promised order; RowsText sorts them.
  for (const QModelIndex& index : table->selectionModel()->selectedRows()) rows << index.row();
  return RowsText(table, rows);
}

void AddRowCopying(QTableWidget* table) {
  auto* copySelected = new QAction(QStringLiteral("复制选中行"), table);
  copySelected->setShortcut(QKeySequence::Copy);
  // Limits the shortcut to when the table has focus, leaving the copy key of other controls alone.
  copySelected->setShortcutContext(Qt::WidgetShortcut);
  QObject::connect(copySelected, &QAction::triggered, table, [table] {
    const QString text = SelectedRowsText(table);
    // With nothing selected, the clipboard keeps what it held.
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
  });
  auto* copyAll = new QAction(QStringLiteral("复制全部行"), table);
  QObject::connect(copyAll, &QAction::triggered, table, [table] {
    QList<int> rows;
    for (int row = 0; row < table->rowCount(); ++row) rows << row;
    if (!rows.isEmpty()) QApplication::clipboard()->setText(RowsText(table, rows));
  });
  table->addAction(copySelected);
  table->addAction(copyAll);
  table->setContextMenuPolicy(Qt::ActionsContextMenu);
}

}  // namespace paydesk
