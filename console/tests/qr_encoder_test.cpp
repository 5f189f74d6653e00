/*
 * Checks the QR encoder from three sides: the size of the symbol it picks, the modules at fixed
 * places, and whether ZBar reads the text back. The size and read-back tests are table driven,
 * each _data function supplying the rows that its namesake fetches. Every symbol is encoded with a
 * margin of 4 modules, which Rows, Columns and IsBlack include in their coordinates. Repeat builds
 * texts of an exact length, and ToImage turns a symbol into the picture the decoder needs.
 */
#include <QImage>
#include <QtTest>

#include "ZbarDecoder.h"
#include "console/QrEncoder.h"

using paydesk::QrSymbol;

namespace {

// Draws one pixel per module, with the column as x and the row as y. The quiet zone comes along
// because the symbol's own size includes it.
QImage ToImage(const QrSymbol& symbol) {
  QImage image(symbol.Columns(), symbol.Rows(), QImage::Format_RGB32);
  for (int row = 0; row < symbol.Rows(); ++row) {
    for (int column = 0; column < symbol.Columns(); ++column) {
      image.setPixel(column, row,
                     symbol.IsBlack(row, column) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
  }
  return image;
}

// Appends whole units until the text is long enough, then cuts it: "weixin" for 17 grows to 18
// characters and loses the last. The unit must not be empty, or the loop would never end.
QString Repeat(const char* unit, int length) {
  QString text;
  while (text.size() < length) text += QString::fromLatin1(unit);
  return text.left(length);
}

}  // namespace

class QrEncoderTest : public QObject {
  Q_OBJECT

 private slots:
  // Sizes pin level L, the smallest version and the most compact single mode: each text sits
  // at the edge of a version's capacity at level L, where a higher level, a less compact
  // mode or an ECI header would need the next version.
  void SmallestVersionAtLevelL_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("modules");  // 17 + 4 * version + 2 * 4
    // Version 1 gives 17 + 4 + 8 = 29 modules, and each further version adds 4.
    QTest::newRow("byte 17: version 1") << Repeat("weixin", 17) << 29;
    QTest::newRow("byte 18: version 2") << Repeat("weixin", 18) << 33;
    QTest::newRow("byte 32: version 2") << Repeat("weixin://wxpay/bizpayurl?pr=", 32) << 33;
    QTest::newRow("byte 33: version 3") << Repeat("weixin://wxpay/bizpayurl?pr=", 33) << 37;
    QTest::newRow("byte 53: version 3") << Repeat("weixin://wxpay/bizpayurl?pr=abc", 53) << 37;
    QTest::newRow("byte 54: version 4") << Repeat("weixin://wxpay/bizpayurl?pr=abc", 54) << 41;
    // 41 digits fit version 1 only in numeric mode; byte mode stops at 17 characters there, as the
    // first row shows.
    QTest::newRow("numeric 41: version 1") << Repeat("0123456789", 41) << 29;
    QTest::newRow("numeric 42: version 2") << Repeat("0123456789", 42) << 33;
    QTest::newRow("alphanumeric 25: version 1") << Repeat("AZ09 $%*+-./:", 25) << 29;
    QTest::newRow("alphanumeric 26: version 2") << Repeat("AZ09 $%*+-./:", 26) << 33;
  }
  void SmallestVersionAtLevelL() {
    QFETCH(QString, text);
    QFETCH(int, modules);
    const QrSymbol symbol = QrSymbol::Encode(text.toStdString(), 4);
    QCOMPARE(symbol.Rows(), modules);
    QCOMPARE(symbol.Columns(), modules);
  }

  void EmptyTextGivesNoSymbol() {
    const QrSymbol symbol = QrSymbol::Encode("", 4);
    QCOMPARE(symbol.Rows(), 0);
    QCOMPARE(symbol.Columns(), 0);
    // With no rows at all, even (0, 0) lies outside the symbol, and IsBlack has to answer light
    // for it.
    QVERIFY(!symbol.IsBlack(0, 0));
  }

  void QuietZoneIsLightAndFinderPatternsDark() {
    const QrSymbol symbol = QrSymbol::Encode("weixin://wxpay/bizpayurl?pr=abc1234", 4);
    const int size = symbol.Rows();
    for (int i = 0; i < size; ++i) {
      for (int ring = 0; ring < 4; ++ring) {
        QVERIFY(!symbol.IsBlack(ring, i));
        QVERIFY(!symbol.IsBlack(size - 1 - ring, i));
        QVERIFY(!symbol.IsBlack(i, ring));
        QVERIFY(!symbol.IsBlack(i, size - 1 - ring));
      }
    }
    // Top-left, top-right and bottom-left finder patterns start right inside the quiet zone.
    QVERIFY(symbol.IsBlack(4, 4));
    // The last module inside the quiet zone is size - 1 - 4. This 35-byte text needs version 3, so
    // size is 37 and the index is 32.
    QVERIFY(symbol.IsBlack(4, size - 5));
    QVERIFY(symbol.IsBlack(size - 5, 4));
    QVERIFY(!symbol.IsBlack(5, 5));    // the finder's light ring
    QVERIFY(symbol.IsBlack(7, 7));     // its dark centre
    // The finder pattern covers modules 4 to 10 in both directions, so 11 is the first one past
    // its corner.
    QVERIFY(!symbol.IsBlack(11, 11));  // the separator around it
    QVERIFY(!symbol.IsBlack(-1, 0));
    QVERIFY(!symbol.IsBlack(0, size));
  }

  void DecodesBackWithAnIndependentReader_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("code_url") << QStringLiteral("weixin://wxpay/bizpayurl?pr=Xq3vB7kZ0");
    QTest::newRow("digits") << QStringLiteral("20240101123045123");
    QTest::newRow("alphanumeric") << QStringLiteral("HTTPS://PAY.EXAMPLE/ORDER/42");
    // At 120 bytes this needs a larger symbol than the size table reaches.
    QTest::newRow("long code_url") << Repeat("weixin://wxpay/bizpayurl?pr=", 120);
  }
  void DecodesBackWithAnIndependentReader() {
    QFETCH(QString, text);
    const QStringList decoded =
        paydesk::testing::DecodeQrWithZbar(ToImage(QrSymbol::Encode(text.toStdString(), 4)));
    // Comparing whole lists also fails when nothing is decoded or more than one symbol is
    // reported.
    QCOMPARE(decoded, QStringList{text});
  }
};

// QImage needs no GUI application object, so the test runs without a display.
QTEST_GUILESS_MAIN(QrEncoderTest)
#include "qr_encoder_test.moc"
