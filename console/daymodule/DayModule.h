#pragma once

// What the console loads with QLibrary only when it is needed: the bar chart of the "日结" page
// (Qt Charts) and the receipt's print dialog (Qt Print Support). Neither library is then on
// the path to the window's first frame.

class QWidget;

namespace paydesk::journal {
struct Receipt;
}

extern "C" {
// A chart of 24 bars, takings by hour (China time), as a child of `parent`.
using PaydeskDayChart = QWidget* (*)(QWidget* parent);
// Sets the bars: `fen` holds 24 amounts, one per hour.
using PaydeskDayChartSet = void (*)(QWidget* chart, const long long* fen);
// The system's print dialog for the receipt (or a PDF file, "保存为PDF"); true when printed.
using PaydeskPrintReceipt = bool (*)(QWidget* parent, const paydesk::journal::Receipt* receipt);
}
