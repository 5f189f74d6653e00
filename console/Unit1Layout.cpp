// Construction of the window's controls: names, captions, colours and positions.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/ElidedLabel.h"
#include "console/EnterPressesButton.h"
#include "console/OutputGroup.h"
#include "console/TableCopy.h"
#include "console/Unit1.h"

namespace paydesk {

namespace {

// Builds the widgets of the form: the header, seven pages of gateway operations, a page of gateway
// settings and the status bar, and wires their signals to the form's slots. Small helpers create a
// named widget under a parent and hand it back, some through a reference to a pointer, so the
// form's members become valid step by step as a builder runs. An operation page creates its
// controls, places them as label-and-control pairs in a grid, adds an output group that is given
// the page's sign edit, and connects its buttons. PageControl1 has to exist before a page builder
// runs. Lambdas read the members when they fire, so the header can refer to pages that are built
// later.
constexpr int kHeaderHeight = 81;
// Labels in this colour mark the fields that the header's note calls mandatory. MakeLabel takes
// the address of the constant and reads it during the call, so no label keeps a pointer to it.
const QColor kRequiredColour(255, 0, 0);
const QColor kNoteColour(0, 0, 255);
// Shared by the sign_type lists of the seven operation pages, so a new entry here appears on all
// of them.
const QStringList kSignTypes = {"MD5", "HMAC-SHA256"};

// Returns the same pointer with its concrete type, so creating, naming and assigning fit in one
// expression without a cast. The name is read as Latin-1, which suits the plain ASCII identifiers
// passed here.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// With a null colour the label keeps the palette it inherits. Otherwise a copy of its palette is
// changed in the text role and set back, because palette() gives no way to alter the label in
// place.
QLabel* MakeLabel(QWidget* parent, const QString& text, const QColor* colour = nullptr) {
  auto* label = new QLabel(text, parent);
  if (colour != nullptr) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, *colour);
    label->setPalette(palette);
  }
  return label;
}

QLabel* RequiredLabel(QWidget* parent, const QString& text) {
  return MakeLabel(parent, text, &kRequiredColour);
}

// Wrapping lets a long note fold inside the columns it spans; on a single line its full length
// would become the width the window has to offer.
QLabel* NoteLabel(QWidget* parent, const QString& text) {
  QLabel* label = MakeLabel(parent, text, &kNoteColour);
  label->setWordWrap(true);
  return label;
}

// A read-only edit refuses typing but still accepts setText from code, which is how generated
// values and signatures can be shown in it.
QLineEdit* MakeEdit(QWidget* parent, const char* name, bool readOnly = false) {
  auto* edit = Named(new QLineEdit(parent), name);
  edit->setReadOnly(readOnly);
  // What the console fills in can be clicked and copied, but Tab passes over it.
  if (readOnly) edit->setFocusPolicy(Qt::ClickFocus);
  // The floor keeps an edit usable when the window is narrow; above it the column stretch decides
  // the width.
  edit->setMinimumWidth(60);
  return edit;
}

// A drop-down list to choose from, without typing, with nothing chosen at start.
QComboBox* MakeList(QWidget* parent, const char* name, const QStringList& items) {
  auto* list = Named(new QComboBox(parent), name);
  list->setEditable(false);
  list->addItems(items);
  // Has to follow addItems, because a combo box selects its first item when items are added to an
  // empty list. With index -1 the current text is empty until the user picks something, even in a
  // list with the single item CNY.
  list->setCurrentIndex(-1);
  list->setMinimumWidth(60);
  // Takes the size hint from the minimum contents length and not from the longest item, so an
  // entry such as REFUND_SOURCE_UNSETTLED_FUNDS does not widen its column.
  list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  return list;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption) {
  return Named(new QPushButton(caption, parent), name);
}

QGroupBox* MakeGroup(QWidget* parent, const QString& title) { return new QGroupBox(title, parent); }

// The framed "输出XML" group and the editable, word-wrapped box that fills it.
OutputGroup* MakeOutputGroup(QWidget* parent, QPlainTextEdit*& memo, const char* name,
                             QLineEdit* sign) {
  // The group creates the text box itself and memo receives the pointer to it. The sign edit is
  // passed by value, so the caller has to create it before this call; a member not yet assigned
  // would hand over a stale pointer.
  auto* group = new OutputGroup(parent, name, sign);
  memo = group->Memo();
  return group;
}

// An amount entry with its unit beside it: the amounts are typed in yuan, where the gateway
// itself counts in fen.
QWidget* WithYuanUnit(QWidget* parent, QLineEdit* edit) {
  // Takes over an edit that already exists and returns the holder to be placed in the grid instead
  // of it. The form's member still points to the same edit, so code that reads the amount does not
  // notice the wrapping.
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(3);
  // Moves the edit under the holder, where AddField finds it with findChild and makes it the
  // label's buddy.
  edit->setParent(holder);
  // The sample amount of 0.01 yuan is 1 fen, the smallest whole amount in the gateway's unit.
  edit->setPlaceholderText(QStringLiteral("如 0.01"));
  edit->setToolTip(QStringLiteral("金额单位：元（网关收到的是换算后的分）"));
  // The edit takes the spare width and the unit label keeps its natural size, so the unit stays
  // next to the right edge of the entry.
  row->addWidget(edit, 1);
  row->addWidget(new QLabel(QStringLiteral("元"), holder));
  return holder;
}

// The framed "解析结果" group with its report-style table of two columns.
QGroupBox* MakeResultGroup(QWidget* parent, QTableWidget*& table, const char* name) {
  QGroupBox* group = MakeGroup(parent, QStringLiteral("解析结果"));
  // Starts with no rows; the pointer goes back through the reference parameter, so the form can
  // fill its table once this function has run.
  table = Named(new QTableWidget(0, 2, group), name);
  table->setHorizontalHeaderLabels({QStringLiteral("参数"), QStringLiteral("值")});
  table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The value column takes the width that is left, so values are not cut while room remains.
  table->horizontalHeader()->setStretchLastSection(true);
  table->setColumnWidth(0, 150);
  table->setColumnWidth(1, 200);
  table->verticalHeader()->setVisible(false);
  // Gives rows one text line plus 6 pixels of air. The default applies to rows inserted later, so
  // code that fills the table need not set heights.
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
  table->setShowGrid(true);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Ctrl and Shift extend the selection, so several rows can be picked at once; with SelectRows a
  // click on either column takes the parameter together with its value.
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table->setTabKeyNavigation(false);  // Tab leaves the table
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Rows stay in the order in which they are inserted. With sorting on, a row could move as soon
  // as its first cell is set, and the second cell would land in another row.
  table->setSortingEnabled(false);
  table->setWordWrap(false);
  AddRowCopying(table);
  // The refund query page relies on this being a QVBoxLayout: it casts the group's layout and
  // inserts its refund chooser above the table.
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(4, 2, 4, 4);
  layout->addWidget(table);
  return group;
}

// Passing the owner to the constructor installs the grid as that widget's layout. A widget holds
// one layout, so call this once for a given owner.
QGridLayout* MakeFieldGrid(QWidget* owner) {
  auto* grid = new QGridLayout(owner);
  grid->setContentsMargins(6, 4, 6, 6);
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(4);
  return grid;
}

// One label-and-control pair of a row of fields; pair 0 is the left one.
void AddField(QGridLayout* grid, int row, int pair, QLabel* label, QWidget* control) {
  // Right alignment puts the label text against its control, whatever the width of the widest
  // label in the column.
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // A holder of an entry and its unit lends the label to the entry.
  QLineEdit* inner = control->findChild<QLineEdit*>();
  // Three cases: a plain edit is its own buddy; a holder, such as an amount with its unit or a
  // path with its picker, yields the edit inside it; a drop-down list is not editable, contains no
  // line edit and is used itself.
  label->setBuddy(qobject_cast<QLineEdit*>(control) == nullptr && inner ? inner : control);
  // A pair takes two columns: pair 0 uses 0 and 1, pair 1 uses 2 and 3, pair 2 uses 4 and 5. Three
  // pairs therefore make six columns, which is why full-width notes span 6 and the order number
  // groups span 4.
  grid->addWidget(label, row, 2 * pair);
  grid->addWidget(control, row, 2 * pair + 1);
}

// Edits share the width; labels take what their text needs.
void StretchEditColumns(QGridLayout* grid, int pairs) {
  // With three pairs the stretch goes to columns 1, 3 and 5 in equal parts, while the label
  // columns 0, 2 and 4 keep stretch 0.
  for (int pair = 0; pair < pairs; ++pair) grid->setColumnStretch(2 * pair + 1, 1);
}

// The tab goes to the end of the bar, so the order in which the page builders run is the order of
// the tabs. PageControl1 is passed in as the parent and has to be created by then.
QWidget* MakePage(QTabWidget* pages, const char* name, const QString& caption) {
  auto* page = Named(new QWidget(pages), name);
  pages->addTab(page, caption);
  return page;
}

QVBoxLayout* PageLayout(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
  return layout;
}

// The framed "单据号" group with the two order identifiers side by side.
QGroupBox* MakeOrderNumberGroup(QWidget* parent, QLineEdit*& transactionId,
                                const char* transactionIdName, QLineEdit*& outTradeNo,
                                const char* outTradeNoName) {
  // The group has a grid of its own, so its label widths do not affect the columns of the page
  // around it. Both labels stay in the normal colour because one of the two numbers is enough, as
  // the notes on the query and refund pages say.
  QGroupBox* group = MakeGroup(parent, QStringLiteral("单据号"));
  QGridLayout* grid = MakeFieldGrid(group);
  // The reference parameters are the form's members, so they are set here before AddField receives
  // their values.
  transactionId = MakeEdit(group, transactionIdName);
  outTradeNo = MakeEdit(group, outTradeNoName);
  AddField(grid, 0, 0, MakeLabel(group, QStringLiteral("transaction_id(微信订单号):")),
           transactionId);
  AddField(grid, 0, 1, MakeLabel(group, QStringLiteral("out_trade_no(商户订单号):")), outTradeNo);
  StretchEditColumns(grid, 2);
  return group;
}

// The framed "scene_info(场景信息):" group with the four store fields in two rows.
QGroupBox* MakeSceneGroup(QWidget* parent, QLineEdit*& id, const char* idName, QLineEdit*& name,
                          const char* nameName, QLineEdit*& areaCode, const char* areaCodeName,
                          QLineEdit*& address, const char* addressName) {
  // Used by the two payment pages, each passing its own four members and object names, which keeps
  // the names distinct between the pages.
  QGroupBox* group = MakeGroup(parent, QStringLiteral("scene_info(场景信息):"));
  QGridLayout* grid = MakeFieldGrid(group);
  // Created in reading order, left to right and then down, because Tab by default follows the
  // order of creation.
  id = MakeEdit(group, idName);
  name = MakeEdit(group, nameName);
  areaCode = MakeEdit(group, areaCodeName);
  address = MakeEdit(group, addressName);
  AddField(grid, 0, 0, MakeLabel(group, QStringLiteral("id(门店id):")), id);
  AddField(grid, 0, 1, MakeLabel(group, QStringLiteral("name(门店名称):")), name);
  AddField(grid, 1, 0, MakeLabel(group, QStringLiteral("area_code(行政区划码):")), areaCode);
  AddField(grid, 1, 1, MakeLabel(group, QStringLiteral("address(门店详细地址):")), address);
  StretchEditColumns(grid, 2);
  return group;
}

QGroupBox* MakeParameterGroup(QWidget* page) {
  // The operation pages give their group this same object name, so a lookup by name has to start
  // from the page and not from the window.
  QGroupBox* group = Named(MakeGroup(page, QStringLiteral("参数")), "Parameters");
  // The parameters keep their height; a notice above the answer takes it from the answer.
  group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return group;
}

}  // namespace

// Creates the merchant fields shared by the operation pages, the two certificate paths, the
// first-start hint and the file dialog. The pages need not exist yet: they are looked up when
// Enter is pressed, not while the header is built.
void TForm1::BuildHeader(QWidget* parent) {
  Panel1 = Named(new QWidget(parent), "Panel1");
  // Less the margins of 4 and 2 and two row gaps of 4, a height of 81 leaves 67 pixels for the
  // three rows. A further row or a larger gap needs a larger kHeaderHeight.
  Panel1->setFixedHeight(kHeaderHeight);
  QGridLayout* grid = MakeFieldGrid(Panel1);
  // Replaces the margins set by MakeFieldGrid with a smaller bottom one, since the height is
  // fixed.
  grid->setContentsMargins(6, 4, 6, 2);

  Edit_appid = MakeEdit(Panel1, "Edit_appid");
  Edit_mch_id = MakeEdit(Panel1, "Edit_mch_id");
  Edit_key = MakeEdit(Panel1, "Edit_key");
  // Masks the key on screen only; text() still returns the real characters to the code that signs.
  Edit_key->setEchoMode(QLineEdit::Password);
  AddField(grid, 0, 0, RequiredLabel(Panel1, QStringLiteral("appid(公众账号ID):")), Edit_appid);
  AddField(grid, 0, 1, RequiredLabel(Panel1, QStringLiteral("mch_id(商户号):")), Edit_mch_id);
  AddField(grid, 0, 2, RequiredLabel(Panel1, QStringLiteral("key(支付密钥):")), Edit_key);

  // Each path edit with its "..." picker, which the Tab key passes over.
  auto pathWithPicker = [this](QLineEdit*& edit, const char* editName, QPushButton*& button,
                               const char* buttonName) {
    // Edit and picker share a holder because AddField places one widget in one cell.
    auto* holder = new QWidget(Panel1);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    edit = MakeEdit(holder, editName);
    button = MakeButton(holder, buttonName, QStringLiteral("..."));
    // The user reaches the picker with the mouse, while Tab moves from one path edit straight to
    // the next.
    button->setFocusPolicy(Qt::ClickFocus);
    button->setFixedWidth(28);
    row->addWidget(edit);
    row->addWidget(button);
    return holder;
  };
  // The lambda assigns the edit and button members while the argument is evaluated, so the tab
  // order and the connections below can use them. Move those above this call and they would act on
  // unset pointers.
  AddField(grid, 1, 0, RequiredLabel(Panel1, QStringLiteral("apiclient_cert(证书):")),
           pathWithPicker(Edit_apiclient_cert, "Edit_apiclient_cert", BitBtn2, "BitBtn2"));
  AddField(grid, 1, 1, RequiredLabel(Panel1, QStringLiteral("apiclient_key(证书密钥):")),
           pathWithPicker(Edit_apiclient_key, "Edit_apiclient_key", BitBtn3, "BitBtn3"));

  // Guidance for a first start: nothing filled in, and the simulator that can be tried at once.
  demoHint_ = Named(new QWidget(Panel1), "headerDemoHint");
  auto* hint = new QHBoxLayout(demoHint_);
  hint->setContentsMargins(0, 0, 0, 0);
  hint->setSpacing(4);
  hint->addWidget(MakeLabel(demoHint_, QStringLiteral("初次使用？在内置模拟器上离线试用：")));
  headerDemoButton_ =
      MakeButton(demoHint_, "headerFillDemoMerchant", QStringLiteral("填入演示商户"));
  headerDemoButton_->setFocusPolicy(Qt::ClickFocus);
  hint->addWidget(headerDemoButton_);
  hint->addStretch(1);
  // Row 1 has just two path fields, so the hint takes the free place of the third pair, columns 4
  // and 5.
  grid->addWidget(demoHint_, 1, 4, 1, 2);
  // Runs the same slot as the demo button on the settings page, so both entries fill the header in
  // the same way.
  connect(headerDemoButton_, &QPushButton::clicked, this, &TForm1::FillDemoMerchant);
  // The guidance is reconsidered on any change of these three fields, whether typed or set by
  // code, because textChanged is emitted for both. The certificate paths do not take part.
  for (QLineEdit* edit : {Edit_appid, Edit_mch_id, Edit_key}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateHeaderGuidance(); });
  }

  QLabel* note = NoteLabel(
      Panel1, QStringLiteral("注：1.红色为必填项；2.退款时apiclient_cert和apiclient_key必填； "
                             "3.apiclient_cert和apiclient_key为pem文件路径。"));
  grid->addWidget(note, 2, 0, 1, 6);
  StretchEditColumns(grid, 3);

  // Chains the five entries explicitly. The path edits sit inside holders next to their pickers,
  // and the chain fixes the order appid, mch_id, key, certificate, certificate key whatever the
  // order of creation.
  setTabOrder(Edit_appid, Edit_mch_id);
  setTabOrder(Edit_mch_id, Edit_key);
  setTabOrder(Edit_key, Edit_apiclient_cert);
  setTabOrder(Edit_apiclient_cert, Edit_apiclient_key);

  OpenDialog1 = Named(new QFileDialog(this), "OpenDialog1");
  // Set before the other properties, because Qt expects the choice between its own and the native
  // dialog to be made before the dialog is configured or shown.
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  connect(BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
  connect(BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
  // Enter in the header presses the action button of the page in front.
  PressOnEnter(Panel1, [this]() -> QPushButton* {
    // Read again at each press, so the answer follows the tab in front at that moment.
    const QWidget* page = PageControl1->currentWidget();
    // The button numbers do not match the sheet numbers, for example TabSheet4 goes with Button3
    // and TabSheet2 with Button5. A new operation page needs a line here as well as its own
    // PressOnEnter.
    if (page == TabSheet1) return Button1;
    if (page == TabSheet4) return Button3;
    if (page == TabSheet3) return Button2;
    if (page == TabSheet2) return Button5;
    if (page == TabSheet5) return Button6;
    if (page == TabSheet6) return Button8;
    if (page == TabSheet7) return Button9;
    // Reached on the settings page TabSheet8, which has no action for the header's Enter key.
    return nullptr;
  });
}

// Creates the controls first and places them afterwards, because AddField and MakeOutputGroup take
// the pointers by value. The page's Enter key and its button both end in Button1Click.
void TForm1::BuildMicropayPage() {
  TabSheet1 = MakePage(PageControl1, "TabSheet1", QStringLiteral("付款码支付"));
  QVBoxLayout* page = PageLayout(TabSheet1);
  QGroupBox* parameters = MakeParameterGroup(TabSheet1);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  // The creation order follows the grid from left to right and top to bottom, which also gives the
  // default Tab order. Insert a new field at its place in that sequence.
  Edit_device_info = MakeEdit(p, "Edit_device_info");
  // Read-only here are nonce_str, sign, out_trade_no and the terminal IP: the console supplies
  // them and the user can just copy them.
  Edit_nonce_str = MakeEdit(p, "Edit_nonce_str", true);
  Edit_sign = MakeEdit(p, "Edit_sign", true);
  ComboBox_sign_type = MakeList(p, "ComboBox_sign_type", kSignTypes);
  Edit_body = MakeEdit(p, "Edit_body");
  Edit_detail = MakeEdit(p, "Edit_detail");
  Edit_attach = MakeEdit(p, "Edit_attach");
  Edit_out_trade_no = MakeEdit(p, "Edit_out_trade_no", true);
  Edit_total_fee = MakeEdit(p, "Edit_total_fee");
  ComboBox_fee_type = MakeList(p, "ComboBox_fee_type", {"CNY"});
  Edit_spbill_create_ip = MakeEdit(p, "Edit_spbill_create_ip", true);
  Edit_goods_tag = MakeEdit(p, "Edit_goods_tag");
  Edit_limit_pay = MakeEdit(p, "Edit_limit_pay");
  Edit_time_start = MakeEdit(p, "Edit_time_start");
  Edit_auth_code = MakeEdit(p, "Edit_auth_code");
  Edit_time_expire = MakeEdit(p, "Edit_time_expire");
  Edit_receipt = MakeEdit(p, "Edit_receipt");

  AddField(grid, 0, 0, MakeLabel(p, QStringLiteral("device_info(设备号):")), Edit_device_info);
  AddField(grid, 0, 1, RequiredLabel(p, QStringLiteral("nonce_str(随机字符串):")), Edit_nonce_str);
  AddField(grid, 0, 2, RequiredLabel(p, QStringLiteral("sign(签名):")), Edit_sign);
  AddField(grid, 1, 0, MakeLabel(p, QStringLiteral("sign_type(签名类型):")), ComboBox_sign_type);
  AddField(grid, 1, 1, RequiredLabel(p, QStringLiteral("body(商品描述):")), Edit_body);
  AddField(grid, 1, 2, MakeLabel(p, QStringLiteral("detail(商品详情):")), Edit_detail);
  AddField(grid, 2, 0, MakeLabel(p, QStringLiteral("attach(附加数据):")), Edit_attach);
  AddField(grid, 2, 1, RequiredLabel(p, QStringLiteral("out_trade_no(商户订单号):")),
           Edit_out_trade_no);
  // WithYuanUnit runs before AddField, so the edit has already moved into its holder and the grid
  // receives the holder alone.
  AddField(grid, 2, 2, RequiredLabel(p, QStringLiteral("total_fee(订单金额):")),
           WithYuanUnit(p, Edit_total_fee));
  AddField(grid, 3, 0, MakeLabel(p, QStringLiteral("fee_type(货币类型):")), ComboBox_fee_type);
  AddField(grid, 3, 1, RequiredLabel(p, QStringLiteral("spbill_create_ip(终端IP):")),
           Edit_spbill_create_ip);
  AddField(grid, 3, 2, MakeLabel(p, QStringLiteral("goods_tag(订单优惠标记):")), Edit_goods_tag);
  AddField(grid, 4, 0, MakeLabel(p, QStringLiteral("limit_pay(指定支付方式):")), Edit_limit_pay);
  AddField(grid, 4, 1, MakeLabel(p, QStringLiteral("time_start(交易起始时间):")), Edit_time_start);
  AddField(grid, 4, 2, RequiredLabel(p, QStringLiteral("auth_code(授权码):")), Edit_auth_code);
  AddField(grid, 5, 0, MakeLabel(p, QStringLiteral("time_expire(交易结束时间):")),
           Edit_time_expire);
  AddField(grid, 5, 1, MakeLabel(p, QStringLiteral("receipt(电子发票入口开放标识):")),
           Edit_receipt);

  QGroupBox* scene = MakeSceneGroup(p, Edit_id, "Edit_id", Edit_name, "Edit_name", Edit_area_code,
                                    "Edit_area_code", Edit_address, "Edit_address");
  // The scene group covers the first two pairs of row 6, which leaves columns 4 and 5 for the
  // action button.
  grid->addWidget(scene, 6, 0, 1, 4);
  Button1 = MakeButton(p, "Button1", QStringLiteral("付款码支付"));
  grid->addWidget(Button1, 6, 4, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  // Stretch 1 gives the output group the height that remains, since the parameter group has a
  // fixed vertical policy. The call comes after Edit_sign is created and also sets Memo_out.
  page->addWidget(MakeOutputGroup(TabSheet1, Memo_out, "Memo_out", Edit_sign), 1);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  PressOnEnter(TabSheet1, [this] { return Button1; });
}

// Has the same field pattern as the payment code page, with product_id in place of auth_code, and
// adds the symbol area, the link below it and the simulated customer.
void TForm1::BuildQrCodePage() {
  TabSheet4 = MakePage(PageControl1, "TabSheet4", QStringLiteral("二维码支付"));
  QVBoxLayout* page = PageLayout(TabSheet4);
  QGroupBox* parameters = MakeParameterGroup(TabSheet4);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  Edit_2vm_device_info = MakeEdit(p, "Edit_2vm_device_info");
  Edit_2vm_nonce_str = MakeEdit(p, "Edit_2vm_nonce_str", true);
  Edit_2vm_sign = MakeEdit(p, "Edit_2vm_sign", true);
  ComboBox_2vm_sign_type = MakeList(p, "ComboBox_2vm_sign_type", kSignTypes);
  Edit_2vm_body = MakeEdit(p, "Edit_2vm_body");
  Edit_2vm_detail = MakeEdit(p, "Edit_2vm_detail");
  Edit_2vm_attach = MakeEdit(p, "Edit_2vm_attach");
  Edit_2vm_out_trade_no = MakeEdit(p, "Edit_2vm_out_trade_no", true);
  Edit_2vm_total_fee = MakeEdit(p, "Edit_2vm_total_fee");
  // Serves as the fee_type list of this page, as the label it is paired with further down shows.
  ComboBox1 = MakeList(p, "ComboBox1", {"CNY"});
  Edit_2vm_spbill_create_ip = MakeEdit(p, "Edit_2vm_spbill_create_ip", true);
  Edit_2vm_goods_tag = MakeEdit(p, "Edit_2vm_goods_tag");
  Edit_2vm_limit_pay = MakeEdit(p, "Edit_2vm_limit_pay");
  Edit_2vm_time_start = MakeEdit(p, "Edit_2vm_time_start");
  Edit_2vm_product_id = MakeEdit(p, "Edit_2vm_product_id");
  Edit_2vm_time_expire = MakeEdit(p, "Edit_2vm_time_expire");
  Edit_2vm_receipt = MakeEdit(p, "Edit_2vm_receipt");

  AddField(grid, 0, 0, MakeLabel(p, QStringLiteral("device_info(设备号):")), Edit_2vm_device_info);
  AddField(grid, 0, 1, RequiredLabel(p, QStringLiteral("nonce_str(随机字符串):")),
           Edit_2vm_nonce_str);
  AddField(grid, 0, 2, RequiredLabel(p, QStringLiteral("sign(签名):")), Edit_2vm_sign);
  AddField(grid, 1, 0, MakeLabel(p, QStringLiteral("sign_type(签名类型):")),
           ComboBox_2vm_sign_type);
  AddField(grid, 1, 1, RequiredLabel(p, QStringLiteral("body(商品描述):")), Edit_2vm_body);
  AddField(grid, 1, 2, MakeLabel(p, QStringLiteral("detail(商品详情):")), Edit_2vm_detail);
  AddField(grid, 2, 0, MakeLabel(p, QStringLiteral("attach(附加数据):")), Edit_2vm_attach);
  AddField(grid, 2, 1, RequiredLabel(p, QStringLiteral("out_trade_no(商户订单号):")),
           Edit_2vm_out_trade_no);
  AddField(grid, 2, 2, RequiredLabel(p, QStringLiteral("total_fee(订单金额):")),
           WithYuanUnit(p, Edit_2vm_total_fee));
  AddField(grid, 3, 0, MakeLabel(p, QStringLiteral("fee_type(货币类型):")), ComboBox1);
  AddField(grid, 3, 1, RequiredLabel(p, QStringLiteral("spbill_create_ip(终端IP):")),
           Edit_2vm_spbill_create_ip);
  AddField(grid, 3, 2, MakeLabel(p, QStringLiteral("goods_tag(订单优惠标记):")),
           Edit_2vm_goods_tag);
  AddField(grid, 4, 0, MakeLabel(p, QStringLiteral("limit_pay(指定支付方式):")),
           Edit_2vm_limit_pay);
  AddField(grid, 4, 1, MakeLabel(p, QStringLiteral("time_start(交易起始时间):")),
           Edit_2vm_time_start);
  AddField(grid, 4, 2, RequiredLabel(p, QStringLiteral("product_id(商品ID):")),
           Edit_2vm_product_id);
  AddField(grid, 5, 0, MakeLabel(p, QStringLiteral("time_expire(交易结束时间):")),
           Edit_2vm_time_expire);
  AddField(grid, 5, 1, MakeLabel(p, QStringLiteral("receipt(电子发票入口开放标识):")),
           Edit_2vm_receipt);

  // The symbol area: PaintBox1 sits at the top left of a fixed slot and takes the size that
  // ShowQRCode gives it; the slot keeps its size, so the rows around it do not move.
  auto* symbolSlot = Named(new QWidget(p), "QRCodeArea");
  symbolSlot->setFixedSize(123, 123);  // up to version 4 without clipping
  PaintBox1 = Named(new PaintBox(symbolSlot), "PaintBox1");
  // The slot has no layout, so the geometry set here holds until other code changes it. The
  // starting size of 110 by 110 fits into the slot of 123 by 123.
  PaintBox1->setGeometry(0, 0, 110, 110);
  // Keeps the symbol area blank until there is a code to show; the fixed slot still reserves its
  // room.
  PaintBox1->hide();
  // The widget hands its painting to the form, so PaintBox1Paint can draw from the form's own
  // data.
  PaintBox1->SetOnPaint([this](QPainter& canvas) { PaintBox1Paint(canvas); });
  // Takes column 5 across rows 5 and 6. Row 5 has fields in its first two pairs only, so the
  // symbol does not meet another control.
  grid->addWidget(symbolSlot, 5, 5, 2, 1, Qt::AlignLeft | Qt::AlignTop);

  QGroupBox* scene = MakeSceneGroup(p, Edit_2vm_id, "Edit_2vm_id", Edit_2vm_name, "Edit_2vm_name",
                                    Edit_2vm_area_code, "Edit_2vm_area_code", Edit_2vm_address,
                                    "Edit_2vm_address");
  grid->addWidget(scene, 6, 0, 1, 4);
  Button3 = MakeButton(p, "Button3", QStringLiteral("二维码支付"));
  // Confined to column 4, unlike the button of the payment code page, because the symbol slot
  // reaches down into column 5 of this row. Right alignment brings the button next to the symbol.
  grid->addWidget(Button3, 6, 4, Qt::AlignRight | Qt::AlignVCenter);
  codeUrlEdit = MakeEdit(p, "codeUrl", true);
  codeUrlEdit->setPlaceholderText(QStringLiteral("下单成功后显示二维码中的链接"));
  // Label and edit are placed by hand because the link spans three columns, while AddField fills a
  // single cell. Alignment and buddy are therefore set here as AddField would do it.
  QLabel* codeUrlLabel = MakeLabel(p, QStringLiteral("code_url(二维码链接):"));
  codeUrlLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  codeUrlLabel->setBuddy(codeUrlEdit);
  grid->addWidget(codeUrlLabel, 7, 0);
  grid->addWidget(codeUrlEdit, 7, 1, 1, 3);
  // The customer of the built-in simulator, at hand beside the symbol it would scan.
  qrScanButton_ = MakeButton(p, "simulateCustomerScan", QStringLiteral("模拟顾客扫码付款"));
  qrScanButton_->setToolTip(QStringLiteral("内置模拟器：顾客扫描此二维码并付款"));
  qrScanButton_->setFocusPolicy(Qt::ClickFocus);
  grid->addWidget(qrScanButton_, 7, 4, 1, 2, Qt::AlignRight | Qt::AlignVCenter);
  // The button on the settings page is connected to the same slot, so either one marks the order
  // as paid.
  connect(qrScanButton_, &QPushButton::clicked, this, &TForm1::MarkQrOrderPaid);

  // With this policy a right click opens a menu made from the widget's own actions, so no menu
  // code is needed; the addActions call below is what fills it.
  PaintBox1->setContextMenuPolicy(Qt::ActionsContextMenu);
  PaintBox1->setToolTip(QStringLiteral("右键可复制二维码图片或保存为 PNG"));
  auto* copyImage = new QAction(QStringLiteral("复制二维码图片"), PaintBox1);
  auto* saveImage = new QAction(QStringLiteral("将二维码保存为 PNG…"), PaintBox1);
  auto* copyUrl = new QAction(QStringLiteral("复制 code_url"), PaintBox1);
  connect(copyImage, &QAction::triggered, this, &TForm1::CopyQrCodeImage);
  connect(saveImage, &QAction::triggered, this, &TForm1::SaveQrCodeAs);
  // Reads the link when the entry is chosen, so it copies what the edit shows at that time and not
  // the text from when the page was built.
  connect(copyUrl, &QAction::triggered, this,
          [this] { QApplication::clipboard()->setText(codeUrlEdit->text()); });
  PaintBox1->addActions({copyImage, saveImage, copyUrl});
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  page->addWidget(MakeOutputGroup(TabSheet4, Memo_2vm_out, "Memo_2vm_out", Edit_2vm_sign), 1);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  PressOnEnter(TabSheet4, [this] { return Button3; });
}

// Has two actions: Button2 sends the query, Button14 works on the XML. The output and the table
// stand side by side so that raw answer and parsed values can be compared.
void TForm1::BuildOrderQueryPage() {
  TabSheet3 = MakePage(PageControl1, "TabSheet3", QStringLiteral("订单查询"));
  QVBoxLayout* page = PageLayout(TabSheet3);
  QGroupBox* parameters = MakeParameterGroup(TabSheet3);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  // The group takes columns 0 to 3 of row 0, the place of two pairs, so nonce_str beside it is
  // added as pair 2.
  grid->addWidget(MakeOrderNumberGroup(p, Edit_cx_transaction_id, "Edit_cx_transaction_id",
                                       Edit_cx_out_trade_no, "Edit_cx_out_trade_no"),
                  0, 0, 1, 4);
  Edit_cx_nonce_str = MakeEdit(p, "Edit_cx_nonce_str", true);
  AddField(grid, 0, 2, RequiredLabel(p, QStringLiteral("nonce_str(随机字符串):")),
           Edit_cx_nonce_str);
  Edit_cx_sign = MakeEdit(p, "Edit_cx_sign", true);
  ComboBox_cx_sign_type = MakeList(p, "ComboBox_cx_sign_type", kSignTypes);
  AddField(grid, 1, 0, RequiredLabel(p, QStringLiteral("sign(签名):")), Edit_cx_sign);
  AddField(grid, 1, 1, MakeLabel(p, QStringLiteral("sign_type(签名类型):")), ComboBox_cx_sign_type);
  Button2 = MakeButton(p, "Button2", QStringLiteral("订单查询"));
  Button14 = MakeButton(p, "Button14", QStringLiteral("解析XML"));
  // Created without a parent; addLayout below hands it to the grid. The buttons already belong to
  // the parameter group, so the row just arranges them.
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
  // Both halves have stretch 1 and so share the width equally. MakeOutputGroup sets Memo_cx_out,
  // and MakeResultGroup sets ListView_cx in the next step.
  results->addWidget(MakeOutputGroup(TabSheet3, Memo_cx_out, "Memo_cx_out", Edit_cx_sign), 1);
  results->addWidget(MakeResultGroup(TabSheet3, ListView_cx, "ListView_cx"), 1);
  page->addLayout(results, 1);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  // Enter starts the query; the parsing button has to be clicked or reached with Tab.
  PressOnEnter(TabSheet3, [this] { return Button2; });
  connect(Button14, &QPushButton::clicked, this, &TForm1::Button14Click);
}

// Collects the order number, the two amounts and the options of a refund. The merchant's refund
// number can be edited here, unlike the order number on the payment pages.
void TForm1::BuildRefundPage() {
  TabSheet2 = MakePage(PageControl1, "TabSheet2", QStringLiteral("申请退款"));
  QVBoxLayout* page = PageLayout(TabSheet2);
  QGroupBox* parameters = MakeParameterGroup(TabSheet2);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  grid->addWidget(MakeOrderNumberGroup(p, Edit_tk_transaction_id, "Edit_tk_transaction_id",
                                       Edit_tk_out_trade_no, "Edit_tk_out_trade_no"),
                  0, 0, 1, 4);
  Edit_tk_nonce_str = MakeEdit(p, "Edit_tk_nonce_str", true);
  AddField(grid, 0, 2, RequiredLabel(p, QStringLiteral("nonce_str(随机字符串):")),
           Edit_tk_nonce_str);

  Edit_tk_sign = MakeEdit(p, "Edit_tk_sign", true);
  ComboBox_tk_sign_type = MakeList(p, "ComboBox_tk_sign_type", kSignTypes);
  Edit_tk_out_refund_no = MakeEdit(p, "Edit_tk_out_refund_no");
  AddField(grid, 1, 0, RequiredLabel(p, QStringLiteral("sign(签名):")), Edit_tk_sign);
  AddField(grid, 1, 1, MakeLabel(p, QStringLiteral("sign_type(签名类型):")), ComboBox_tk_sign_type);
  AddField(grid, 1, 2, RequiredLabel(p, QStringLiteral("out_refund_no(商户退款单号):")),
           Edit_tk_out_refund_no);

  // Order total and refund are separate entries in yuan, each wrapped with its own unit, so a
  // partial refund such as 0.01 out of a larger total can be entered.
  Edit_tk_total_fee = MakeEdit(p, "Edit_tk_total_fee");
  Edit_tk_refund_fee = MakeEdit(p, "Edit_tk_refund_fee");
  ComboBox_tk_refund_fee_type = MakeList(p, "ComboBox_tk_refund_fee_type", {"CNY"});
  AddField(grid, 2, 0, RequiredLabel(p, QStringLiteral("total_fee(订单金额):")),
           WithYuanUnit(p, Edit_tk_total_fee));
  AddField(grid, 2, 1, RequiredLabel(p, QStringLiteral("refund_fee(退款金额):")),
           WithYuanUnit(p, Edit_tk_refund_fee));
  AddField(grid, 2, 2, MakeLabel(p, QStringLiteral("refund_fee_type(退款货币类型):")),
           ComboBox_tk_refund_fee_type);

  Edit_tk_refund_desc = MakeEdit(p, "Edit_tk_refund_desc");
  // The items are the literal values of the field and not translated captions, so changing their
  // spelling changes the text that can be read back from the list.
  ComboBox_tk_refund_account =
      MakeList(p, "ComboBox_tk_refund_account",
               {"REFUND_SOURCE_UNSETTLED_FUNDS", "REFUND_SOURCE_RECHARGE_FUNDS"});
  Edit_tk_notify_url = MakeEdit(p, "Edit_tk_notify_url");
  AddField(grid, 3, 0, MakeLabel(p, QStringLiteral("refund_desc(退款原因):")), Edit_tk_refund_desc);
  AddField(grid, 3, 1, MakeLabel(p, QStringLiteral("refund_account(退款资金来源):")),
           ComboBox_tk_refund_account);
  AddField(grid, 3, 2, MakeLabel(p, QStringLiteral("notify_url(退款结果通知url):")),
           Edit_tk_notify_url);

  grid->addWidget(
      NoteLabel(p, QStringLiteral(
                       "注：transaction_id(微信订单号)或out_trade_no(商户订单号)只需填写一个")),
      4, 0, 1, 4);
  Button5 = MakeButton(p, "Button5", QStringLiteral("申请退款"));
  // Sits in the edit column of the third pair, so its left edge lines up with the entries above
  // it.
  grid->addWidget(Button5, 4, 5, Qt::AlignLeft | Qt::AlignVCenter);
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  page->addWidget(MakeOutputGroup(TabSheet2, Memo_tk_out, "Memo_tk_out", Edit_tk_sign), 1);
  connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  PressOnEnter(TabSheet2, [this] { return Button5; });
}

// Adds a table of parsed values and a refund chooser to the usual parts, because an order may have
// been refunded more than once.
void TForm1::BuildRefundQueryPage() {
  TabSheet5 = MakePage(PageControl1, "TabSheet5", QStringLiteral("退款查询"));
  QVBoxLayout* page = PageLayout(TabSheet5);
  QGroupBox* parameters = MakeParameterGroup(TabSheet5);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  // Built by hand because a refund can be looked up by four numbers, while MakeOrderNumberGroup
  // makes two. One of the four is enough, so their labels are not red.
  QGroupBox* numbers = MakeGroup(p, QStringLiteral("单据号"));
  QGridLayout* numberGrid = MakeFieldGrid(numbers);
  Edit_tkcx_transaction_id = MakeEdit(numbers, "Edit_tkcx_transaction_id");
  Edit_tkcx_out_trade_no = MakeEdit(numbers, "Edit_tkcx_out_trade_no");
  Edit_tkcx_refund_id = MakeEdit(numbers, "Edit_tkcx_refund_id");
  Edit_tkcx_out_refund_no = MakeEdit(numbers, "Edit_tkcx_out_refund_no");
  AddField(numberGrid, 0, 0, MakeLabel(numbers, QStringLiteral("transaction_id(微信订单号):")),
           Edit_tkcx_transaction_id);
  AddField(numberGrid, 0, 1, MakeLabel(numbers, QStringLiteral("out_trade_no(商户订单号):")),
           Edit_tkcx_out_trade_no);
  AddField(numberGrid, 1, 0, MakeLabel(numbers, QStringLiteral("refund_id(微信退款单号):")),
           Edit_tkcx_refund_id);
  AddField(numberGrid, 1, 1, MakeLabel(numbers, QStringLiteral("out_refund_no(商户退款单号):")),
           Edit_tkcx_out_refund_no);
  StretchEditColumns(numberGrid, 2);
  // Two rows high and four columns wide, so nonce_str in row 0 and sign in row 1 stand one above
  // the other at its right.
  grid->addWidget(numbers, 0, 0, 2, 4);

  Edit_tkcx_nonce_str = MakeEdit(p, "Edit_tkcx_nonce_str", true);
  Edit_tkcx_sign = MakeEdit(p, "Edit_tkcx_sign", true);
  AddField(grid, 0, 2, RequiredLabel(p, QStringLiteral("nonce_str(随机字符串):")),
           Edit_tkcx_nonce_str);
  AddField(grid, 1, 2, RequiredLabel(p, QStringLiteral("sign(签名):")), Edit_tkcx_sign);

  ComboBox_tkcx_sign_type = MakeList(p, "ComboBox_tkcx_sign_type", kSignTypes);
  Edit_tkcx_offset = MakeEdit(p, "Edit_tkcx_offset");
  AddField(grid, 2, 0, MakeLabel(p, QStringLiteral("sign_type(签名类型):")),
           ComboBox_tkcx_sign_type);
  AddField(grid, 2, 1, MakeLabel(p, QStringLiteral("offset(偏移量):")), Edit_tkcx_offset);
  Button6 = MakeButton(p, "Button6", QStringLiteral("退款查询"));
  Button7 = MakeButton(p, "Button7", QStringLiteral("解析XML"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button6);
  buttons->addWidget(Button7);
  buttons->addStretch(1);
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
  // Made without MakeList because it starts empty: its entries depend on the answer. An empty
  // combo box has index -1, so nothing has to be cleared here.
  refundChoice = Named(new QComboBox(chooser), "refundChoice");
  chooserRow->addWidget(refundChoice);
  chooserRow->addWidget(MakeLabel(chooser, QStringLiteral("（默认显示最后一笔）")));
  chooserRow->addStretch(1);
  // Hiding the parent takes the captions and the list with it. Being hidden explicitly, the
  // chooser stays hidden when the page is shown, until code shows it.
  chooser->hide();
  // Index 0 puts the chooser above the table. The cast depends on MakeResultGroup using a
  // QVBoxLayout; with another layout type it would yield null here.
  qobject_cast<QVBoxLayout*>(refundResults->layout())->insertWidget(0, chooser);
  // The signal also fires when code changes the list: adding the first entry selects index 0, and
  // clearing a list with a selection reports -1. ShowRefundOfAnswer is thus entered during filling
  // too, not just after a choice by the user.
  connect(refundChoice, &QComboBox::currentIndexChanged, this, &TForm1::ShowRefundOfAnswer);
  results->addWidget(refundResults, 1);
  page->addLayout(results, 1);
  connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
  PressOnEnter(TabSheet5, [this] { return Button6; });
  connect(Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
}

// Needs one of the two order numbers besides the generated fields, so two rows suffice and the
// output group gets most of the page.
void TForm1::BuildReversePage() {
  TabSheet6 = MakePage(PageControl1, "TabSheet6", QStringLiteral("撤销订单"));
  QVBoxLayout* page = PageLayout(TabSheet6);
  QGroupBox* parameters = MakeParameterGroup(TabSheet6);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  grid->addWidget(MakeOrderNumberGroup(p, Edit_qx_transaction_id, "Edit_qx_transaction_id",
                                       Edit_qx_out_trade_no, "Edit_qx_out_trade_no"),
                  0, 0, 1, 4);
  Edit_qx_nonce_str = MakeEdit(p, "Edit_qx_nonce_str", true);
  AddField(grid, 0, 2, RequiredLabel(p, QStringLiteral("nonce_str(随机字符串):")),
           Edit_qx_nonce_str);
  Edit_qx_sign = MakeEdit(p, "Edit_qx_sign", true);
  ComboBox_qx_sign_type = MakeList(p, "ComboBox_qx_sign_type", kSignTypes);
  AddField(grid, 1, 0, RequiredLabel(p, QStringLiteral("sign(签名):")), Edit_qx_sign);
  AddField(grid, 1, 1, MakeLabel(p, QStringLiteral("sign_type(签名类型):")), ComboBox_qx_sign_type);
  Button8 = MakeButton(p, "Button8", QStringLiteral("撤销订单"));
  // Column 5 is free in row 1 because the row holds just two pairs, sign and sign_type.
  grid->addWidget(Button8, 1, 5, Qt::AlignLeft | Qt::AlignVCenter);
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  page->addWidget(MakeOutputGroup(TabSheet6, Memo_qx_out, "Memo_qx_out", Edit_qx_sign), 1);
  connect(Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
  PressOnEnter(TabSheet6, [this] { return Button8; });
}

// Identifies the order by out_trade_no alone, so that label is red and there is no group with a
// choice of numbers.
void TForm1::BuildCloseOrderPage() {
  TabSheet7 = MakePage(PageControl1, "TabSheet7", QStringLiteral("关闭订单"));
  QVBoxLayout* page = PageLayout(TabSheet7);
  QGroupBox* parameters = MakeParameterGroup(TabSheet7);
  QGridLayout* grid = MakeFieldGrid(parameters);
  QWidget* p = parameters;

  Edit_gb_out_trade_no = MakeEdit(p, "Edit_gb_out_trade_no");
  Edit_gb_nonce_str = MakeEdit(p, "Edit_gb_nonce_str", true);
  Edit_gb_sign = MakeEdit(p, "Edit_gb_sign", true);
  AddField(grid, 0, 0, RequiredLabel(p, QStringLiteral("out_trade_no(商户订单号):")),
           Edit_gb_out_trade_no);
  AddField(grid, 0, 1, RequiredLabel(p, QStringLiteral("nonce_str(随机字符串):")),
           Edit_gb_nonce_str);
  AddField(grid, 0, 2, RequiredLabel(p, QStringLiteral("sign(签名):")), Edit_gb_sign);
  ComboBox_gb_sign_type = MakeList(p, "ComboBox_gb_sign_type", kSignTypes);
  AddField(grid, 1, 0, MakeLabel(p, QStringLiteral("sign_type(签名类型):")), ComboBox_gb_sign_type);
  Button9 = MakeButton(p, "Button9", QStringLiteral("关闭订单"));
  // The row has a single pair, so the button goes to column 3, directly below the nonce_str edit.
  grid->addWidget(Button9, 1, 3, Qt::AlignLeft | Qt::AlignVCenter);
  StretchEditColumns(grid, 3);
  page->addWidget(parameters);

  page->addWidget(MakeOutputGroup(TabSheet7, Memo_gb_out, "Memo_gb_out", Edit_gb_sign), 1);
  connect(Button9, &QPushButton::clicked, this, &TForm1::Button9Click);
  PressOnEnter(TabSheet7, [this] { return Button9; });
}

// Besides the explanatory text this page holds the settings that decide where calls go. Starting
// values are put in first and the signals connected last, so building the page does not trigger
// the handlers.
void TForm1::BuildAboutPage() {
  TabSheet8 = MakePage(PageControl1, "TabSheet8", QStringLiteral("关于"));
  auto* page = new QHBoxLayout(TabSheet8);
  page->setContentsMargins(8, 8, 8, 8);
  page->setSpacing(12);

  auto* about = Named(new QLabel(TabSheet8), "AboutText");
  about->setWordWrap(true);
  about->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  about->setTextFormat(Qt::RichText);
  // The text describes payment code rules, for example that 134567890123456789 pays at once
  // because it has 18 digits and starts with 13, within 10 to 15. Keep it in step with the
  // simulator when those rules change.
  about->setText(QStringLiteral(
      "<h3>paydesk 微信支付商户控制台</h3>"
      "<p>通过微信支付商户接口（XML over HTTPS）完成付款码支付、二维码支付、订单查询、"
      "申请退款、退款查询、撤销订单和关闭订单。</p>"
      "<p>页头填写商户凭据（每次启动都需重新填写，程序不保存任何输入）；"
      "各页面自动生成随机字符串、商户订单号/退款单号和终端IP，"
      "签名与网关应答显示在页面上，错误以提示框说明。</p>"
      "<p>默认使用<b>内置模拟器</b>：它在本进程内运行，只监听 127.0.0.1，"
      "不会产生真实交易。点击右侧“填入演示商户”即可离线试用全部页面。</p>"
      "<p>演示付款码(auth_code)：以 10 至 15 开头的任意 18 位数字立即支付成功，"
      "每笔付款用一个新的付款码（如 134567890123456789，用过后换一个），和真实网关一样，"
      "已付款的付款码不能再用。以下固定结果的付款码可以重复使用："
      "130000000000000001 等待用户确认；130000000000000003 余额不足；"
      "130000000000000005 使用代金券。二维码支付下单后点“模拟顾客扫码付款”，"
      "再查询订单即为已支付。</p>"
      "<p>切换到<b>生产环境</b>后，每次调用都是真实交易。</p>"));
  page->addWidget(about, 1);

  QGroupBox* settings = Named(MakeGroup(TabSheet8, QStringLiteral("网关设置")), "GatewaySettings");
  auto* grid = new QGridLayout(settings);
  grid->setContentsMargins(8, 6, 8, 8);
  grid->setVerticalSpacing(6);
  // The three radio buttons share the settings group as parent, and Qt makes such siblings
  // exclusive: choosing one clears the others without a button group.
  simulatorOption_ =
      Named(new QRadioButton(QStringLiteral("内置模拟器（默认，仅本机，无真实交易）"), settings),
            "gatewaySimulatorOption");
  // The caption takes its address from a default-constructed ClientSettings, so the address on
  // screen follows that default without a second copy here.
  productionOption_ =
      Named(new QRadioButton(QStringLiteral("生产环境 ") +
                                 QString::fromStdString(ClientSettings{}.gatewayBaseUrl),
                             settings),
            "gatewayProductionOption");
  customOption_ =
      Named(new QRadioButton(QStringLiteral("自定义地址:"), settings), "gatewayCustomOption");
  customGatewayEdit_ = Named(new QLineEdit(settings), "gatewayCustomUrl");
  customGatewayEdit_->setPlaceholderText(QStringLiteral("https://host:port"));
  // Done before toggled is connected further down, so the default does not pass through
  // GatewayOptionChosen as if the user had chosen it.
  simulatorOption_->setChecked(true);
  grid->addWidget(simulatorOption_, 0, 0, 1, 3);
  grid->addWidget(productionOption_, 1, 0, 1, 3);
  grid->addWidget(customOption_, 2, 0);
  grid->addWidget(customGatewayEdit_, 2, 1, 1, 2);
  // Room for a message about the custom address, in row 3 right below its edit. While hidden the
  // label takes no height, so the rows close up.
  customGatewayCheck_ = Named(new QLabel(settings), "gatewayCustomCheck");
  customGatewayCheck_->setWordWrap(true);
  customGatewayCheck_->hide();

  notifyUrlEdit_ = Named(new QLineEdit(settings), "gatewayNotifyUrl");
  // Starts with the default from ClientSettings as ordinary text and not as a placeholder, so it
  // can be edited and is returned by text().
  notifyUrlEdit_->setText(QString::fromStdString(ClientSettings{}.notifyUrl));
  grid->addWidget(customGatewayCheck_, 3, 1, 1, 2);
  grid->addWidget(MakeLabel(settings, QStringLiteral("订单通知地址(notify_url):")), 4, 0);
  grid->addWidget(notifyUrlEdit_, 4, 1, 1, 2);

  caBundleEdit_ = Named(new QLineEdit(settings), "gatewayCaBundle");
  // Shown while the edit is empty, and says what empty means: the system's root certificates are
  // used.
  caBundleEdit_->setPlaceholderText(QStringLiteral("空：使用系统根证书"));
  caBundleButton_ =
      Named(new QPushButton(QStringLiteral("..."), settings), "gatewayCaBundlePicker");
  caBundleButton_->setFixedWidth(28);
  caBundleButton_->setFocusPolicy(Qt::ClickFocus);
  grid->addWidget(MakeLabel(settings, QStringLiteral("受信任根证书(PEM):")), 5, 0);
  grid->addWidget(caBundleEdit_, 5, 1);
  grid->addWidget(caBundleButton_, 5, 2);
  grid->addWidget(NoteLabel(settings, QStringLiteral("根证书文件用于生产环境和自定义地址；"
                                                     "内置模拟器始终使用它自己的CA。")),
                  6, 0, 1, 3);

  demoMerchantButton_ =
      Named(new QPushButton(QStringLiteral("填入演示商户"), settings), "fillDemoMerchant");
  demoMerchantButton_->setToolTip(
      QStringLiteral("把内置模拟器的演示商户填入页头，证书和密钥写入临时目录（退出时删除）"));
  markPaidButton_ = Named(new QPushButton(QStringLiteral("模拟顾客扫码付款"), settings),
                          "simulateCustomerPayment");
  markPaidButton_->setToolTip(QStringLiteral("内置模拟器：把“二维码支付”页最后下的订单标为已支付"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(demoMerchantButton_);
  buttons->addWidget(markPaidButton_);
  buttons->addStretch(1);
  grid->addLayout(buttons, 7, 0, 1, 3);
  grid->setColumnStretch(1, 1);
  // Row 8 holds nothing and absorbs the spare height, so rows 0 to 7 stay together at the top
  // instead of spreading out.
  grid->setRowStretch(8, 1);
  page->addWidget(settings, 1);

  // Has to match the button checked above, and is set before the connections so that it is valid
  // when the first toggle arrives.
  confirmedGatewayOption_ = simulatorOption_;
  for (QRadioButton* option : {simulatorOption_, productionOption_, customOption_}) {
    // Switching emits toggled twice, false from the old button and true from the new one. The test
    // on chosen lets the second through, so one switch leads to one call. The button is captured
    // by value because the loop variable ends with its iteration.
    connect(option, &QRadioButton::toggled, this, [this, option](bool chosen) {
      if (chosen) GatewayOptionChosen(option);
    });
  }
  connect(customGatewayEdit_, &QLineEdit::textChanged, this, [this] {
    // An error shown while the custom address is selected may concern the text being edited, so
    // the first change replaces it. Other kinds of status stay, and so does an error while another
    // option is selected.
    if (customOption_->isChecked() && statusKind_ == StatusKind::Error) {
      ShowStatus(QStringLiteral("已更改网关地址"));
    }
    // Runs for any edit of the address, outside the condition above, so the indicator is refreshed
    // whichever option is selected.
    UpdateGatewayIndicator();
  });
  connect(caBundleButton_, &QPushButton::clicked, this,
          [this] { PickFile(caBundleEdit_, QStringLiteral("根证书文件(*.pem *.crt)")); });
  connect(demoMerchantButton_, &QPushButton::clicked, this, &TForm1::FillDemoMerchant);
  connect(markPaidButton_, &QPushButton::clicked, this, &TForm1::MarkQrOrderPaid);
}

// Puts the message at the left and, as permanent widgets from left to right, the busy bar, the
// cancel button and the gateway indicator. The permanent ones stay visible even while a temporary
// status bar message covers the left part.
void TForm1::BuildStatusBar() {
  statusMessage_ = Named(new ElidedLabel(statusBar()), "statusMessage");
  // Stretch 1 gives the message the width that the permanent widgets leave over.
  statusBar()->addWidget(statusMessage_, 1);
  busyIndicator_ = Named(new QProgressBar(statusBar()), "busyIndicator");
  busyIndicator_->setRange(0, 0);  // an endless bar: the wait has no known length
  busyIndicator_->setMaximumWidth(120);
  busyIndicator_->setMaximumHeight(14);
  busyIndicator_->setTextVisible(false);
  // Bar and cancel button are hidden one by one, so code that starts or ends a wait has to switch
  // both.
  busyIndicator_->hide();
  statusBar()->addPermanentWidget(busyIndicator_);
  busyCancel_ = Named(new QPushButton(QStringLiteral("取消"), statusBar()), "busyCancel");
  // The wording matters: cancelling ends the waiting, not the operation, which the gateway may
  // have carried out already.
  busyCancel_->setToolTip(QStringLiteral("不再等待本次调用的应答；调用的结果将是未知的"));
  busyCancel_->setFocusPolicy(Qt::ClickFocus);
  busyCancel_->hide();
  statusBar()->addPermanentWidget(busyCancel_);
  connect(busyCancel_, &QPushButton::clicked, this, &TForm1::CancelCall);

  gatewayIndicator_ = Named(new QLabel(statusBar()), "gatewayIndicator");
  // Rich text lets the indicator contain a link. Clicking it emits linkActivated, as a QLabel does
  // not open links by itself unless told to, and the lambda below brings the settings page to the
  // front.
  gatewayIndicator_->setTextFormat(Qt::RichText);
  connect(gatewayIndicator_, &QLabel::linkActivated, this,
          [this] { PageControl1->setCurrentWidget(TabSheet8); });
  statusBar()->addPermanentWidget(gatewayIndicator_);
}

}  // namespace paydesk
