// The refund-query page: its controls, the query press, its result table and refund chooser.

#include "console/Unit1.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstdint>

#include "console/EnterPressesButton.h"
#include "console/MessageBox.h"
#include "console/OutputGroup.h"
#include "console/PageLayout.h"
#include "console/ResultTable.h"
#include "console/TextEntry.h"

namespace paydesk {

// Queries refunds and shows the answer as a table, in two separate presses. Button6Click sends the
// query, with Memo_tkcx_out as its output; Button7Click parses the text found there, fills
// ListView_tkcx and keeps a copy in parsedRefundAnswer_. When the answer counts several refunds it
// also fills refundChoice, and picking an entry makes ShowRefundOfAnswer parse the kept copy again
// for that refund. The chooser therefore works only after a successful parse, and always on the
// answer that was parsed last.
void TForm1::BuildRefundQueryPage() {
  QVBoxLayout* page = PageLayout(TabSheet5);
  QGroupBox* parameters = MakeParameterGroup(TabSheet5);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  QGroupBox* numbers = MakeGroup(p, QStringLiteral("单据号"));
  QGridLayout* numberGrid = MakeFieldGrid(numbers);
  Edit_tkcx_transaction_id = MakeEdit(numbers, "Edit_tkcx_transaction_id");
  Edit_tkcx_out_trade_no = MakeEdit(numbers, "Edit_tkcx_out_trade_no");
  Edit_tkcx_refund_id = MakeEdit(numbers, "Edit_tkcx_refund_id");
  Edit_tkcx_out_refund_no = MakeEdit(numbers, "Edit_tkcx_out_refund_no");
  AddFields(numberGrid, 2, {.row = 0, .pair = 0},
            {{Need::Optional, "transaction_id(微信订单号):", Edit_tkcx_transaction_id},
             {Need::Optional, "out_trade_no(商户订单号):", Edit_tkcx_out_trade_no},
             {Need::Optional, "refund_id(微信退款单号):", Edit_tkcx_refund_id},
             {Need::Optional, "out_refund_no(商户退款单号):", Edit_tkcx_out_refund_no}});
  StretchEditColumns(numberGrid, 2);
  grid->addWidget(numbers, 0, 0, 2, 4);

  Edit_tkcx_nonce_str = MakeEdit(p, "Edit_tkcx_nonce_str", true);
  Edit_tkcx_sign = MakeEdit(p, "Edit_tkcx_sign", true);
  // Placed one by one because the two fields stand under each other in the third pair, beside the
  // number group that covers rows 0 and 1 of the first two pairs.
  AddField(grid, 0, 2, RequiredLabel(p, QStringLiteral("nonce_str(随机字符串):")),
           Edit_tkcx_nonce_str);
  AddField(grid, 1, 2, RequiredLabel(p, QStringLiteral("sign(签名):")), Edit_tkcx_sign);

  ComboBox_tkcx_sign_type = MakeList(p, "ComboBox_tkcx_sign_type", kSignTypes);
  Edit_tkcx_offset = MakeEdit(p, "Edit_tkcx_offset");
  AddFields(grid, 3, {.row = 2, .pair = 0},
            {{Need::Optional, "sign_type(签名类型):", ComboBox_tkcx_sign_type},
             {Need::Optional, "offset(偏移量):", Edit_tkcx_offset}});
  Button6 = MakeButton(p, "Button6", QStringLiteral("退款查询"));
  Button7 = MakeButton(p, "Button7", QStringLiteral("解析XML"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button6);
  buttons->addWidget(Button7);
  buttons->addStretch(1);
  // The two fields above fill columns 0 to 3 of row 2, which leaves columns 4 and 5 for the
  // buttons.
  grid->addLayout(buttons, 2, 4, 1, 2);
  grid->addWidget(NoteLabel(p, QStringLiteral("注：transaction_id(微信订单号)或out_trade_no("
                                              "商户订单号)或refund_id(微信退款单号)或out_"
                                              "refund_no(商户退款单号)只需填写一个")),
                  3, 0, 1, 6);
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  auto* results = new QHBoxLayout;
  results->setSpacing(4);
  results->addWidget(MakeOutputGroup(TabSheet5, Memo_tkcx_out, "Memo_tkcx_out", Edit_tkcx_sign), 1);
  QGroupBox* refundResults = MakeResultGroup(TabSheet5, ListView_tkcx, "ListView_tkcx");
  // A refund chooser above the table, shown when the answer lists several refunds.
  auto* chooser = Named(new QWidget(refundResults), "refundChooser");
  auto* chooserRow = new QHBoxLayout(chooser);
  chooserRow->setContentsMargins(0, 0, 0, 0);
  chooserRow->addWidget(MakeLabel(chooser, QStringLiteral("显示退款:")));
  refundChoice = Named(new QComboBox(chooser), "refundChoice");
  chooserRow->addWidget(refundChoice);
  chooserRow->addWidget(MakeLabel(chooser, QStringLiteral("（默认显示最后一笔）")));
  chooserRow->addStretch(1);
  chooser->hide();
  // Index 0 puts the chooser above the table. The cast yields null for another layout type, so the
  // result group has to keep a QVBoxLayout.
  qobject_cast<QVBoxLayout*>(refundResults->layout())->insertWidget(0, chooser);
  // This signal also fires when code changes the selection, which is why Button7Click blocks it
  // while refilling the list.
  connect(refundChoice, &QComboBox::currentIndexChanged, this, &TForm1::ShowRefundOfAnswer);
  results->addWidget(refundResults, 1);
  page->addLayout(results, 1);
  connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
  PressOnEnter(TabSheet5, [this] { return Button6; });
  connect(Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
}

void TForm1::Button6Click() {
  if (busy_) return;
  if (!FieldsWithinLimits(
          QStringLiteral("退款查询"), Memo_tkcx_out,
          {{Edit_tkcx_out_trade_no, "out_trade_no(商户订单号)", field_limits::OrderNumberFault},
           {Edit_tkcx_out_refund_no, "out_refund_no(商户退款单号)",
            field_limits::OrderNumberFault}})) {
    return;
  }
  // Must come before the request is built, since the captures below copy the field's text.
  ShowText(Edit_tkcx_nonce_str, GetNonceStr(kNonceLength));
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  request.operation =
      [nonce = EntryText(Edit_tkcx_nonce_str), transactionId = EntryText(Edit_tkcx_transaction_id),
       outTradeNo = EntryText(Edit_tkcx_out_trade_no),
       outRefundNo = EntryText(Edit_tkcx_out_refund_no), refundId = EntryText(Edit_tkcx_refund_id),
       signType = EntryText(ComboBox_tkcx_sign_type),
       offset = EntryText(Edit_tkcx_offset)](TWeChatPay& client, const std::string&) {
        // The merchant's refund number goes before refund_id here, the opposite of their order on
        // the page. Both are text, so a swap would compile and query by the wrong number.
        return client.RefundQuery(nonce, transactionId, outTradeNo, outRefundNo, refundId, signType,
                                  offset);
      };
  PageOutput output = Output(Edit_tkcx_sign, Memo_tkcx_out);
  output.table = ListView_tkcx;
  StartCall(QStringLiteral("退款查询"), std::move(request), std::move(output));
}

// Parses the answer in the memo, shows it and rebuilds the chooser from its refund count.
void TForm1::Button7Click() {
  std::string parsed;
  // The callback copies the answer because a string_view does not own its text. It goes into a
  // local first, so that a parse that fails leaves parsedRefundAnswer_ and the chooser as they
  // were.
  const std::optional<ResultTableFill> filled =
      FillResultTable(Memo_tkcx_out, ListView_tkcx, Button6,
                      QStringLiteral("请先退款查询后再解析！"), [&parsed](std::string_view answer) {
                        parsed = answer;
                        return FillRefundQueryTable(answer);
                      });
  if (!filled) return;
  parsedRefundAnswer_ = std::move(parsed);
  // The gateway lists at most a page of refunds; a wild count offers no endless list.
  constexpr std::int64_t kMostRefundsOffered = 100;
  // An answer without a count is treated as zero refunds, which hides the chooser.
  const std::int64_t count = filled->refundCount.value_or(0);
  // Clearing, adding and selecting can each emit currentIndexChanged. Unblocked, they would run
  // ShowRefundOfAnswer on a table that was just filled and could repeat its message.
  const QSignalBlocker quiet(refundChoice);
  refundChoice->clear();
  // A count of 3 gives entries numbered 1 to 3 with indexes 0 to 2 and selects the last, as the
  // label beside the list promises. For 0, 1 or more than 100 the list stays empty.
  if (count > 1 && count <= kMostRefundsOffered) {
    for (std::int64_t index = 0; index < count; ++index) {
      refundChoice->addItem(QStringLiteral("第 %1 笔（编号 %2）").arg(index + 1).arg(index),
                            QVariant::fromValue<qlonglong>(index));
    }
    refundChoice->setCurrentIndex(static_cast<int>(count - 1));
  }
  // The parent is the whole chooser row, so its labels appear and vanish with the list.
  refundChoice->parentWidget()->setVisible(refundChoice->count() > 0);
}

// Shows the chosen refund from the kept answer rather than from the memo, whose text may have
// changed since. A choice of -1 means that the combo box has no selection.
void TForm1::ShowRefundOfAnswer(int choice) {
  if (choice < 0 || parsedRefundAnswer_.empty()) return;
  // The entry's data is the zero-based refund index stored by Button7Click, not the number shown
  // to the merchant.
  const std::optional<ResultTableFill> filled =
      FillRefundQueryTable(parsedRefundAnswer_, refundChoice->itemData(choice).toLongLong());
  // If the kept answer gives no rows for this refund, the table keeps what it showed before.
  if (!filled) return;
  ShowRows(ListView_tkcx, *filled);
  if (!filled->message.empty()) messages_.Show(FromUtf8(filled->message));
}

}  // namespace paydesk
