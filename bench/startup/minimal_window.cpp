// The yardstick: a Qt Widgets window with a Chinese label and a line edit, nothing else.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  row->addWidget(new QLabel(QStringLiteral("商户号:"), &window));
  row->addWidget(new QLineEdit(&window));
  window.resize(958, 600);
  window.show();
  return QApplication::exec();
}
