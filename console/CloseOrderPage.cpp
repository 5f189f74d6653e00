// The close-order page: its controls and the close press.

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
#include <QVBoxLayout>

#include "console/EnterPressesButton.h"
#include "console/OutputGroup.h"
#include "console/PageLayout.h"
#include "console/TextEntry.h"

namespace paydesk {

// Builds the controls in an order the later calls rely on: each field exists before AddFields
// places it, and PressOnEnter comes last because it installs its filter only on the fields it
// finds at that moment.
void TForm1::BuildCloseOrderPage() {
  QVBoxLayout* page = PageLayout(TabSheet7);
  QGroupBox* parameters = MakeParameterGroup(TabSheet7);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  Edit_gb_out_trade_no = MakeEdit(p, "Edit_gb_out_trade_no");
  Edit_gb_nonce_str = MakeEdit(p, "Edit_gb_nonce_str", true);
  Edit_gb_sign = MakeEdit(p, "Edit_gb_sign", true);
  ComboBox_gb_sign_type = MakeList(p, "ComboBox_gb_sign_type", kSignTypes);
  AddFields(grid, 3, {.row = 0, .pair = 0},
            {{Need::Required, "out_trade_no(商户订单号):", Edit_gb_out_trade_no},
             {Need::Required, "nonce_str(随机字符串):", Edit_gb_nonce_str},
             {Need::Required, "sign(签名):", Edit_gb_sign},
             {Need::Optional, "sign_type(签名类型):", ComboBox_gb_sign_type}});
  Button9 = MakeButton(p, "Button9", QStringLiteral("关闭订单"));
  grid->addWidget(Button9, 1, 3, Qt::AlignLeft | Qt::AlignVCenter);
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  page->addWidget(MakeOutputGroup(TabSheet7, Memo_gb_out, "Memo_gb_out", Edit_gb_sign), 1);
  connect(Button9, &QPushButton::clicked, this, &TForm1::Button9Click);
  PressOnEnter(TabSheet7, [this] { return Button9; });
}

void TForm1::Button9Click() {
  // A press while busy_ is set is dropped before it can touch a field or begin a call.
  if (busy_) return;
  // A fault in the order number ends the press here, before a nonce is drawn.
  if (!FieldsWithinLimits(
          QStringLiteral("关闭订单"), Memo_gb_out,
          {{Edit_gb_out_trade_no, "out_trade_no(商户订单号)", field_limits::OrderNumberFault}})) {
    return;
  }
  // The nonce goes into its field first, because the request below reads it back from there; the
  // field thus shows the value that is sent.
  ShowText(Edit_gb_nonce_str, GetNonceStr(kNonceLength));
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  // The captures hold the texts as they stood at the press, so the operation reads no widget when
  // it runs, and edits made meanwhile do not reach it.
  request.operation =
      [nonce = EntryText(Edit_gb_nonce_str), outTradeNo = EntryText(Edit_gb_out_trade_no),
       signType = EntryText(ComboBox_gb_sign_type)](TWeChatPay& client, const std::string&) {
        return client.CloseOrder(nonce, outTradeNo, signType);
      };
  StartCall(QStringLiteral("关闭订单"), std::move(request), Output(Edit_gb_sign, Memo_gb_out));
}

}  // namespace paydesk
