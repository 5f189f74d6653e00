#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <QtTest>

#include "console/PageLayout.h"

using paydesk::AddFields;
using paydesk::Field;
using paydesk::FieldCell;
using paydesk::Need;

class PageLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  // Four fields fill their rows in reading order from their first cell, wrap after a row's last
  // pair, and tell the row below them; each label is red where its field is required and lends
  // itself to its control.
  void FieldsInReadingOrder_data() {
    QTest::addColumn<int>("pairsPerRow");
    QTest::addColumn<int>("firstRow");
    QTest::addColumn<int>("firstPair");
    QTest::addColumn<QStringList>("cells");  // "row,pair" of each field in turn
    QTest::addColumn<int>("nextRow");
    QTest::addRow("one full row") << 4 << 0 << 0 << QStringList{"0,0", "0,1", "0,2", "0,3"} << 1;
    QTest::addRow("last row part filled")
        << 3 << 0 << 0 << QStringList{"0,0", "0,1", "0,2", "1,0"} << 2;
    QTest::addRow("from a row's last pair to a row's end")
        << 3 << 0 << 2 << QStringList{"0,2", "1,0", "1,1", "1,2"} << 2;
    QTest::addRow("from the middle of a later row")
        << 3 << 1 << 1 << QStringList{"1,1", "1,2", "2,0", "2,1"} << 3;
    QTest::addRow("two to a row") << 2 << 2 << 0 << QStringList{"2,0", "2,1", "3,0", "3,1"} << 4;
  }
  void FieldsInReadingOrder() {
    QFETCH(int, pairsPerRow);
    QFETCH(int, firstRow);
    QFETCH(int, firstPair);
    QFETCH(QStringList, cells);
    QFETCH(int, nextRow);

    QWidget owner;
    QGridLayout* grid = paydesk::MakeFieldGrid(&owner);
    const Field fields[] = {
        {Need::Required, "商户订单号:", new QLineEdit(&owner)},
        {Need::Optional, "设备号:", new QLineEdit(&owner)},
        {Need::Optional, "附加数据:", new QLineEdit(&owner)},
        {Need::Required, "签名:", new QLineEdit(&owner)},
    };
    QCOMPARE(AddFields(grid, pairsPerRow, FieldCell{.row = firstRow, .pair = firstPair},
                       {fields[0], fields[1], fields[2], fields[3]}),
             nextRow);

    QCOMPARE(grid->count(), 8);  // a label and its control for each field, nothing more
    for (int i = 0; i < 4; ++i) {
      const QStringList cell = cells[i].split(QLatin1Char(','));
      const int row = cell[0].toInt();
      const int pair = cell[1].toInt();
      const QLayoutItem* labelItem = grid->itemAtPosition(row, 2 * pair);
      const QLayoutItem* controlItem = grid->itemAtPosition(row, 2 * pair + 1);
      QVERIFY2(labelItem && controlItem, qPrintable(cells[i]));
      auto* label = qobject_cast<QLabel*>(labelItem->widget());
      QVERIFY2(label, qPrintable(cells[i]));
      QCOMPARE(label->text(), QString::fromUtf8(fields[i].caption));
      QCOMPARE(label->parentWidget(), &owner);
      QCOMPARE(label->buddy(), fields[i].control);
      QCOMPARE(label->palette().color(QPalette::WindowText) == QColor(255, 0, 0),
               fields[i].need == Need::Required);
      QCOMPARE(controlItem->widget(), fields[i].control);
    }
  }
};

QTEST_MAIN(PageLayoutTest)
#include "page_layout_test.moc"
