// Failover between the gateway's primary and backup domains: the rules alone, then over HTTPS
// on 127.0.0.1 with two simulators that share one state file, as the two domains share their
// merchants' data.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "payclient/AnswerXml.h"
#include "payclient/Failover.h"
#include "payclient/WeChatPay.h"
#include "simulator/GatewaySimulator.h"

namespace paydesk {
namespace {

using namespace std::chrono_literals;
using simulator::Fault;
using simulator::GatewaySimulator;

// ---- The rules ----

TEST(FailoverRules, OnlyARequestThatCannotHaveArrivedOrChangesNothingGoesAgain) {
  // Each row is one kind of failure with the answer expected from ShouldSendToOtherDomain. The
  // first three stages are tried both with and without changesNothing. Local and None are tried
  // only with it set, the value that would favour sending again, and the expected answer is still
  // no.
  struct Case {
    FailureStage stage;
    bool changesNothing;
    bool sendAgain;
  };
  const Case cases[] = {
      {FailureStage::NotDelivered, false, true},
      {FailureStage::NotDelivered, true, true},
      {FailureStage::MayHaveArrived, false, false},
      {FailureStage::MayHaveArrived, true, true},
      {FailureStage::UntrustedServer, false, false},
      {FailureStage::UntrustedServer, true, false},
      {FailureStage::Local, true, false},
      {FailureStage::None, true, false},
  };
  for (const Case& c : cases) {
    // Gives each row its own number in a failure message: the stage is doubled and the flag adds 0
    // or 1, so two rows with the same stage differ by one.
    SCOPED_TRACE(static_cast<int>(c.stage) * 2 + c.changesNothing);
    EXPECT_EQ(ShouldSendToOtherDomain(c.stage, c.changesNothing), c.sendAgain);
  }
}

// A clock that moves only when a test adds to `now`, so windows of a minute pass without waiting.
// It starts far from zero, which leaves room for times before it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  DomainHealth::Clock Function() {
    // The function holds a pointer to this object. The clock must therefore outlive each
    // DomainHealth built from it, and a copy of the clock needs its own call of Function(), since
    // the old function keeps reading the original.
    return [this] { return now; };
  }
};

// Follows one DomainHealth through being healthy, left, probed and healthy again. The steps build
// on each other's recorded failures and clock, so inserting or reordering one shifts the numbers
// of those after it.
TEST(FailoverRules, ThreeFailuresWithinAMinuteLeaveThePrimaryAndOneProbeEveryHalfMinute) {
  FakeClock clock;
  DomainHealth health(clock.Function());
  // Failures spread wider than the window do not add up.
  for (int i = 0; i < 3; ++i) {
    // The failures fall at 0, 31 and 62 s. At the third, the first is already 62 s old and outside
    // the minute, so only two count. The clock stands at 93 s after the loop.
    health.Record(GatewayDomain::Primary, FailureStage::NotDelivered);
    clock.now += 31s;
  }
  EXPECT_FALSE(health.PrimaryDown());
  EXPECT_EQ(health.FirstDomain(false, 0), GatewayDomain::Primary);

  // Neither an untrusted certificate nor a failure of our own counts against the domain, nor
  // does a failure of the backup.
  health.Record(GatewayDomain::Primary, FailureStage::UntrustedServer);
  // These records are made at 93 s, the same moment as the counted failures that follow. If one of
  // them counted, the primary would be down a step too early.
  health.Record(GatewayDomain::Primary, FailureStage::Local);
  health.Record(GatewayDomain::Backup, FailureStage::NotDelivered);
  EXPECT_FALSE(health.PrimaryDown());

  // The last three failures now span 62 s; one more makes three within the minute.
  health.Record(GatewayDomain::Primary, FailureStage::MayHaveArrived);
  // At 93 s the failures of 62 s and 93 s count, while that of 31 s is 62 s old. That makes two,
  // one short of leaving.
  EXPECT_FALSE(health.PrimaryDown());
  health.Record(GatewayDomain::Primary, FailureStage::MayHaveArrived);
  // Now 62, 93 and 93 s lie within 31 s of each other, so three count and the primary is left.
  EXPECT_TRUE(health.PrimaryDown());
  EXPECT_EQ(health.FirstDomain(false, 0), GatewayDomain::Backup);
  clock.now += 29s;
  // A call that changes nothing gets no earlier probe: 29 s after the primary was left it still
  // starts at the backup.
  EXPECT_EQ(health.FirstDomain(true, 0), GatewayDomain::Backup);
  clock.now += 1s;
  // FirstDomain is more than a question: the call that gets Primary here takes the probe, and the
  // interval starts again. That is why the identical call after it, at the same clock time, gets
  // Backup.
  EXPECT_EQ(health.FirstDomain(false, 0), GatewayDomain::Primary) << "the probe";
  EXPECT_EQ(health.FirstDomain(false, 0), GatewayDomain::Backup) << "one probe at a time";
  health.Record(GatewayDomain::Primary, FailureStage::NotDelivered);  // the probe failed
  // The next probe comes 30 s after the failed one. The failure itself neither shortens nor
  // lengthens the wait.
  clock.now += 30s;
  EXPECT_EQ(health.FirstDomain(false, 0), GatewayDomain::Primary);
  // One success on the primary ends the outage at once; no run of successes is needed.
  health.Record(GatewayDomain::Primary, FailureStage::None);
  EXPECT_FALSE(health.PrimaryDown());
  EXPECT_EQ(health.FirstDomain(false, 0), GatewayDomain::Primary);
  // A success forgets the earlier failures: two more do not leave the primary.
  health.Record(GatewayDomain::Primary, FailureStage::NotDelivered);
  // The two failures share one clock time with the earlier failed probe, so a success that did not
  // clear the list would leave three within the minute here.
  health.Record(GatewayDomain::Primary, FailureStage::NotDelivered);
  EXPECT_FALSE(health.PrimaryDown());
}

// Another process goes on from a record as if it had seen the failures and the probe itself,
// although its clock counts from elsewhere.
TEST(FailoverRules, AHealthRecordCarriesTheFailuresAndTheProbeToAnotherProcess) {
  FakeClock first;
  FakeClock second;
  // The two clocks are 995 hours apart. Time points copied from one to the other would be
  // meaningless, so the record has to carry ages, which Restore sets against its own clock.
  second.now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  DomainHealth seen(first.Function());
  seen.Record(GatewayDomain::Primary, FailureStage::NotDelivered);
  first.now += 10s;
  // The failures now lie at 0 and 10 s on the first clock. Both parts below start from these two.
  seen.Record(GatewayDomain::Primary, FailureStage::NotDelivered);

  // The two rows sit on either side of the minute. With 49 s the first failure is 10 + 49 = 59 s
  // old when the record is taken and a third failure makes three; with 51 s it is 61 s old and has
  // dropped out.
  struct Case {
    std::chrono::seconds later;  // after the second failure, when the record is taken
    bool downAfterOneMore;
  };
  for (const Case& c : {Case{49s, true}, Case{51s, false}}) {
    SCOPED_TRACE(c.later.count());
    // A copy of the clock, so that moving time on in one row changes neither `seen` nor the other
    // row. `taken` reads this copy, which is declared before it and so outlives it.
    FakeClock at = first;
    DomainHealth taken(at.Function());
    taken.Restore(seen.Snapshot());  // the same failures, then time passes
    at.now += c.later;
    DomainHealth next(second.Function());
    // The second clock is not moved in this loop, so the ages in the record are the only source of
    // elapsed time.
    next.Restore(taken.Snapshot());
    EXPECT_FALSE(next.PrimaryDown());
    next.Record(GatewayDomain::Primary, FailureStage::NotDelivered);
    EXPECT_EQ(next.PrimaryDown(), c.downAfterOneMore);
  }

  // Down, its last probe 10 s before the record: the next probe is 20 s after the restore.
  seen.Record(GatewayDomain::Primary, FailureStage::NotDelivered);
  // This third failure falls at 10 s on the first clock, which the loop did not move, so 0, 10 and
  // 10 s count together.
  ASSERT_TRUE(seen.PrimaryDown());
  first.now += 10s;
  const DomainHealthRecord record = seen.Snapshot();
  EXPECT_TRUE(record.primaryDown);
  // The failures of 0, 10 and 10 s are seen at 20 s, which gives these ages, oldest first.
  EXPECT_EQ(record.failureAges, (std::vector<std::chrono::milliseconds>{20s, 10s, 10s}));
  // No probe has been made yet. The wait counts from the moment the primary was left, 10 s ago.
  EXPECT_EQ(record.sinceProbe, std::chrono::milliseconds(10s));
  DomainHealth next(second.Function());
  next.Restore(record);
  EXPECT_TRUE(next.PrimaryDown());
  EXPECT_EQ(next.FirstDomain(false, 0), GatewayDomain::Backup);
  // 10 s from the record and 19 s here make 29 s, one short of the interval. The next second
  // completes it.
  second.now += 19s;
  EXPECT_EQ(next.FirstDomain(false, 0), GatewayDomain::Backup);
  second.now += 1s;
  EXPECT_EQ(next.FirstDomain(false, 0), GatewayDomain::Primary) << "the probe";
  next.Record(GatewayDomain::Primary, FailureStage::None);
  EXPECT_EQ(next.Snapshot().primaryDown, false);
  // A success clears the failures from what is handed on as well, so a third process would not
  // start with old ones.
  EXPECT_TRUE(next.Snapshot().failureAges.empty());
}

// The counts are exact, not approximate, so the share has to be handed out by counting calls
// rather than by chance. Shares of 0.5 and 0.01 both give 10 of 1000, which is the 1% cap, and a
// negative share acts as 0.
TEST(FailoverRules, VerificationShareIsClampedAndTakesOnlyCallsThatChangeNothing) {
  struct Case {
    double share;
    int changingToBackup, quietToBackup;  // of 1000 calls each
  };
  for (const Case c : {Case{0.0, 0, 0}, Case{-1.0, 0, 0}, Case{0.005, 0, 5}, Case{0.01, 0, 10},
                       Case{0.5, 0, 10}}) {
    SCOPED_TRACE(c.share);
    DomainHealth health;
    int changing = 0, quiet = 0;
    // Both kinds of call go to the same object in turn, so a changing call must not use up a place
    // meant for a quiet one.
    for (int i = 0; i < 1000; ++i) {
      changing += health.FirstDomain(false, c.share) == GatewayDomain::Backup;
      quiet += health.FirstDomain(true, c.share) == GatewayDomain::Backup;
    }
    EXPECT_EQ(changing, c.changingToBackup);
    EXPECT_EQ(quiet, c.quietToBackup);
  }
}

// ---- Over HTTPS ----

const simulator::Merchant kMerchant{"wxtestappid00001", "1900000109",
                                    "paydeskTestKey0123456789abcdefXY"};

// Builds 7 + 11 = 18 digits, the first being 134567910000000001. A code is accepted for one
// payment, so the counter gives each call in this process another one.
std::string FreshAuthCode() {
  static int counter = 0;
  return "1345679" + std::to_string(10'000'000'000 + ++counter);
}

// Reads the answer of the client's latest call, so it has to be asked directly after the query it
// is meant for.
std::string TradeState(const TWeChatPay& client) {
  return AnswerXml::Parse(client.PayResult().response).Value("trade_state");
}

// Each test gets two fresh simulators, one state file and one DomainHealth on a fake clock.
// Timeouts and connections use real time; only the windows and probe intervals follow clock_.
class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs side by side, and tests after one another, from
    // sharing a state file.
    folder_ = std::filesystem::temp_directory_path() /
              ("paydesk-failover-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    // Port 0 lets the system choose a free port. The one the primary got is kept, because
    // RestorePrimary has to bring it back at the URL that existing clients hold.
    primary_ = StartSimulator(0);
    backup_ = StartSimulator(0);
    primaryPort_ = primary_->Port();
    files_ = backup_->WriteClientCredentials(folder_, kMerchant.mch_id);
  }
  void TearDown() override {
    // A test that lost the primary and did not restore it leaves a null pointer here. Both
    // simulators stop before the folder with their state file is removed.
    if (primary_) primary_->Stop();
    backup_->Stop();
    CloseKeptConnections();
    std::filesystem::remove_all(folder_);
  }

  std::unique_ptr<GatewaySimulator> StartSimulator(std::uint16_t port, bool sharedState = true) {
    simulator::SimulatorOptions options;
    options.logRequests = false;
    options.port = port;
    // The shared file gives the simulators common orders and a common CA. Without it a simulator
    // has its own of both, which is what the certificate test needs.
    if (sharedState) options.stateFile = folder_ / "gateway.state";
    auto gateway = std::make_unique<GatewaySimulator>(options);
    gateway->AddMerchant(kMerchant);
    gateway->Start();
    return gateway;
  }
  // The primary's domain stops answering: its port refuses connections.
  void LosePrimary() {
    primary_->Stop();
    primary_.reset();
    // An open connection to the stopped simulator must not be used again: the next call has to
    // connect afresh and meet the refusal, which proves that nothing was delivered.
    CloseKeptConnections();
  }
  void RestorePrimary() { primary_ = StartSimulator(primaryPort_); }

  std::string PrimaryUrl() const { return "https://127.0.0.1:" + std::to_string(primaryPort_); }

  ClientSettings Settings() {
    ClientSettings settings;
    settings.gatewayBaseUrl = PrimaryUrl();
    settings.backupBaseUrl = backup_->BaseUrl();
    // The same object goes into each settings value made here, so clients of one test share what
    // they learn about the primary.
    settings.domainHealth = health_;
    settings.transport.caBundlePem = backup_->CaCertificatePem();
    settings.transport.connectTimeout = 2s;
    settings.transport.totalTimeout = 5s;
    return settings;
  }
  std::unique_ptr<TWeChatPay> Client(const ClientSettings& settings) {
    auto client = std::make_unique<TWeChatPay>(kMerchant.appid, kMerchant.mch_id, kMerchant.key,
                                               files_.clientCertificate.string(),
                                               files_.clientKey.string(), settings);
    // The observer writes into this fixture, so a client must not outlive it. The tests keep their
    // clients as locals, which end before the fixture does.
    client->SetCallObserver([this](const CallEvent& event) { events_.push_back(event); });
    return client;
  }
  bool Pay(TWeChatPay& client, const std::string& order) {
    return client.MicroPay("nonce", "测试商品", order, "1.00", "127.0.0.1", FreshAuthCode(), "", "",
                           "", "", "", "", "", "", "", "", "", "", "", "");
  }
  bool Query(TWeChatPay& client, const std::string& order) {
    return client.OrderQuery("nonce", "", order, "");
  }
  // The gateways the exchanges since the last call went to, in order.
  std::vector<std::string> Exchanges() {
    std::vector<std::string> gateways;
    for (const CallEvent& event : events_) gateways.push_back(event.gateway);
    // Emptying the list makes each check cover only the calls since the previous one. It also
    // means that details of events_ have to be read before Exchanges() is called.
    events_.clear();
    return gateways;
  }

  // Must stay declared before health_, whose initializer takes the function of this clock; members
  // are initialized in the order of their declaration.
  FakeClock clock_;
  std::shared_ptr<DomainHealth> health_ = std::make_shared<DomainHealth>(clock_.Function());
  std::filesystem::path folder_;
  // Null between LosePrimary and RestorePrimary.
  std::unique_ptr<GatewaySimulator> primary_;
  std::unique_ptr<GatewaySimulator> backup_;
  std::uint16_t primaryPort_ = 0;
  simulator::CredentialFiles files_;
  std::vector<CallEvent> events_;
};

TEST_F(Failover, APrimaryThatRefusesConnectionsHandsTheSameRequestToTheBackup) {
  LosePrimary();
  auto client = Client(Settings());
  ASSERT_TRUE(Pay(*client, "fo_refused"));
  EXPECT_EQ(client->ServingDomain(), GatewayDomain::Backup);
  EXPECT_EQ(client->ServingGateway(), backup_->BaseUrl());
  // One call of the client gives two events, one for each exchange. They are looked at here, ahead
  // of the Exchanges() call that clears them.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].outcome, CallEvent::Outcome::NoAnswer);
  EXPECT_EQ(events_[0].message, "connection refused");
  EXPECT_FALSE(events_[0].backup);
  EXPECT_EQ(events_[0].request, events_[1].request) << "the very same request";
  EXPECT_EQ(events_[1].outcome, CallEvent::Outcome::Accepted);
  EXPECT_TRUE(events_[1].backup);
  EXPECT_EQ(Exchanges(), (std::vector{PrimaryUrl(), backup_->BaseUrl()}));

  // The same order seen through the primary once it is back.
  RestorePrimary();
  // One failure is too few to leave the primary, so the query starts there again. It finds an
  // order only the backup has served, because the restarted simulator reads the shared state.
  ASSERT_TRUE(Query(*client, "fo_refused"));
  EXPECT_EQ(client->ServingDomain(), GatewayDomain::Primary);
  EXPECT_EQ(TradeState(*client), "SUCCESS");
  EXPECT_EQ(Exchanges(), std::vector{PrimaryUrl()});
}

TEST_F(Failover, AMicropayThePrimaryMayHaveTakenIsNotSentAgainButItsQueryGoesToTheBackup) {
  // The primary takes the request and answers only after the client has given up.
  primary_->SetFault(Fault::Delay, 1500ms);
  ClientSettings settings = Settings();
  // The client gives up after 500 ms while the answer takes 1500 ms, so the request has been
  // delivered and the failure leaves open whether it took effect.
  settings.transport.totalTimeout = 500ms;
  auto client = Client(settings);
  EXPECT_FALSE(Pay(*client, "fo_silent"));
  EXPECT_EQ(client->LastTransportFailure(), "timed out");
  EXPECT_EQ(client->ServingDomain(), GatewayDomain::Primary);
  EXPECT_EQ(Exchanges(), std::vector{PrimaryUrl()}) << "a payment is never sent twice";

  // The primary did take it: the order shows once its delayed answer is done.
  for (int i = 0; i < 100 && !backup_->FindOrder(kMerchant.mch_id, "fo_silent"); ++i)
    std::this_thread::sleep_for(50ms);
  // The loop above waits at most 100 × 50 ms = 5 s and ends as soon as the order is in the shared
  // state.
  ASSERT_TRUE(backup_->FindOrder(kMerchant.mch_id, "fo_silent"));

  // The delay is still set, so the query times out on the primary too. It changes nothing and may
  // therefore go on to the backup, unlike the payment.
  ASSERT_TRUE(Query(*client, "fo_silent"));
  EXPECT_EQ(client->ServingDomain(), GatewayDomain::Backup);
  EXPECT_EQ(TradeState(*client), "SUCCESS");
  EXPECT_EQ(Exchanges(), (std::vector{PrimaryUrl(), backup_->BaseUrl()}));
  EXPECT_EQ(backup_->OrderCount(), 1u);
}

TEST_F(Failover, APrimaryWhoseCertificateDoesNotVerifyIsNeverBypassed) {
  // A primary with a CA of its own: the client trusts only the shared one.
  primary_->Stop();
  // A free port rather than the old one, so primaryPort_ has to be updated before Settings()
  // builds the URL.
  primary_ = StartSimulator(0, false);
  primaryPort_ = primary_->Port();
  auto client = Client(Settings());
  EXPECT_FALSE(Pay(*client, "fo_impostor"));
  EXPECT_FALSE(Query(*client, "fo_impostor"));
  EXPECT_EQ(client->LastTransportFailure(),
            "certificate verify failed: self-signed certificate in certificate chain");
  // One exchange for each call: even the query, which could be repeated without harm, does not
  // move to the backup.
  EXPECT_EQ(Exchanges(), (std::vector{PrimaryUrl(), PrimaryUrl()}));
  EXPECT_EQ(backup_->OrderCount(), 0u);
  EXPECT_FALSE(health_->PrimaryDown());
}

TEST_F(Failover, CallsLeaveAFailingPrimaryAndReturnOnceItAnswersAgain) {
  auto client = Client(Settings());
  ASSERT_TRUE(Pay(*client, "fo_return"));
  // Drops the payment's exchange so that the loop sees only its own.
  Exchanges();
  LosePrimary();
  for (int i = 0; i < DomainHealth::kFailuresToLeave; ++i) {
    ASSERT_TRUE(Query(*client, "fo_return"));
    EXPECT_EQ(Exchanges(), (std::vector{PrimaryUrl(), backup_->BaseUrl()}));
    // The failures come one second apart, well within the minute. After the last one the clock
    // runs on for 1 s, which counts towards the probe.
    clock_.now += 1s;
  }
  // The primary is left: the backup comes first, payments included.
  ASSERT_TRUE(Pay(*client, "fo_return_2"));
  EXPECT_EQ(Exchanges(), std::vector{backup_->BaseUrl()});

  RestorePrimary();
  // With the 1 s from the loop, this is 4 s short of the probe interval; the 5 s added later end 1
  // s past it.
  clock_.now += DomainHealth::kProbeInterval - 5s;
  ASSERT_TRUE(Query(*client, "fo_return_2"));
  EXPECT_EQ(Exchanges(), std::vector{backup_->BaseUrl()}) << "too early to try the primary";
  clock_.now += 5s;
  ASSERT_TRUE(Query(*client, "fo_return_2"));
  EXPECT_EQ(client->ServingDomain(), GatewayDomain::Primary);
  EXPECT_EQ(TradeState(*client), "SUCCESS");
  // Every call is back on the primary, another client's too.
  auto other = Client(Settings());
  ASSERT_TRUE(Pay(*other, "fo_return_3"));
  // The two exchanges are the probing query and the other client's payment. That client goes to
  // the primary at once because both read the same health_.
  EXPECT_EQ(Exchanges(), (std::vector{PrimaryUrl(), PrimaryUrl()}));
}

TEST_F(Failover, TheVerificationShareStaysWithinItsBoundOverManyCalls) {
  ClientSettings settings = Settings();
  settings.backupVerificationShare = 0.2;  // more than allowed: 1% is sent
  auto client = Client(settings);
  constexpr int kCalls = 400;
  ASSERT_TRUE(Pay(*client, "fo_share"));
  int backup = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(Query(*client, "fo_share"));
    backup += client->ServingDomain() == GatewayDomain::Backup;
    EXPECT_EQ(TradeState(*client), "SUCCESS");
  }
  // The share is cut to 1%, so 400 queries give exactly 4 on the backup. Uncut, 0.2 would give 80.
  EXPECT_EQ(backup, kCalls / 100);
  // Payments never go to the backup for verification.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Pay(*client, "fo_share_" + std::to_string(i)));
  // events_ still holds the whole test, as Exchanges() was not called, so the first payment and
  // the hundred later ones are all counted.
  int paymentsOnBackup = 0;
  for (const CallEvent& event : events_)
    paymentsOnBackup += event.backup && event.operation == "/pay/micropay";
  EXPECT_EQ(paymentsOnBackup, 0);
}

TEST_F(Failover, AnOrderPaidOnOneDomainIsSeenRefundedAndNotifiedThroughTheOther) {
  // Each client talks to one domain only; notifications go to a loopback port nobody serves.
  ClientSettings onPrimary = Settings();
  // An empty backup URL switches failover off. The copy for the other client inherits it, so a
  // success there cannot have come from the wrong domain.
  onPrimary.backupBaseUrl = "";
  onPrimary.notifyUrl = "http://127.0.0.1:1/pay";
  ClientSettings onBackup = onPrimary;
  onBackup.gatewayBaseUrl = backup_->BaseUrl();
  auto primary = Client(onPrimary);
  auto backup = Client(onBackup);

  ASSERT_TRUE(primary->UnifiedOrder("n", "测试商品", "fo_both", "2.00", "127.0.0.1", "P1", "", "",
                                    "", "", "", "", "", "", "", "", "", "", "", "", ""));
  // Paid on the backup's side although the order was placed through the primary, so it is the
  // backup that owes the payment notification.
  ASSERT_TRUE(backup_->MarkPaid(kMerchant.mch_id, "fo_both"));  // the customer pays
  ASSERT_TRUE(primary->OrderQuery("n", "", "fo_both", ""));
  EXPECT_EQ(TradeState(*primary), "SUCCESS");
  const std::string transaction_id =
      AnswerXml::Parse(primary->PayResult().response).Value("transaction_id");
  ASSERT_FALSE(transaction_id.empty());

  ASSERT_TRUE(backup->Refund("n", transaction_id, "", "fo_both_r", "2.00", "0.50", "", "", "", "",
                             "http://127.0.0.1:1/refund"));
  ASSERT_TRUE(primary->RefundQuery("n", "", "", "fo_both_r", "", "", ""));
  const AnswerXml refunds = AnswerXml::Parse(primary->PayResult().response);
  EXPECT_EQ(refunds.Value("refund_count"), "1");
  // Amounts go in as yuan and come back in fen: 0.50 becomes 50.
  EXPECT_EQ(refunds.Value("refund_fee_0"), "50");
  EXPECT_EQ(refunds.Value("transaction_id"), transaction_id);
  // A second refund of the same number through the primary is the same refund, not another.
  ASSERT_TRUE(primary->Refund("n2", transaction_id, "", "fo_both_r", "2.00", "0.50", "", "", "", "",
                              "http://127.0.0.1:1/refund"));
  // The primary counts the refund made through the backup and its own repeat as one, since the
  // refund number is the same.
  EXPECT_EQ(primary_->RefundCount(), 1u);
  const auto order = primary_->FindOrder(kMerchant.mch_id, "fo_both");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->refunded_fee, 50);

  // The domain that saw each change sent its notification, once, about the shared order.
  std::vector<std::string> sent;
  for (const auto& record : backup_->Notifications()) {
    sent.push_back(record.notification.kind + " " + record.notification.reference);
    if (record.notification.kind == "payment") {
      EXPECT_NE(record.notification.body.find(transaction_id), std::string::npos);
    }
  }
  // The queries and the repeated refund changed nothing, so they add no notification to the two
  // real changes.
  EXPECT_EQ(sent, (std::vector<std::string>{"payment fo_both", "refund fo_both_r"}));
  EXPECT_TRUE(primary_->Notifications().empty());
}

TEST(FailoverDefaults, OnlyTheProductionGatewayHasABackupUnlessOneIsGiven) {
  // Default settings point at the production gateway. A backup URL left unset then means the
  // built-in one, whereas one set to empty means none, so the two states must stay distinct.
  ClientSettings production;
  EXPECT_EQ(BackupBaseUrl(production), "https://api2.mch.weixin.qq.com");
  production.backupBaseUrl = "";
  EXPECT_EQ(BackupBaseUrl(production), "");
  ClientSettings custom;
  custom.gatewayBaseUrl = "https://gateway.example";
  EXPECT_EQ(BackupBaseUrl(custom), "");
  custom.backupBaseUrl = "https://backup.example";
  EXPECT_EQ(BackupBaseUrl(custom), "https://backup.example");
}

}  // namespace
}  // namespace paydesk
