#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "journal/Journal.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace paydesk {

class CallJournal;

// The page "记录": the calls of the merchant in the header, newest first, filtered by order or
// refund number, by day and by counter (the till that made the call); the request and answer of the
// chosen call below, and a button that opens its order in the order-query page.
class HistoryPage : public QWidget {
  Q_OBJECT

 public:
  struct Merchant {
    std::string appid;
    std::string mch_id;
  };
  // At most this many calls are listed, the newest; a filter finds older ones.
  static constexpr int kMostRows = 1000;

  HistoryPage(QWidget* parent, std::shared_ptr<CallJournal> journal,
              std::function<Merchant()> merchant, std::function<void(const QString&)> openOrder);

  QLineEdit* Edit_jl_number = nullptr;
  QComboBox* ComboBox_jl_counter = nullptr;  // first "全部", then the journal's counters
  QCheckBox* CheckBox_jl_day = nullptr;
  QDateEdit* DateEdit_jl_day = nullptr;
  QPushButton* Button_jl_refresh = nullptr;
  QTableWidget* ListView_jl = nullptr;
  QPlainTextEdit* Memo_jl_request = nullptr;
  QPlainTextEdit* Memo_jl_response = nullptr;
  QPushButton* Button_jl_open_order = nullptr;
  QLabel* Label_jl_state = nullptr;

  // Reads the journal again with the filter shown.
  void Refresh();
  // The call on a row of the table.
  const journal::Entry& EntryAt(int row) const { return entries_.at(row); }

 private:
  void ShowSelected();
  // The counters the journal knows for the merchant, the one chosen kept chosen.
  void ListCounters(const std::vector<std::string>& counters);
  void ShowState(const QString& text, bool problem);

  std::shared_ptr<CallJournal> journal_;
  std::function<Merchant()> merchant_;
  std::function<void(const QString&)> openOrder_;
  std::vector<journal::Entry> entries_;
};

}  // namespace paydesk
