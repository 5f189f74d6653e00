#pragma once

#include <QAbstractButton>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <memory>
#include <optional>

#include "console/Unit1.h"

namespace paydesk::testing {

// One console window whose message boxes are recorded instead of shown, and whose questions
// are recorded and answered with `answer`.
class ConsoleFixture {
 public:
  ConsoleFixture() : form(std::make_unique<TForm1>()) {
    form->BuildRemainingPages();  // the tests reach into every page without painting the window
    form->Messages().SetSink([this](const QString& text) { messages << text; });
    form->Messages().SetAnswerer([this](const QString& question) {
      questions << question;
      return answer;
    });
  }

  // Clicks a button that starts a call and waits until the call's result is on the page.
  // Every call is bounded by the client's time-outs; the wait only adds a margin.
  // A button resting after an answer is pressed once it is ready again, as a person would.
  bool Press(QAbstractButton* button) {
    if (!QTest::qWaitFor([button] { return button->isEnabled(); }, 5'000)) return false;
    QSignalSpy finished(form.get(), &TForm1::CallFinished);
    button->click();
    return !finished.isEmpty() || finished.wait(60'000);  // a refused press ends at once
  }

  // The simulator's demo merchant in the header, as a new user would fill it in.
  bool FillDemoMerchant() {
    QSignalSpy finished(form.get(), &TForm1::CallFinished);
    form->FillDemoMerchant();
    return finished.wait(60'000);
  }

  std::unique_ptr<TForm1> form;
  QStringList messages;
  QStringList questions;
  // The reply to every question the window asks; nullopt answers with Enter (the safe answer).
  std::optional<bool> answer = true;
};

}  // namespace paydesk::testing
