// Profiles whose API key lives in a real Secret Service: run under tools/with-test-keyring, which
// gives this program a private D-Bus session with an unlocked gnome-keyring-daemon.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/tests/CliFixture.h"
#include "keyring/Keyring.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk::cli::testing {
namespace {

// Runs the CLI as a separate process on a real session bus and checks where a profile's API key
// ends up: in the keyring, or in a private file when no keyring can be reached. SetUp saves the
// bus address and OnBus hands it to each command, while the test process queries the same keyring
// itself through keyring::LookupKey, so both sides must share one bus. FilesHolding searches the
// test's home for copies of the key. The keyring entry is found by profile name and merchant
// number, which the tests share, so an entry left behind by one could be seen by the next.
class KeyringTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // GTEST_SKIP returns from SetUp, so bus_ stays empty here and the test body does not run.
    if (bus == nullptr) GTEST_SKIP() << "no D-Bus session: run through tools/with-test-keyring";
    bus_ = bus;
  }

  // The CLI in the test's home, on the private session bus (or on `bus` when given).
  ProcessResult OnBus(const std::vector<std::string>& arguments, const std::string& input = {},
                      const std::string& bus = {}) const {
    return Cli(arguments, input, {{"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? bus_ : bus}});
  }

  std::vector<std::string> AddShop() const {
    // The key is not among these arguments: each test passes it on standard input.
    return {"profile",
            "add",
            "shop",
            "--appid",
            demo_.appid,
            "--mch-id",
            demo_.mch_id,
            "--gateway",
            simulator_->BaseUrl(),
            "--ca-file",
            simulator_->Ca().string(),
            "--apiclient-cert",
            simulator_->Certificate().string(),
            "--apiclient-key",
            simulator_->Key().string()};
  }

  // Every file under the test's home (profiles, journal, state) that holds `text`.
  std::vector<std::string> FilesHolding(const std::string& text) const {
    std::vector<std::string> holding;
    // Files are read as bytes and compared as they are, so a key stored in another encoding, such
    // as Base64, would not be found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(file)), {});
      if (content.find(text) != std::string::npos) holding.push_back(entry.path().string());
    }
    return holding;
  }

  std::string bus_;
  const simulator::Merchant demo_ = simulator::GatewaySimulator::DemoMerchant();
};

TEST_F(KeyringTest, SavedKeyIsInTheKeyringAndInNoFile) {
  const ProcessResult added = OnBus(AddShop(), demo_.key + "\n");
  ASSERT_EQ(added.exitStatus, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("key_source = \"keyring\""), std::string::npos) << added.out;
  // The lookup is made by the test process and not through the CLI, so it shows that the key
  // really reached the service.
  EXPECT_EQ(keyring::LookupKey({"shop", demo_.mch_id}), demo_.key);

  // The profile serves a call to the gateway, whose signature needs the key.
  const ProcessResult paid = OnBus({"--profile", "shop", "micropay", "--body", "b", "--total-fee",
                                    "0.01", "--auth-code", FreshPaymentCode()});
  EXPECT_EQ(paid.exitStatus, 0) << paid.out << paid.err;
  EXPECT_EQ(paid.out.find(demo_.key), std::string::npos);
  EXPECT_EQ(paid.err.find(demo_.key), std::string::npos);

  const ProcessResult listed = OnBus({"profile", "list"});
  EXPECT_NE(listed.out.find("shop"), std::string::npos);
  EXPECT_NE(listed.out.find("key: keyring"), std::string::npos) << listed.out;
  // This comes after the payment so that whatever that call wrote under the home is searched too.
  EXPECT_EQ(FilesHolding(demo_.key), std::vector<std::string>{});

  // A second profile of the same name is refused and the stored key kept.
  EXPECT_EQ(OnBus(AddShop(), demo_.key + "\n").exitStatus, 2);
  EXPECT_EQ(keyring::LookupKey({"shop", demo_.mch_id}), demo_.key);

  const ProcessResult removed = OnBus({"profile", "remove", "shop"});
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_NE(removed.out.find("deleted from the keyring"), std::string::npos) << removed.out;
  EXPECT_EQ(keyring::LookupKey({"shop", demo_.mch_id}), std::nullopt);
  EXPECT_EQ(OnBus({"--profile", "shop", "sign", "a=b"}).exitStatus, 2);
}

TEST_F(KeyringTest, WithoutAKeyringTheKeyGoesToAPrivateFileAndSaysSo) {
  // Nothing listens at this path inside the test's home, so connecting to the bus fails.
  const std::string noBus = "unix:path=" + (home_ / "no-bus").string();
  const ProcessResult added = OnBus(AddShop(), demo_.key, noBus);
  ASSERT_EQ(added.exitStatus, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("no keyring answered"), std::string::npos) << added.out;
  const std::filesystem::path keyFile = home_ / "config" / "paydesk" / "shop.key";
  // Equality with a list of one path also rules out a second copy elsewhere.
  EXPECT_EQ(FilesHolding(demo_.key), std::vector<std::string>{keyFile.string()});
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The profile holds the demo merchant's key, so signing the same pair must print the same as
  // --demo; this shows that the key file is read back correctly.
  EXPECT_EQ(OnBus({"--profile", "shop", "sign", "a=b"}, {}, noBus).out,
            OnBus({"--demo", "sign", "a=b"}).out);
}

TEST_F(KeyringTest, RefusesWhatIsNotAKeyAndKeepsNothing) {
  // The inputs are no key at all, one of 5 characters, and one of 33.
  for (const std::string& input :
       {std::string(), std::string("short\n"), std::string(32, 'k') + "x"}) {
    const ProcessResult added = OnBus(AddShop(), input);
    EXPECT_EQ(added.exitStatus, 2) << input;
    EXPECT_FALSE(std::filesystem::exists(home_ / "config" / "paydesk" / "profiles.toml"));
  }
  // One lookup covers all three inputs. It relies on the first test having removed its own "shop"
  // entry.
  EXPECT_EQ(keyring::LookupKey({"shop", demo_.mch_id}), std::nullopt);
}

}  // namespace
}  // namespace paydesk::cli::testing
