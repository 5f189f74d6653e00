#include "console/PageLayout.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/OutputGroup.h"
#include "console/TableCopy.h"

namespace paydesk {

namespace {

const QColor kRequiredColour(255, 0, 0);
const QColor kNoteColour(0, 0, 255);

// A page of the tab widget. One that is not in front asks for no room: the tab widget asks
// every page for its size, and answering would lay out and shape the text of every page
// before the window's first paint.
class TabPage : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override { return isHidden() ? QSize(0, 0) : QWidget::sizeHint(); }
  QSize minimumSizeHint() const override {
    return isHidden() ? QSize(0, 0) : QWidget::minimumSizeHint();
  }
};

}  // namespace

QLabel* MakeLabel(QWidget* parent, const QString& text, const QColor* colour) {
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

QLabel* NoteLabel(QWidget* parent, const QString& text) {
  QLabel* label = MakeLabel(parent, text, &kNoteColour);
  label->setWordWrap(true);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, bool readOnly) {
  auto* edit = Named(new QLineEdit(parent), name);
  edit->setReadOnly(readOnly);
  // What the console fills in can be clicked and copied, but Tab passes over it.
  if (readOnly) edit->setFocusPolicy(Qt::ClickFocus);
  edit->setMinimumWidth(60);
  return edit;
}

// A drop-down list to choose from, without typing, with nothing chosen at start.
QComboBox* MakeList(QWidget* parent, const char* name, const QStringList& items) {
  auto* list = Named(new QComboBox(parent), name);
  list->setEditable(false);
  list->addItems(items);
  list->setCurrentIndex(-1);
  list->setMinimumWidth(60);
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
  auto* group = new OutputGroup(parent, name, sign);
  memo = group->Memo();
  return group;
}

// An amount entry with its unit beside it: the amounts are typed in yuan, where the gateway
// itself counts in fen.
QWidget* WithYuanUnit(QWidget* parent, QLineEdit* edit) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(3);
  edit->setParent(holder);
  edit->setPlaceholderText(QStringLiteral("如 0.01"));
  edit->setToolTip(QStringLiteral("金额单位：元（网关收到的是换算后的分）"));
  row->addWidget(edit, 1);
  row->addWidget(new QLabel(QStringLiteral("元"), holder));
  return holder;
}

// The framed "解析结果" group with its report-style table of two columns.
QGroupBox* MakeResultGroup(QWidget* parent, QTableWidget*& table, const char* name) {
  QGroupBox* group = MakeGroup(parent, QStringLiteral("解析结果"));
  table = Named(new QTableWidget(0, 2, group), name);
  table->setHorizontalHeaderLabels({QStringLiteral("参数"), QStringLiteral("值")});
  table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The value column takes the width that is left, so values are not cut while room remains.
  table->horizontalHeader()->setStretchLastSection(true);
  table->setColumnWidth(0, 150);
  table->setColumnWidth(1, 200);
  table->verticalHeader()->setVisible(false);
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
  table->setShowGrid(true);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table->setTabKeyNavigation(false);  // Tab leaves the table
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSortingEnabled(false);
  table->setWordWrap(false);
  AddRowCopying(table);
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(4, 2, 4, 4);
  layout->addWidget(table);
  return group;
}

QGridLayout* MakeFieldGrid(QWidget* owner) {
  auto* grid = new QGridLayout(owner);
  grid->setContentsMargins(6, 4, 6, 6);
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(4);
  return grid;
}

// One label-and-control pair of a row of fields; pair 0 is the left one.
void AddField(QGridLayout* grid, int row, int pair, QLabel* label, QWidget* control) {
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // A holder of an entry and its unit lends the label to the entry.
  QLineEdit* inner = control->findChild<QLineEdit*>();
  label->setBuddy(qobject_cast<QLineEdit*>(control) == nullptr && inner ? inner : control);
  grid->addWidget(label, row, 2 * pair);
  grid->addWidget(control, row, 2 * pair + 1);
}

int AddFields(QGridLayout* grid, int pairsPerRow, FieldCell first,
              std::initializer_list<Field> fields) {
  QWidget* owner = grid->parentWidget();
  FieldCell cell = first;
  for (const Field& field : fields) {
    const QString caption = QString::fromUtf8(field.caption);
    AddField(
        grid, cell.row, cell.pair,
        field.need == Need::Required ? RequiredLabel(owner, caption) : MakeLabel(owner, caption),
        field.control);
    if (++cell.pair == pairsPerRow) cell = {cell.row + 1, 0};
  }
  return cell.pair == 0 ? cell.row : cell.row + 1;
}

// Edits share the width; labels take what their text needs.
void StretchEditColumns(QGridLayout* grid, int pairs) {
  for (int pair = 0; pair < pairs; ++pair) grid->setColumnStretch(2 * pair + 1, 1);
}

QWidget* MakePage(QTabWidget* pages, const char* name, const QString& caption) {
  auto* page = Named(new TabPage(pages), name);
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
  QGroupBox* group = MakeGroup(parent, QStringLiteral("单据号"));
  QGridLayout* grid = MakeFieldGrid(group);
  transactionId = MakeEdit(group, transactionIdName);
  outTradeNo = MakeEdit(group, outTradeNoName);
  AddFields(grid, 2, {.row = 0, .pair = 0},
            {{Need::Optional, "transaction_id(微信订单号):", transactionId},
             {Need::Optional, "out_trade_no(商户订单号):", outTradeNo}});
  StretchEditColumns(grid, 2);
  return group;
}

// The framed "scene_info(场景信息):" group with the four store fields in two rows.
QGroupBox* MakeSceneGroup(QWidget* parent, QLineEdit*& id, const char* idName, QLineEdit*& name,
                          const char* nameName, QLineEdit*& areaCode, const char* areaCodeName,
                          QLineEdit*& address, const char* addressName) {
  QGroupBox* group = MakeGroup(parent, QStringLiteral("scene_info(场景信息):"));
  QGridLayout* grid = MakeFieldGrid(group);
  id = MakeEdit(group, idName);
  name = MakeEdit(group, nameName);
  areaCode = MakeEdit(group, areaCodeName);
  address = MakeEdit(group, addressName);
  AddFields(grid, 2, {.row = 0, .pair = 0},
            {{Need::Optional, "id(门店id):", id},
             {Need::Optional, "name(门店名称):", name},
             {Need::Optional, "area_code(行政区划码):", areaCode},
             {Need::Optional, "address(门店详细地址):", address}});
  StretchEditColumns(grid, 2);
  return group;
}

QGroupBox* MakeParameterGroup(QWidget* page) {
  QGroupBox* group = Named(MakeGroup(page, QStringLiteral("参数")), "Parameters");
  // The parameters keep their height; a notice above the answer takes it from the answer.
  group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return group;
}

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

void ShowText(QLineEdit* edit, const QString& text) {
  edit->setText(text);
  edit->setCursorPosition(0);
}

}  // namespace paydesk
