#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "journal/Summary.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace paydesk {

class CallJournal;

// The page "日结": today's takings (China time) from the journal, a bar chart of them by hour,
// the payments and refunds whose outcome is not known with a button to query each, and a CSV
// export of the figures. Made when first shown; the chart comes from the day module.
class DayPage : public QWidget {
  Q_OBJECT
 public:
  struct Merchant {
    std::string appid;
    std::string mch_id;
  };
  DayPage(QWidget* parent, std::shared_ptr<CallJournal> journal, std::function<Merchant()> merchant,
          std::function<void(const QString&)> queryOrder);

  QLabel* Label_rj_day = nullptr;
  QLabel* Label_rj_figures = nullptr;
  QPushButton* Button_rj_refresh = nullptr;
  QPushButton* Button_rj_csv = nullptr;
  QTableWidget* ListView_rj_open = nullptr;
  QLabel* Label_rj_state = nullptr;

  // Reads today's calls again.
  void Refresh();
  const journal::Summary& Figures() const { return summary_; }
  // The figures as CSV: totals, by hour, type and till, and the open outcomes.
  QString Csv() const;

 private:
  void ExportCsv();

  std::shared_ptr<CallJournal> journal_;
  std::function<Merchant()> merchant_;
  std::function<void(const QString&)> queryOrder_;
  QWidget* chart_ = nullptr;
  void (*setChart_)(QWidget*, const long long*) = nullptr;
  journal::Summary summary_;
};

}  // namespace paydesk
