// The yardstick of the first-frame bench: a Qt 6 QMainWindow with a Chinese label and a line
// edit, nothing else, at the size given (the console's).
//   minimal_main_window WIDTH HEIGHT
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  const QStringList arguments = QApplication::arguments();
  const int width = arguments.value(1, QStringLiteral("958")).toInt();
  const int height = arguments.value(2, QStringLiteral("600")).toInt();
  QMainWindow window;
  auto* central = new QWidget(&window);
  auto* row = new QHBoxLayout(central);
  row->addWidget(new QLabel(QStringLiteral("商户号:"), central));
  row->addWidget(new QLineEdit(central));
  window.setCentralWidget(central);
  window.resize(width, height);
  window.show();
  return QApplication::exec();
}
