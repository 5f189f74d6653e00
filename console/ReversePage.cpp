// The reverse page: its controls and the reverse press.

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

// Runs from BuildRemainingPages, not at start, so the page's edits and Button8 must not be used
// before that; OfferReverse and OfferOrderToPages call it first for this reason.
void TForm1::BuildReversePage() {
  QVBoxLayout* page = PageLayout(TabSheet6);
  QGroupBox* parameters = MakeParameterGroup(TabSheet6);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  grid->addWidget(MakeOrderNumberGroup(p, Edit_qx_transaction_id, "Edit_qx_transaction_id",
                                       Edit_qx_out_trade_no, "Edit_qx_out_trade_no"),
                  0, 0, 1, 4);
  Edit_qx_nonce_str = MakeEdit(p, "Edit_qx_nonce_str", true);
  Edit_qx_sign = MakeEdit(p, "Edit_qx_sign", true);
  ComboBox_qx_sign_type = MakeList(p, "ComboBox_qx_sign_type", kSignTypes);
  AddFields(grid, 3, {.row = 0, .pair = 2},
            {{Need::Required, "nonce_str(随机字符串):", Edit_qx_nonce_str},
             {Need::Required, "sign(签名):", Edit_qx_sign},
             {Need::Optional, "sign_type(签名类型):", ComboBox_qx_sign_type}});
  Button8 = MakeButton(p, "Button8", QStringLiteral("撤销订单"));
  grid->addWidget(Button8, 1, 5, Qt::AlignLeft | Qt::AlignVCenter);
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  page->addWidget(MakeOutputGroup(TabSheet6, Memo_qx_out, "Memo_qx_out", Edit_qx_sign), 1);
  connect(Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
  PressOnEnter(TabSheet6, [this] { return Button8; });
}

void TForm1::Button8Click() {
  // StartCall sets busy_, so a second press during a call ends here, before it can replace the
  // nonce shown for the running one.
  if (busy_) return;
  // On a fault the helper has already shown the notice, framed the field and emitted CallFinished,
  // so returning is enough.
  if (!FieldsWithinLimits(
          QStringLiteral("撤销订单"), Memo_qx_out,
          {{Edit_qx_out_trade_no, "out_trade_no(商户订单号)", field_limits::OrderNumberFault}})) {
    return;
  }
  // Must come before the operation is built, because the capture below copies the nonce out of
  // this box.
  ShowText(Edit_qx_nonce_str, GetNonceStr(kNonceLength));
  CallRequest request;
  request.header = ReadHeader();
  request.gateway = Gateway();
  // The entries are copied as strings now: the operation runs off the window's thread, where
  // widgets must not be read, and later typing cannot change the request.
  request.operation =
      [nonce = EntryText(Edit_qx_nonce_str), transactionId = EntryText(Edit_qx_transaction_id),
       outTradeNo = EntryText(Edit_qx_out_trade_no),
       signType = EntryText(ComboBox_qx_sign_type)](TWeChatPay& client, const std::string&) {
        return client.Reverse(nonce, transactionId, outTradeNo, signType);
      };
  // An unusable custom gateway address is refused inside StartCall; the new nonce then stands
  // beside the earlier sign and answer.
  StartCall(QStringLiteral("撤销订单"), std::move(request), Output(Edit_qx_sign, Memo_qx_out));
}

}  // namespace paydesk
