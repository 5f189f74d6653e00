/*
 * Lists the recorded calls of one merchant in a table and shows the request and answer of the
 * selected row. Refresh turns the filter widgets into a journal query, keeps the result in
 * entries_, works out from those calls what became of each order, and then fills the table. Row n
 * of the table is entries_[n]; the detail boxes and the open-order button rely on it, so rows and
 * entries_ must change together. The helpers in the unnamed namespace turn journal fields into the
 * words of the cells. A failed read or a missing merchant leaves an empty table and a message in
 * the state label.
 */
#include "console/HistoryPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <map>
#include <set>
#include <string_view>

#include "console/CallJournal.h"
#include "console/IndentedAnswer.h"
#include "console/PageLayout.h"
#include "console/TextEntry.h"
#include "console/TransportReason.h"
#include "payclient/Amount.h"
#include "payclient/AnswerXml.h"

namespace paydesk {

namespace {

// Local time with its offset from UTC ("2026-12-18 12:03:04 +08:00"): the journal may hold
// calls made in another zone, or before a change of summer time.
QString LocalTimeWithOffset(std::int64_t timeMs) {
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(timeMs);
  const int offset = time.offsetFromUtc();
  // offsetFromUtc counts seconds and is negative west of Greenwich. The sign is taken off before
  // dividing, so that -12600 gives 210 minutes and reads "-03:30".
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + (offset < 0 ? '-' : '+') +
         QStringLiteral("%1:%2")
             .arg(minutes / 60, 2, 10, QChar('0'))
             .arg(minutes % 60, 2, 10, QChar('0'));
}

// kColumns stays last, as it serves as the number of columns. The header labels and the texts in
// Refresh are written in this same order.
enum Column { kTime, kOperation, kOrder, kOrderState, kAmount, kOutcome, kColumns };

// A sandbox call's path begins "/sandboxnew": it is named as its operation, marked as the
// sandbox's, so that it is never taken for money moved.
QString OperationName(std::string_view path) {
  constexpr std::string_view kSandbox = "/sandboxnew";
  // The size test leaves the bare prefix to be shown as it stands. "/sandboxnew/pay/micropay" is
  // cut to "/pay/micropay", which the inner call looks up before the mark is added.
  if (path.starts_with(kSandbox) && path.size() > kSandbox.size()) {
    return OperationName(path.substr(kSandbox.size())) + QStringLiteral("（仿真测试）");
  }
  static const std::pair<const char*, const char*> kNames[] = {
      {"/pay/micropay", "付款码支付"},  {"/pay/unifiedorder", "二维码支付"},
      {"/pay/orderquery", "订单查询"},  {"/secapi/pay/refund", "申请退款"},
      {"/pay/refundquery", "退款查询"}, {"/secapi/pay/reverse", "撤销订单"},
      {"/pay/closeorder", "关闭订单"},  {"/pay/downloadbill", "下载对账单"},
  };
  for (const auto& [known, name] : kNames) {
    if (path == known) return QString::fromUtf8(name);
  }
  // An operation not in the table is shown by its path. The length is passed because a string_view
  // need not end in a null character.
  return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

QString Yuan(std::int64_t fen) {
  const std::string text = std::to_string(fen);
  // When the amount cannot be put in yuan, the plain number of fen is shown instead.
  return FromUtf8(FenToYuanDisplay(text).value_or(text));
}

// A refund shows the amount refunded; every other call the order's amount.
QString Amount(const journal::Entry& entry) {
  // Tested before total_fee, so a call that holds both amounts shows the refund's.
  if (entry.refund_fee) return QStringLiteral("退 %1").arg(Yuan(*entry.refund_fee));
  if (entry.total_fee) return Yuan(*entry.total_fee);
  return {};
}

// The gateway's refusal says its description and code; a call without an answer says why in
// the words the pages use.
QString Outcome(const journal::Entry& entry) {
  if (entry.outcome == "accepted") return QStringLiteral("成功");
  if (entry.outcome == "refused") {
    return QStringLiteral("失败：%1")
        .arg(FromUtf8(entry.message.empty() ? entry.err_code : entry.message));
  }
  // Reached by every outcome other than "accepted" and "refused"; the message then holds the
  // reason no answer came.
  return QStringLiteral("无应答：%1").arg(ChineseTransportReason(entry.message));
}

// The merchant's own number comes first, the transaction_id only in its place. Refresh gathers the
// calls of an order under this text, and it is empty when the call holds neither.
QString OrderNumber(const journal::Entry& entry) {
  return FromUtf8(entry.out_trade_no.empty() ? entry.transaction_id : entry.out_trade_no);
}

std::string AnswerValue(const journal::Entry& entry, std::string_view name) {
  try {
    return AnswerXml::Parse(entry.response).Value(name);
  } catch (const std::exception&) {
    // An answer that cannot be parsed counts as one without the value, so one bad record does not
    // stop the whole list from being shown.
    return {};
  }
}

// What the calls listed tell of one order, oldest first.
struct OrderState {
  QString payment;  // empty until a call tells
  // Numbers of the refunds accepted so far, kept so that each is added to refundedFen once.
  std::set<std::string> refunds;
  std::int64_t refundedFen = 0;
  // Refund numbers applied for without an answer and not settled by any call since.
  std::set<std::string> unansweredRefunds;

  // Each call that tells something overwrites payment, so calls must be added from oldest to
  // newest. An unanswered micropay followed by an accepted query with SUCCESS ends as paid; added
  // the other way round it would end as unknown.
  void Add(const journal::Entry& call) {
    const bool accepted = call.outcome == "accepted";
    const bool answered = call.outcome != "no_answer";
    if (call.operation == "/pay/micropay") {
      if (accepted) {
        payment = QStringLiteral("已支付");
      } else if (!answered || call.err_code == "USERPAYING" || call.err_code == "SYSTEMERROR" ||
                 call.err_code == "BANKERROR" || call.err_code.empty()) {
        // No answer, one of these codes or no code at all does not prove that the payment failed:
        // the buyer may still be confirming it. Only a refusal with another code counts as unpaid.
        payment = QStringLiteral("结果未知");
      } else {
        payment = QStringLiteral("未支付");
      }
    } else if (call.operation == "/pay/unifiedorder") {
      // Acceptance here means only that the order was made and can be paid; the payment itself is
      // learnt from a later query.
      if (accepted) payment = QStringLiteral("未支付");
    } else if (call.operation == "/pay/orderquery") {
      if (accepted) {
        // What is known so far goes in as the fallback, for an answer whose state cannot be read.
        payment = TradeStateName(AnswerValue(call, "trade_state"), payment);
      } else if (call.err_code == "ORDERNOTEXIST") {
        payment = QStringLiteral("订单不存在");
      }
    } else if (call.operation == "/secapi/pay/reverse") {
      if (accepted) {
        payment = QStringLiteral("已撤销");
      } else if (!answered) {
        // The reversal may have taken effect although no answer came, so even an order known as
        // paid becomes uncertain. A refused reversal changes nothing.
        payment = QStringLiteral("结果未知");
      }
    } else if (call.operation == "/pay/closeorder") {
      if (accepted) payment = QStringLiteral("已关闭");
    } else if (call.operation == "/secapi/pay/refund" && !call.out_refund_no.empty()) {
      if (!answered) {
        // A refund already accepted stays settled when a repeat of it goes unanswered, so it is
        // not listed as open again.
        if (!refunds.contains(call.out_refund_no)) unansweredRefunds.insert(call.out_refund_no);
        return;
      }
      // Any answer, acceptance or refusal, takes the number off the open ones.
      unansweredRefunds.erase(call.out_refund_no);
      // A refund number applied for again is the same refund.
      if (accepted && refunds.insert(call.out_refund_no).second && call.refund_fee) {
        // insert reports a number as new only once, so two accepted calls for the same number with
        // 500 fen add 500, not 1000. A call without refund_fee marks the number but adds nothing.
        refundedFen += *call.refund_fee;
      }
    }
  }

  static QString TradeStateName(const std::string& state, const QString& known) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"SUCCESS", "已支付"},    {"REFUND", "已退款"},   {"NOTPAY", "未支付"},
        {"CLOSED", "已关闭"},     {"REVOKED", "已撤销"},  {"USERPAYING", "结果未知"},
        {"PAYERROR", "支付失败"}, {"ACCEPT", "结果未知"},
    };
    for (const auto& [name, words] : kNames) {
      if (state == name) return QString::fromUtf8(words);
    }
    // A state missing from the table, or the empty text of an unreadable answer, keeps what
    // earlier calls told.
    return known;
  }

  QString Words() const {
    QString words = payment;
    // The refunded sum replaces the payment words, while an open refund is appended to whatever
    // stands there. With neither, the payment words remain, empty if no call told anything.
    if (refundedFen > 0) words = QStringLiteral("已退款 %1 元").arg(Yuan(refundedFen));
    if (!unansweredRefunds.empty()) {
      if (!words.isEmpty()) words += QStringLiteral("，");
      words += QStringLiteral("退款结果未知");
    }
    return words;
  }
};

QPlainTextEdit* ReadOnlyBox(QWidget* parent, const char* name) {
  auto* box = Named(new QPlainTextEdit(parent), name);
  box->setReadOnly(true);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setTabChangesFocus(true);  // Tab moves on, as from every page's answer
  return box;
}

}  // namespace

// Builds the widgets without reading the journal: the owner calls Refresh once the page is in
// place. The signals are connected last, so that setting up the widgets starts no query.
HistoryPage::HistoryPage(QWidget* parent, std::shared_ptr<CallJournal> journal,
                         std::function<Merchant()> merchant,
                         std::function<void(const QString&)> openOrder)
    : QWidget(parent),
      journal_(std::move(journal)),
      merchant_(std::move(merchant)),
      openOrder_(std::move(openOrder)) {
  setObjectName(QStringLiteral("HistoryPage1"));
  QVBoxLayout* page = PageLayout(this);

  auto* filter = new QHBoxLayout;
  filter->setSpacing(6);
  filter->addWidget(MakeLabel(this, QStringLiteral("订单号/退款单号:")));
  Edit_jl_number = MakeEdit(this, "Edit_jl_number");
  Edit_jl_number->setPlaceholderText(QStringLiteral("空：全部"));
  Edit_jl_number->setClearButtonEnabled(true);
  filter->addWidget(Edit_jl_number, 2);
  filter->addWidget(MakeLabel(this, QStringLiteral("收银台:")));
  ComboBox_jl_counter = Named(new QComboBox(this), "ComboBox_jl_counter");
  // Refresh filters by an item's data, not its text. This first item carries an empty string and
  // must stay at index 0, since ListCounters removes everything after it.
  ComboBox_jl_counter->addItem(QStringLiteral("全部"), QString());
  ComboBox_jl_counter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  ComboBox_jl_counter->setMinimumContentsLength(8);
  ComboBox_jl_counter->setToolTip(QStringLiteral("只列出这台收银台的调用"));
  filter->addWidget(ComboBox_jl_counter, 1);
  CheckBox_jl_day = Named(new QCheckBox(QStringLiteral("日期:"), this), "CheckBox_jl_day");
  filter->addWidget(CheckBox_jl_day);
  DateEdit_jl_day = Named(new QDateEdit(QDate::currentDate(), this), "DateEdit_jl_day");
  DateEdit_jl_day->setCalendarPopup(true);
  DateEdit_jl_day->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  DateEdit_jl_day->setEnabled(false);
  DateEdit_jl_day->setMinimumWidth(DateEdit_jl_day->sizeHint().width() + 16);
  filter->addWidget(DateEdit_jl_day);
  Button_jl_refresh = MakeButton(this, "Button_jl_refresh", QStringLiteral("刷新"));
  filter->addWidget(Button_jl_refresh);
  Label_jl_state = Named(new QLabel(this), "Label_jl_state");
  Label_jl_state->setWordWrap(true);
  filter->addWidget(Label_jl_state, 3);
  page->addLayout(filter);

  ListView_jl = Named(new QTableWidget(0, kColumns, this), "ListView_jl");
  ListView_jl->setHorizontalHeaderLabels({QStringLiteral("时间"), QStringLiteral("操作"),
                                          QStringLiteral("订单号"), QStringLiteral("订单状态"),
                                          QStringLiteral("金额(元)"), QStringLiteral("结果")});
  ListView_jl->horizontalHeaderItem(kOrderState)
      ->setToolTip(QStringLiteral("按列出的调用得知的订单最新状态"));
  ListView_jl->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView_jl->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView_jl->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView_jl->verticalHeader()->hide();
  ListView_jl->horizontalHeader()->setStretchLastSection(true);
  ListView_jl->setWordWrap(false);
  ListView_jl->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
  // Widths for a table still without rows; Refresh fits the columns to their contents once there
  // are some. The outcome column is left out because the last section stretches.
  for (const auto& [column, width] : {std::pair{kTime, 150},
                                      {kOperation, 80},
                                      {kOrder, 230},
                                      {kOrderState, 110},
                                      {kAmount, 80}}) {
    ListView_jl->setColumnWidth(column, width);
  }
  page->addWidget(ListView_jl, 3);

  auto* details = new QHBoxLayout;
  details->setSpacing(4);
  QGroupBox* request = MakeGroup(this, QStringLiteral("请求XML"));
  auto* requestLayout = new QVBoxLayout(request);
  requestLayout->setContentsMargins(4, 2, 4, 4);
  Memo_jl_request = ReadOnlyBox(request, "Memo_jl_request");
  requestLayout->addWidget(Memo_jl_request);
  QGroupBox* response = MakeGroup(this, QStringLiteral("应答"));
  auto* responseLayout = new QVBoxLayout(response);
  responseLayout->setContentsMargins(4, 2, 4, 4);
  Memo_jl_response = ReadOnlyBox(response, "Memo_jl_response");
  responseLayout->addWidget(Memo_jl_response);
  Button_jl_open_order =
      MakeButton(response, "Button_jl_open_order", QStringLiteral("在“订单查询”页打开此订单"));
  Button_jl_open_order->setEnabled(false);
  responseLayout->addWidget(Button_jl_open_order, 0, Qt::AlignRight);
  details->addWidget(request, 1);
  details->addWidget(response, 1);
  page->addLayout(details, 2);

  connect(Button_jl_refresh, &QPushButton::clicked, this, &HistoryPage::Refresh);
  connect(Edit_jl_number, &QLineEdit::returnPressed, this, &HistoryPage::Refresh);
  // activated is sent only for a choice made by the user, so refilling the list from within
  // Refresh does not start another Refresh.
  connect(ComboBox_jl_counter, &QComboBox::activated, this, &HistoryPage::Refresh);
  connect(CheckBox_jl_day, &QCheckBox::toggled, this, [this](bool byDay) {
    DateEdit_jl_day->setEnabled(byDay);
    Refresh();
  });
  connect(DateEdit_jl_day, &QDateEdit::dateChanged, this, &HistoryPage::Refresh);
  connect(ListView_jl, &QTableWidget::itemSelectionChanged, this, &HistoryPage::ShowSelected);
  connect(Button_jl_open_order, &QPushButton::clicked, this, [this] {
    const int row = ListView_jl->currentRow();
    // The current row is -1 when no call is chosen, as after every Refresh, and an index outside
    // entries_ must not be read.
    if (row >= 0 && row < static_cast<int>(entries_.size())) {
      openOrder_(FromUtf8(entries_[row].out_trade_no));
    }
  });
}

void HistoryPage::Refresh() {
  // Asked for anew each time, because the header's fields can change between two refreshes.
  const Merchant merchant = merchant_();
  journal::Filter filter;
  filter.appid = merchant.appid;
  filter.mch_id = merchant.mch_id;
  filter.number = EntryText(Edit_jl_number);
  filter.counter = ComboBox_jl_counter->currentData().toString().toStdString();
  if (CheckBox_jl_day->isChecked()) {
    const QDate day = DateEdit_jl_day->date();
    // Both bounds are local starts of day. Asking for the next day's start, rather than adding 24
    // hours, keeps days of 23 or 25 hours right when summer time changes.
    filter.sinceMs = day.startOfDay().toMSecsSinceEpoch();
    filter.untilMs = day.addDays(1).startOfDay().toMSecsSinceEpoch();
  }
  // Emptied before anything can fail, so that calls of an earlier merchant or filter never stay
  // under a new message.
  entries_.clear();
  if (merchant.appid.empty() || merchant.mch_id.empty()) {
    ShowState(QStringLiteral("记录按商户列出：请先在页头填写 appid 和 mch_id。"), false);
  } else {
    try {
      // The counter was already read into the filter above, and ListCounters keeps that choice, so
      // the box and the rows agree.
      ListCounters(journal_->Counters(merchant.appid, merchant.mch_id));
      entries_ = journal_->History(filter, kMostRows);
      QString state =
          QStringLiteral("商户 %1：%2 条调用").arg(FromUtf8(merchant.mch_id)).arg(entries_.size());
      // A full list is taken as a sign that older calls may have been left out. Exactly kMostRows
      // matches give the same hint.
      if (entries_.size() == static_cast<std::size_t>(kMostRows)) {
        state = QStringLiteral("商户 %1：只列出最新的 %2 条，请按订单号或日期筛选")
                    .arg(FromUtf8(merchant.mch_id))
                    .arg(kMostRows);
      }
      ShowState(state, false);
    } catch (const std::exception& error) {
      // entries_ is still empty here: it is assigned only after History has returned.
      ShowState(QStringLiteral("无法读取调用记录：%1").arg(FromUtf8(error.what())), true);
    }
  }

  // Every row of an order shows what its last call tells, so that a payment that first went
  // unanswered reads as what it became.
  std::map<QString, OrderState> orders;
  // The entries run from newest to oldest, so they are walked backwards to give OrderState::Add
  // the order it needs.
  for (auto call = entries_.rbegin(); call != entries_.rend(); ++call) {
    const QString order = OrderNumber(*call);
    if (!order.isEmpty()) orders[order].Add(*call);
  }

  // Rebuilding the rows could otherwise report a changed selection and run ShowSelected on a
  // half-filled table. It is called once at the end instead.
  const QSignalBlocker quiet(ListView_jl);
  ListView_jl->setRowCount(0);
  ListView_jl->setRowCount(static_cast<int>(entries_.size()));
  for (int row = 0; row < static_cast<int>(entries_.size()); ++row) {
    const journal::Entry& entry = entries_[row];
    const QString order = OrderNumber(entry);
    // Looked up with find, as a call without any order number has no state and must not create
    // one.
    const auto state = orders.find(order);
    const QString texts[kColumns] = {LocalTimeWithOffset(entry.timeMs),
                                     OperationName(entry.operation),
                                     order,
                                     state == orders.end() ? QString() : state->second.Words(),
                                     Amount(entry),
                                     Outcome(entry)};
    for (int column = 0; column < kColumns; ++column) {
      auto* item = new QTableWidgetItem(texts[column]);
      // Cells do not wrap, so the tooltip gives the whole text of one that is cut off.
      item->setToolTip(texts[column]);
      if (column == kOutcome && entry.outcome != "accepted") {
        item->setForeground(entry.outcome == "refused" ? QColor(190, 0, 0) : QColor(176, 80, 0));
      }
      // The table takes ownership of the item and deletes it when the row count is next set to 0.
      ListView_jl->setItem(row, column, item);
    }
  }
  if (!entries_.empty()) ListView_jl->resizeColumnsToContents();
  // Clears the current cell too, so that the open-order button has no row left over from the
  // earlier list.
  ListView_jl->setCurrentCell(-1, -1);
  ShowSelected();
}

void HistoryPage::ListCounters(const std::vector<std::string>& counters) {
  // Read before the items are removed, because removing the current item changes the choice.
  const QString chosen = ComboBox_jl_counter->currentData().toString();
  const QSignalBlocker quiet(ComboBox_jl_counter);
  while (ComboBox_jl_counter->count() > 1) ComboBox_jl_counter->removeItem(1);
  // Calls recorded before counters were (an empty name) are listed under "全部" only.
  for (const std::string& counter : counters) {
    if (!counter.empty()) ComboBox_jl_counter->addItem(FromUtf8(counter), FromUtf8(counter));
  }
  // Chosen still, even when none of its calls is left: the table says so, the choice stays.
  int index = ComboBox_jl_counter->findData(chosen);
  // With "全部" chosen the data is empty and matches the first item, so this is reached only for a
  // named counter that is gone from the list.
  if (index < 0) {
    ComboBox_jl_counter->addItem(chosen, chosen);
    index = ComboBox_jl_counter->count() - 1;
  }
  ComboBox_jl_counter->setCurrentIndex(index);
}

void HistoryPage::ShowSelected() {
  // Goes by the selected rows rather than the current cell, which can exist without a selection.
  // The list is tested first because first() needs an element.
  const int row = ListView_jl->selectionModel()->selectedRows().isEmpty()
                      ? -1
                      : ListView_jl->selectionModel()->selectedRows().first().row();
  if (row < 0 || row >= static_cast<int>(entries_.size())) {
    Memo_jl_request->clear();
    Memo_jl_response->clear();
    Button_jl_open_order->setEnabled(false);
    return;
  }
  const journal::Entry& entry = entries_[row];
  const QString request = FromUtf8(entry.request);
  Memo_jl_request->setPlainText(IndentedAnswer(request).value_or(request));
  if (entry.response.empty()) {
    Memo_jl_response->setPlainText(
        QStringLiteral("（未收到应答：%1）").arg(FromUtf8(entry.message)));
  } else {
    const QString response = FromUtf8(entry.response);
    // Text that does not parse as XML is shown as it was received.
    Memo_jl_response->setPlainText(IndentedAnswer(response).value_or(response));
  }
  // The order-query page is filled with the merchant's order number.
  Button_jl_open_order->setEnabled(!entry.out_trade_no.empty());
}

void HistoryPage::ShowState(const QString& text, bool problem) {
  QPalette colours = Label_jl_state->palette();
  // The ordinary colour is taken from the page, not from the label, whose own palette may still
  // hold the red of an earlier problem.
  colours.setColor(QPalette::WindowText,
                   problem ? QColor(190, 0, 0) : palette().color(QPalette::WindowText));
  Label_jl_state->setPalette(colours);
  Label_jl_state->setText(text);
}

}  // namespace paydesk
