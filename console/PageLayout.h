#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <string>

class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace paydesk {

class OutputGroup;

// The building blocks the pages share: names, captions, colours and positions of their controls.

inline constexpr int kHeaderHeight = 81;
inline constexpr int kNonceLength = 32;
inline const QStringList kSignTypes = {QStringLiteral("MD5"), QStringLiteral("HMAC-SHA256")};

template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, const QColor* colour = nullptr);
// Red: the gateway requires the entry.
QLabel* RequiredLabel(QWidget* parent, const QString& text);
// Blue and wrapped: which identifiers are alternatives.
QLabel* NoteLabel(QWidget* parent, const QString& text);
QLineEdit* MakeEdit(QWidget* parent, const char* name, bool readOnly = false);
// A drop-down list to choose from, without typing, with nothing chosen at start.
QComboBox* MakeList(QWidget* parent, const char* name, const QStringList& items);
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption);
QGroupBox* MakeGroup(QWidget* parent, const QString& title);
// The framed "输出XML" group and the editable, word-wrapped box that fills it.
OutputGroup* MakeOutputGroup(QWidget* parent, QPlainTextEdit*& memo, const char* name,
                             QLineEdit* sign);
// An amount entry with its unit beside it.
QWidget* WithYuanUnit(QWidget* parent, QLineEdit* edit);
// The framed "解析结果" group with its report-style table of two columns.
QGroupBox* MakeResultGroup(QWidget* parent, QTableWidget*& table, const char* name);
QGridLayout* MakeFieldGrid(QWidget* owner);
// One label-and-control pair of a row of fields; pair 0 is the left one.
void AddField(QGridLayout* grid, int row, int pair, QLabel* label, QWidget* control);
// Whether the gateway requires a field; a required one has a red caption.
enum class Need { Optional, Required };
// A field of a grid: its caption (UTF-8) and its control.
struct Field {
  Need need;
  const char* caption;
  QWidget* control;
};
// The cell a run of fields starts in; pair 0 is the left one of a row.
struct FieldCell {
  int row;
  int pair;
};
// Lays the fields out in reading order from `first` on, `pairsPerRow` label-and-control pairs to
// a row, each one as AddField places it; returns the first row below them.
int AddFields(QGridLayout* grid, int pairsPerRow, FieldCell first,
              std::initializer_list<Field> fields);
// Edits share the width; labels take what their text needs.
void StretchEditColumns(QGridLayout* grid, int pairs);
QWidget* MakePage(QTabWidget* pages, const char* name, const QString& caption);
QVBoxLayout* PageLayout(QWidget* page);
// The framed "单据号" group with the two order identifiers side by side.
QGroupBox* MakeOrderNumberGroup(QWidget* parent, QLineEdit*& transactionId,
                                const char* transactionIdName, QLineEdit*& outTradeNo,
                                const char* outTradeNoName);
// The framed "scene_info(场景信息):" group with the four store fields in two rows.
QGroupBox* MakeSceneGroup(QWidget* parent, QLineEdit*& id, const char* idName, QLineEdit*& name,
                          const char* nameName, QLineEdit*& areaCode, const char* areaCodeName,
                          QLineEdit*& address, const char* addressName);
// The framed "参数" group on top of a page, which keeps its height.
QGroupBox* MakeParameterGroup(QWidget* page);

QString FromUtf8(const std::string& text);
// Shows a value from its start, as a long signature or path is read.
void ShowText(QLineEdit* edit, const QString& text);

}  // namespace paydesk
