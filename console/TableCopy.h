#pragma once

#include <QString>

class QTableWidget;

namespace paydesk {

// The selected rows of a result table as text: one line per row, label and value separated
// by a tab, top to bottom. A label's own trailing blanks are left out, so each line holds
// exactly one tab.
QString SelectedRowsText(const QTableWidget* table);

// Ctrl+C (the platform's copy key) and a context menu that copy the selected rows, or all
// rows, to the clipboard.
void AddRowCopying(QTableWidget* table);

}  // namespace paydesk
