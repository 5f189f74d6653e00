// The order-query page: its controls, the query press and its result table.

#include "console/Unit1.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/EnterPressesButton.h"
#include "console/OutputGroup.h"
#include "console/PageLayout.h"
#include "console/ResultTable.h"
#include "console/TextEntry.h"

namespace paydesk {

// Builds the query entries above, and below them the raw answer and its table side by side in
// equal widths. The controls have to exist before the two button handlers can read them.
void TForm1::BuildOrderQueryPage() {
  QVBoxLayout* page = PageLayout(TabSheet3);
  QGroupBox* parameters = MakeParameterGroup(TabSheet3);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  grid->addWidget(MakeOrderNumberGroup(p, Edit_cx_transaction_id, "Edit_cx_transaction_id",
                                       Edit_cx_out_trade_no, "Edit_cx_out_trade_no"),
                  0, 0, 1, 4);
  Edit_cx_nonce_str = MakeEdit(p, "Edit_cx_nonce_str", true);
  Edit_cx_sign = MakeEdit(p, "Edit_cx_sign", true);
  ComboBox_cx_sign_type = MakeList(p, "ComboBox_cx_sign_type", kSignTypes);
  // The order-number group fills columns 0 to 3 of row 0, so the fields start at the third pair.
  // nonce_str goes beside the group, sign and sign_type continue on row 1, and the buttons take
  // the columns left there.
  AddFields(grid, 3, {.row = 0, .pair = 2},
            {{Need::Required, "nonce_str(随机字符串):", Edit_cx_nonce_str},
             {Need::Required, "sign(签名):", Edit_cx_sign},
             {Need::Optional, "sign_type(签名类型):", ComboBox_cx_sign_type}});
  Button2 = MakeButton(p, "Button2", QStringLiteral("订单查询"));
  Button14 = MakeButton(p, "Button14", QStringLiteral("解析XML"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button2);
  buttons->addWidget(Button14);
  buttons->addStretch(1);
  grid->addLayout(buttons, 1, 4, 1, 2);
  grid->addWidget(
      NoteLabel(p, QStringLiteral(
                       "注：transaction_id(微信订单号)或out_trade_no(商户订单号)只需填写一个")),
      2, 0, 1, 6);
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  auto* results = new QHBoxLayout;
  results->setSpacing(4);
  results->addWidget(MakeOutputGroup(TabSheet3, Memo_cx_out, "Memo_cx_out", Edit_cx_sign), 1);
  results->addWidget(MakeResultGroup(TabSheet3, ListView_cx, "ListView_cx"), 1);
  page->addLayout(results, 1);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  // Enter on this page presses the query button, not the one that parses.
  PressOnEnter(TabSheet3, [this] { return Button2; });
  connect(Button14, &QPushButton::clicked, this, &TForm1::Button14Click);
}

// Queries the order by either number. Unlike a payment it sets no takeOver, and as a query moves
// no money it can be repeated without a rest between presses.
void TForm1::Button2Click() {
  // Also true while a payment wait is open, since the wait keeps the window busy.
  if (busy_) return;
  if (!FieldsWithinLimits(
          QStringLiteral("订单查询"), Memo_cx_out,
          {{Edit_cx_out_trade_no, "out_trade_no(商户订单号)", field_limits::OrderNumberFault}})) {
    return;
  }
  // Follows the limit check, so a refused press leaves the old value standing. The request reads
  // the new one back from its box.
  ShowText(Edit_cx_nonce_str, GetNonceStr(kNonceLength));
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  // The entries are copied here because the operation can run outside the window's thread. The
  // address argument has no name: this request sets no localAddress, so it would be empty.
  request.operation =
      [nonce = EntryText(Edit_cx_nonce_str), transactionId = EntryText(Edit_cx_transaction_id),
       outTradeNo = EntryText(Edit_cx_out_trade_no),
       signType = EntryText(ComboBox_cx_sign_type)](TWeChatPay& client, const std::string&) {
        return client.OrderQuery(nonce, transactionId, outTradeNo, signType);
      };
  PageOutput output = Output(Edit_cx_sign, Memo_cx_out);
  // Names the table that belongs to this answer, beside the sign and output boxes.
  output.table = ListView_cx;
  StartCall(QStringLiteral("订单查询"), std::move(request), std::move(output));
}

// Makes no call of its own: it works on the answer in Memo_cx_out, so a query has to come first,
// and the message passed along tells the user that.
void TForm1::Button14Click() {
  FillResultTable(Memo_cx_out, ListView_cx, Button2, QStringLiteral("请先查询订单后再解析！"),
                  [](std::string_view answer) { return FillOrderQueryTable(answer); });
}

}  // namespace paydesk
