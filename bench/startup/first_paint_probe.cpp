// Loaded with LD_PRELOAD into a Qt Widgets program: once the application object exists, it
// notes when the first paint of a window has been drawn and flushed, waits until the program
// is idle, and prints both figures before ending the program:
//   first-paint-ns <CLOCK_MONOTONIC nanoseconds> rss-kib <resident set in KiB>
//   app-ns <when the application object was made> shown-ns <when the window was first shown>
//   cpu-ns <processor time the program had used by the first paint>
// The two last split the time: loading and start-up of Qt, the window's construction, and its
// layout, polish and paint. The processor time is the steadier figure on a busy machine.
// The program under test is unchanged; both programs compared are probed the same way.

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>

namespace {

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long ResidentKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QObject* parent) : QObject(parent), appNs_(NowNs()) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (shownNs_ == 0 && event->type() == QEvent::Show && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      shownNs_ = NowNs();
    }
    if (!seen_ && event->type() == QEvent::Paint && watched->isWidgetType()) {
      seen_ = true;
      // The rest of the window paints in the same pass and is flushed before timers run.
      QTimer::singleShot(0, this, [this] {
        paintedNs_ = NowNs();
        timespec used{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        cpuNs_ = used.tv_sec * 1000000000LL + used.tv_nsec;
        const char* idle = std::getenv("PROBE_IDLE_MS");
        QTimer::singleShot(idle ? std::atoi(idle) : 1500, this, [this] {
          std::fprintf(stderr,
                       "first-paint-ns %lld rss-kib %ld\napp-ns %lld shown-ns %lld\ncpu-ns %lld\n",
                       paintedNs_, ResidentKib(), appNs_, shownNs_, cpuNs_);
          std::fflush(stderr);
          std::_Exit(0);  // no teardown: the figures are taken
        });
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool seen_ = false;
  long long appNs_ = 0;
  long long shownNs_ = 0;
  long long paintedNs_ = 0;
  long long cpuNs_ = 0;
};

void InstallProbe() { qApp->installEventFilter(new FirstPaint(qApp)); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallProbe)
