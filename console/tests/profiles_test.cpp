// Saved merchants in the console's header: saved with "保存为配置…" into the command-line tool's
// profile file, the key into a real keyring (run under tools/with-test-keyring), and chosen
// again to fill the header. The CLI's own reader and writer stand on the other side.

#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

#include "ConsoleFixture.h"
#include "cli/Profile.h"
#include "console/CallJournal.h"
#include "console/ProfileChooser.h"
#include "keyring/Keyring.h"

using paydesk::testing::ConsoleFixture;

namespace {

// The 32 plain ASCII characters have the same bytes in Latin-1 and UTF-8 and need no escaping in a
// quoted string, so the byte search in AnyFileHolds would find the key if it were written out as
// it stands.
const QString kKey = QStringLiteral("0123456789abcdefghijABCDEFGHIJ42");

// The two tests cross the same boundary in opposite directions: one saves through the header and
// reads back with the CLI functions, the other saves with the CLI functions and reads back through
// the header. They use different profile names and merchant numbers, so their keyring entries
// cannot meet.
class ProfilesTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this before each test function, and a skip here skips that function too. Each
  // test gets a fresh directory, and assigning the new one deletes its predecessor. The variable
  // has to be set before a fixture is built or a profile path asked for, so that no test works on
  // the user's own configuration.
  void init() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      QSKIP("no D-Bus session: run through tools/with-test-keyring");
    }
    config_ = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", config_->path().toUtf8());
  }

  void savedInTheConsoleServesTheCli() {
    ConsoleFixture fixture;
    paydesk::TForm1& form = *fixture.form;
    form.Edit_appid->setText(QStringLiteral("wx0000000000000001"));
    form.Edit_mch_id->setText(QStringLiteral("1900000001"));
    form.Edit_key->setText(kKey);
    form.Edit_apiclient_cert->setText(QStringLiteral("/srv/shop/cert.pem"));
    form.Edit_apiclient_key->setText(QStringLiteral("/srv/shop/key.pem"));
    form.findChild<QLineEdit*>(QStringLiteral("gatewayCustomUrl"))
        ->setText(QStringLiteral("https://127.0.0.1:9/"));
    form.findChild<QRadioButton*>(QStringLiteral("gatewayCustomOption"))->setChecked(true);

    paydesk::ProfileChooser* chooser =
        form.findChild<paydesk::ProfileChooser*>(QStringLiteral("profileChooser"));
    // The name has to be supplied before the click, because click() runs the connected slots
    // before it returns.
    chooser->SetNameAsker([] { return QStringLiteral("shop"); });
    chooser->SaveButton()->click();
    QVERIFY2(fixture.messages.isEmpty(), qPrintable(fixture.messages.join('\n')));

    const paydesk::cli::Merchant merchant =
        *paydesk::cli::LoadProfile(paydesk::cli::ProfilesPath(), "shop", true);
    QCOMPARE(merchant.key, kKey.toStdString());
    QCOMPARE(merchant.mch_id, std::string("1900000001"));
    QCOMPARE(merchant.apiclient_key, std::string("/srv/shop/key.pem"));
    QCOMPARE(merchant.gateway, std::string("https://127.0.0.1:9/"));
    QCOMPARE(paydesk::keyring::LookupKey({"shop", "1900000001"}).value_or(""), kKey.toStdString());
    QVERIFY(!AnyFileHolds(kKey));
    QVERIFY(!form.windowTitle().contains(kKey));
    // The keyring lies outside config_, so deleting the temporary directory would leave this entry
    // behind.
    paydesk::keyring::RemoveKey({"shop", "1900000001"});
  }

  void savedByTheCliFillsTheHeader() {
    paydesk::cli::ProfileSettings settings;
    settings.appid = "wx0000000000000002";
    settings.mch_id = "1900000002";
    settings.apiclient_cert = "/srv/other/cert.pem";
    settings.gateway = "sandbox";
    QVERIFY(paydesk::cli::SaveProfile(paydesk::cli::ProfilesPath(), "other", settings,
                                      kKey.toStdString())
                .inKeyring);
    // The profile's journal and counter, as a back office would set them for this computer.
    const QString journalFile = config_->filePath(QStringLiteral("counter3.sqlite"));
    {
      // Appending puts both settings after what SaveProfile wrote for "other", the one profile
      // saved in this fresh directory. The enclosing block closes the file, and so flushes it,
      // before the console is built.
      QFile profiles(QString::fromStdString(paydesk::cli::ProfilesPath().string()));
      QVERIFY(profiles.open(QIODevice::Append));
      profiles.write(
          QStringLiteral("journal = \"%1\"\ncounter = \"3号收银台\"\n").arg(journalFile).toUtf8());
    }

    ConsoleFixture fixture;
    paydesk::TForm1& form = *fixture.form;
    QComboBox* list =
        form.findChild<paydesk::ProfileChooser*>(QStringLiteral("profileChooser"))->List();
    const int index = list->findData(QStringLiteral("other"));
    // findData returns -1 for a missing entry, and row 0 is ruled out as well, so the saved
    // profile has to come after some other entry.
    QVERIFY(index > 0);
    list->setCurrentIndex(index);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the test
    // emits it by hand.
    emit list->activated(index);
    QVERIFY2(fixture.messages.isEmpty(), qPrintable(fixture.messages.join('\n')));
    QCOMPARE(form.Edit_appid->text(), QStringLiteral("wx0000000000000002"));
    QCOMPARE(form.Edit_key->text(), kKey);
    QCOMPARE(form.Edit_apiclient_cert->text(), QStringLiteral("/srv/other/cert.pem"));
    QVERIFY(form.findChild<QRadioButton*>(QStringLiteral("gatewaySandboxOption"))->isChecked());
    // QTRY_COMPARE keeps the event loop running while it retries, so the journal may change a
    // little after the choice itself.
    QTRY_COMPARE(QString::fromStdString(form.Journal().Path().string()), journalFile);

    // Its key gone from the keyring, the profile is refused with the reason, the header kept.
    paydesk::keyring::RemoveKey({"other", "1900000002"});
    // Emptying the field makes a refill visible: if the refused profile still filled the header,
    // the old appid would come back and the last check would fail.
    form.Edit_appid->clear();
    emit list->activated(index);
    QCOMPARE(fixture.messages.size(), 1);
    QVERIFY2(fixture.messages.front().contains(QStringLiteral("no API key")),
             qPrintable(fixture.messages.front()));
    QVERIFY(form.Edit_appid->text().isEmpty());
  }

 private:
  // Searches the whole configuration tree, hidden files included, for the text's UTF-8 bytes. A
  // file that cannot be opened counts as not holding it.
  bool AnyFileHolds(const QString& text) const {
    QDirIterator files(config_->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      QFile file(files.next());
      if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8())) return true;
    }
    return false;
  }

  std::unique_ptr<QTemporaryDir> config_;
};

}  // namespace

QTEST_MAIN(ProfilesTest)
#include "profiles_test.moc"
