#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>
#include <type_traits>
#include <utility>

namespace paydesk {

// Runs task on the thread pool and hands its result to callback on context's thread. The
// watcher belongs to context: when context is destroyed first, the callback is dropped and
// the task finishes on its own (it must own everything it touches).
template <typename Task, typename Callback>
void RunThenCallback(QObject* context, Task task, Callback callback) {
  using Result = std::invoke_result_t<Task>;
  auto* watcher = new QFutureWatcher<Result>(context);
  QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                   [watcher, callback = std::move(callback)]() mutable {
                     callback(watcher->result());
                     watcher->deleteLater();
                   });
  watcher->setFuture(QtConcurrent::run(std::move(task)));
}

}  // namespace paydesk
