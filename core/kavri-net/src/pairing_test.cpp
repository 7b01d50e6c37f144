#include "pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "paired_device_file.h"
#include "temp_dir.h"
#include "test_files.h"

namespace kavri::net {
namespace {

using testing::read_file;
using testing::TempDir;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Where the paired-device file lies in a manager's configuration directory.
std::filesystem::path paired_devices_path(const TempDir& config) { return config / "paired_devices.json"; }

constexpr const char* kFingerprint = "SHA256:0123456789AB...";

// A clock the test moves by hand; every reading also advances it by 1 ms so
// that consecutive readings are distinct.
struct ManualClock {
  std::shared_ptr<UtcTime> now = std::make_shared<UtcTime>(*parse_rfc3339("2026-03-01T09:30:05Z"));
  UtcClock clock() const {
    return [now = now] {
      const UtcTime t = *now;
      *now += std::chrono::milliseconds(1);
      return t;
    };
  }
};

std::string error_of(const Result<PairedDeviceRecord>& result) {
  return result.ok() ? "(paired)" : result.error().message();
}

std::string bare(std::string code) {
  std::erase(code, ' ');
  return code;
}

TEST(PairingManager, OfferShape) {
  TempDir config;
  ManualClock clock;
  PairingManager manager("127.0.0.1", 8443, kFingerprint, clock.clock(), config.path());
  const UtcTime created = *clock.now;
  const auto offer = manager.create_pairing_session();
  EXPECT_TRUE(std::regex_match(offer.token,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << offer.token;
  EXPECT_TRUE(std::regex_match(offer.code, std::regex("[2-9A-HJ-NP-Z]{3} [2-9A-HJ-NP-Z]{3}"))) << offer.code;
  EXPECT_EQ(offer.expires_at, created + seconds(120));
  EXPECT_EQ(offer.host, "127.0.0.1");
  EXPECT_EQ(offer.port, 8443);
  EXPECT_EQ(offer.fingerprint, kFingerprint);
  EXPECT_EQ(offer.uri, "kavri://pair?ip=127.0.0.1&port=8443&fp=SHA256:0123456789AB...&tok=" + offer.token +
                           "&code=" + bare(offer.code));
  EXPECT_EQ(offer.uri.find('%'), std::string::npos);

  // Every offer has a token of its own (the codes' characters are tested
  // with random_pairing_code, the manager's code source).
  std::set<std::string> tokens;
  constexpr int kOffers = 2000;
  for (int i = 0; i < kOffers; ++i) tokens.insert(manager.create_pairing_session().token);
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kOffers));
}

TEST(PairingManager, CodeAndTokenInputs) {
  TempDir config;
  // The offers' codes come from the test, so that every row meets every
  // letter of the alphabet (in lower case too) whatever the random source
  // would have drawn.
  auto next_code = std::make_shared<std::string>();
  PairingManager manager("127.0.0.1", 8443, kFingerprint, system_utc_now, config.path(),
                         [next_code] { return *next_code; });
  const std::vector<std::string> every_character = {"ABC DEF", "GHJ KLM", "NPQ RST", "UVW XYZ", "234 567", "89A 2Z3"};
  struct Case {
    const char* what;
    std::function<std::string(const std::string& code, const std::string& token)> input;
    bool pairs;
    // The offer's code for this row; the row runs with each of
    // every_character when empty.
    std::string code = {};
  } cases[] = {
      {"code as shown", [](auto& c, auto&) { return c; }, true},
      {"without the space", [](auto& c, auto&) { return bare(c); }, true},
      {"lower case",
       [](auto& c, auto&) {
         std::string s = c;
         for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return s;
       },
       true},
      {"surrounding white space", [](auto& c, auto&) { return " \t\n" + c + "\r\n "; }, true},
      {"surrounding Unicode white space",
       [](auto& c, auto&) { return "\xc2\xa0\xe3\x80\x80" + c + "\xe2\x80\xa8"; }, true},
      {"spaces everywhere inside", [](auto& c, auto&) { return c.substr(0, 1) + "  " + c.substr(1, 4) + " " + c.substr(5); },
       true},
      {"tab between the halves", [](auto& c, auto&) { return c.substr(0, 3) + "\t" + c.substr(4); }, false},
      {"no-break space between the halves", [](auto& c, auto&) { return c.substr(0, 3) + "\xc2\xa0" + c.substr(4); },
       false},
      {"one character changed",
       [](auto& c, auto&) {
         std::string s = c;
         s[0] = s[0] == '2' ? '3' : '2';
         return s;
       },
       false},
      {"one character more", [](auto& c, auto&) { return c + "2"; }, false},
      {"half the code", [](auto& c, auto&) { return c.substr(0, 3); }, false},
      {"empty", [](auto&, auto&) { return std::string(); }, false},
      {"token", [](auto&, auto& t) { return t; }, true},
      {"token with trailing space", [](auto&, auto& t) { return t + " "; }, false},
      {"token with leading space", [](auto&, auto& t) { return " " + t; }, false},
      {"token in upper case",
       [](auto&, auto& t) {
         std::string s = t;
         for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       },
       false},
      {"not UTF-8", [](auto& c, auto&) { return c + "\xff"; }, false},
      // Characters whose full upper-case mapping is ASCII take that form.
      {"long s for S", [](auto&, auto&) { return "\u017fSF F\u017fT"; }, true, "SSF FST"},
      {"sharp s for SS", [](auto&, auto&) { return "\u00dfF FST"; }, true, "SSF FST"},
      {"ff ligature for FF", [](auto&, auto&) { return "SS\ufb00ST"; }, true, "SSF FST"},
      {"st ligature for ST", [](auto&, auto&) { return "SSFF\ufb06"; }, true, "SSF FST"},
      {"long s t ligature for ST", [](auto&, auto&) { return "ssff\ufb05"; }, true, "SSF FST"},
      {"all of them", [](auto&, auto&) { return "\u00df\ufb00 \ufb06"; }, true, "SSF FST"},
      {"capital sharp s is no SS", [](auto&, auto&) { return "\u1e9eF FST"; }, false, "SSF FST"},
      {"fi ligature is no FF", [](auto&, auto&) { return "SS\ufb01ST"; }, false, "SSF FST"},
  };
  for (const auto& c : cases) {
    for (const std::string& code : c.code.empty() ? every_character : std::vector<std::string>{c.code}) {
      *next_code = code;
      const auto offer = manager.create_pairing_session();
      ASSERT_EQ(offer.code, code);
      const auto result = manager.verify_and_pair(c.input(offer.code, offer.token), "dev", "Phone", "android", "F");
      EXPECT_EQ(error_of(result), c.pairs ? "(paired)" : "Invalid pairing token or code") << c.what << ", " << code;
      if (!c.pairs) {
        // A wrong attempt leaves the offer open for the right one.
        EXPECT_TRUE(manager.verify_and_pair(offer.code, "dev", "Phone", "android", "F").ok()) << c.what;
      }
      // An offer pairs one phone only.
      EXPECT_EQ(error_of(manager.verify_and_pair(offer.code, "dev", "Phone", "android", "F")),
                "No active pairing session")
          << c.what;
    }
  }
}

TEST(PairingManager, ExpiryAndReplacement) {
  TempDir config;
  ManualClock clock;
  PairingManager manager("127.0.0.1", 8443, kFingerprint, clock.clock(), config.path());
  EXPECT_EQ(error_of(manager.verify_and_pair("ABCDEF", "d", "n", "p", "f")), "No active pairing session");

  auto offer = manager.create_pairing_session();
  *clock.now = offer.expires_at;  // exactly at expiry: still valid
  EXPECT_TRUE(manager.verify_and_pair(offer.code, "d", "n", "p", "f").ok());

  offer = manager.create_pairing_session();
  *clock.now = offer.expires_at + nanoseconds(1);
  EXPECT_EQ(error_of(manager.verify_and_pair(offer.code, "d", "n", "p", "f")), "Pairing session expired");
  EXPECT_EQ(error_of(manager.verify_and_pair(offer.code, "d", "n", "p", "f")), "No active pairing session");

  // Expiry is checked before the input: a wrong code on an old offer also clears it.
  offer = manager.create_pairing_session();
  *clock.now = offer.expires_at + seconds(1);
  EXPECT_EQ(error_of(manager.verify_and_pair("wrong", "d", "n", "p", "f")), "Pairing session expired");

  const auto first = manager.create_pairing_session();
  const auto second = manager.create_pairing_session();
  if (bare(first.code) != bare(second.code)) {
    EXPECT_EQ(error_of(manager.verify_and_pair(first.code, "d", "n", "p", "f")), "Invalid pairing token or code");
  }
  EXPECT_EQ(error_of(manager.verify_and_pair(first.token, "d", "n", "p", "f")), "Invalid pairing token or code");
  EXPECT_TRUE(manager.verify_and_pair(second.token, "d", "n", "p", "f").ok());
}

TEST(PairingManager, TheAttemptLimitAndASinglePairingHoldAcrossThreads) {
  TempDir config;
  PairingManager manager("127.0.0.1", 8443, kFingerprint, system_utc_now, config.path());
  const auto offer = manager.create_pairing_session();
  constexpr int kThreads = 8;
  constexpr int kTries = 10;
  // First every thread tries wrong codes from one address, then, once all
  // are done, the right code from an address of its own: the limit counts
  // exactly, and the offer pairs exactly one phone.
  std::vector<std::vector<std::string>> outcomes(kThreads);
  auto in_threads = [&](const std::function<void(int)>& body) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  };
  in_threads([&](int t) {
    for (int i = 0; i < kTries; ++i) {
      outcomes[t].push_back(error_of(manager.verify_and_pair("WRONG1", "d", "n", "p", "f", "10.0.0.1")));
    }
  });
  in_threads([&](int t) {
    outcomes[t].push_back(error_of(
        manager.verify_and_pair(offer.code, "d" + std::to_string(t), "n", "p", "f", "10.0.1." + std::to_string(t))));
  });
  std::map<std::string, int> wrong;
  std::map<std::string, int> right;
  for (const auto& list : outcomes) {
    for (int i = 0; i < kTries; ++i) ++wrong[list[i]];
    ++right[list[kTries]];
  }
  EXPECT_EQ(wrong, (std::map<std::string, int>{{"Invalid pairing token or code", kMaxFailedPairingAttempts},
                                               {std::string(kTooManyPairingAttempts),
                                                kThreads * kTries - kMaxFailedPairingAttempts}}));
  EXPECT_EQ(right["(paired)"], 1);
  EXPECT_EQ(manager.list_devices().size(), 1u);
}

TEST(PairingManager, AddressesBeyondTheCountedOnesShareOneLimit) {
  TempDir config;
  PairingManager manager("127.0.0.1", 8443, kFingerprint, system_utc_now, config.path(),
                         [] { return std::string("ABC DEF"); });
  const auto offer = manager.create_pairing_session();
  auto address = [](int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; };
  // One wrong code from each of 4,200 addresses: those past the first 4,096
  // soon use up the count they share.
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 4200; ++i) {
    ++outcomes[error_of(manager.verify_and_pair("ZZZ ZZZ", "d", "n", "p", "f", address(i)))];
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"Invalid pairing token or code", 4096 + kMaxFailedPairingAttempts},
                                                  {std::string(kTooManyPairingAttempts),
                                                   4200 - 4096 - kMaxFailedPairingAttempts}}));
  // So is a new address, within its first 12 wrong codes, and then its right
  // code is not compared either.
  int refused_at = -1;
  for (int i = 0; i < 12 && refused_at < 0; ++i) {
    if (error_of(manager.verify_and_pair("ZZZ ZZZ", "d", "n", "p", "f", "10.200.0.1")) ==
        kTooManyPairingAttempts) {
      refused_at = i;
    }
  }
  EXPECT_GE(refused_at, 0);
  EXPECT_EQ(error_of(manager.verify_and_pair(offer.code, "d", "n", "p", "f", "10.200.0.2")),
            kTooManyPairingAttempts);
  // An address counted on its own keeps its own attempts.
  for (int i = 1; i < kMaxFailedPairingAttempts; ++i) {
    EXPECT_EQ(error_of(manager.verify_and_pair("ZZZ ZZZ", "d", "n", "p", "f", address(0))),
              "Invalid pairing token or code");
  }
  EXPECT_EQ(error_of(manager.verify_and_pair(offer.code, "d", "n", "p", "f", address(0))), kTooManyPairingAttempts);
  // A new offer gives every address its attempts back.
  const auto next = manager.create_pairing_session();
  EXPECT_TRUE(manager.verify_and_pair(next.code, "d", "n", "p", "f", "10.200.0.2").ok());
}

// A phone is a browser page when its platform is "browser" in any case of
// its ASCII letters, nothing else: no trimming, and no other letter's case
// (unlike the typed code's Unicode upper-casing, which would turn a long s
// into S).
TEST(PairingManager, BrowserModeIsThePlatformBrowserInAnyAsciiLetterCase) {
  TempDir config;
  ManualClock clock;
  PairingManager manager("127.0.0.1", 8443, kFingerprint, clock.clock(), config.path());
  struct Case {
    std::string platform;
    bool browser;
  };
  for (const Case& c : {Case{"bRoWsEr", true}, Case{"BROWSER", true}, Case{"browser\t", false},
                        Case{"\tbrowser", false}, Case{"brow\u017fer", false}, Case{"browsers", false}}) {
    const auto offer = manager.create_pairing_session();
    auto paired = manager.verify_and_pair(offer.code, "id", "n", c.platform, "f");
    ASSERT_TRUE(paired.ok()) << c.platform;
    EXPECT_EQ(paired->is_browser_mode, c.browser) << c.platform;
  }
}

// Every failed attempt is logged, with the sender's address where the caller
// gave one.
TEST(PairingManager, EachFailureIsLoggedWithTheAddressWhereThereIsOne) {
  TempDir config;
  ManualClock clock;
  PairingManager manager("127.0.0.1", 8443, kFingerprint, clock.clock(), config.path());
  testing::LogCapture log("kavri_net::pairing", "%l %v");
  enum class Offer { none, expired, open };
  struct Case {
    Offer offer;
    std::string client;
    std::string line;
  };
  for (const Case& c : {
           Case{Offer::none, "10.200.0.1", "info Pairing attempt from 10.200.0.1 failed: no open offer"},
           Case{Offer::none, "", "info Pairing attempt failed: no open offer"},
           Case{Offer::expired, "10.200.0.1", "info Pairing attempt from 10.200.0.1 failed: offer expired"},
           Case{Offer::expired, "", "info Pairing attempt failed: offer expired"},
           Case{Offer::open, "10.200.0.1", "info Pairing attempt from 10.200.0.1 failed: wrong code or token"},
           Case{Offer::open, "", "info Pairing attempt failed: wrong code or token"},
       }) {
    SCOPED_TRACE(c.line);
    manager.cancel_pairing_session();
    if (c.offer != Offer::none) manager.create_pairing_session();
    if (c.offer == Offer::expired) *clock.now += seconds(121);
    const auto before = log.lines().size();
    EXPECT_FALSE(manager.verify_and_pair("ZZZ ZZZ", "d", "n", "p", "f", c.client).ok());
    ASSERT_EQ(log.lines().size(), before + 1);
    EXPECT_EQ(log.lines().back(), c.line);
  }
}

TEST(PairingManager, RecordsPersistAndLog) {
  TempDir config;
  ManualClock clock;
  testing::LogCapture log("kavri_net::pairing", "%l %v");
  {
    PairingManager manager("127.0.0.1", 8443, kFingerprint, clock.clock(), config.path());
    EXPECT_TRUE(manager.list_devices().empty());
    EXPECT_FALSE(std::filesystem::exists(paired_devices_path(config)));

    struct Case {
      const char* platform;
      bool browser;
    } platforms[] = {{"browser", true}, {"Browser", true},     {"BROWSER", true},
                     {"browser ", false}, {"web-browser", false}, {"", false}};
    for (const auto& p : platforms) {
      manager.create_pairing_session();
      const auto offer = manager.create_pairing_session();
      const UtcTime before = *clock.now;
      auto paired = manager.verify_and_pair(offer.code, std::string("id-") + p.platform, "Pixel \"8\"", p.platform,
                                            "SHA256:phone");
      ASSERT_TRUE(paired.ok()) << p.platform;
      EXPECT_EQ(paired->is_browser_mode, p.browser) << p.platform;
      EXPECT_EQ(paired->platform, p.platform);
      EXPECT_EQ(paired->public_key_fingerprint, "SHA256:phone");
      EXPECT_TRUE(paired->auto_connect);
      EXPECT_GT(paired->paired_at, before);
      EXPECT_GT(paired->last_seen, paired->paired_at);  // a second clock reading
    }
    ASSERT_EQ(manager.list_devices().size(), 6u);
    EXPECT_EQ(log.lines().size(), 6u);
    EXPECT_EQ(log.lines().back(), "info Device paired successfully: Pixel \"8\" (id-)");

    // Pairing the same id again replaces the record and its times.
    const auto old = manager.list_devices().front();
    const auto offer = manager.create_pairing_session();
    auto again = manager.verify_and_pair(offer.code, old.device_id, "Renamed", "ios", "F2");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(manager.list_devices().size(), 6u);
    EXPECT_EQ(manager.list_devices().front(), *again);
    EXPECT_GT(again->paired_at, old.last_seen);

    // Unknown ids: false, and the file is not rewritten.
    const auto file_before = read_file(paired_devices_path(config));
    std::filesystem::remove(paired_devices_path(config));
    EXPECT_EQ(manager.forget_device("nobody").value(), false);
    EXPECT_EQ(manager.update_device_auto_connect("nobody", false).value(), false);
    EXPECT_FALSE(std::filesystem::exists(paired_devices_path(config)));
    testing::write_file(paired_devices_path(config), *file_before);

    EXPECT_EQ(manager.update_device_auto_connect("id-browser", false).value(), true);
    EXPECT_EQ(manager.update_device_auto_connect("id-browser", false).value(), true);  // unchanged value: still true
    EXPECT_EQ(manager.forget_device("id-BROWSER").value(), true);
  }
  // A new manager reads back exactly what the old one held.
  PairingManager reloaded("127.0.0.1", 8443, kFingerprint, clock.clock(), config.path());
  const auto devices = reloaded.list_devices();
  ASSERT_EQ(devices.size(), 5u);
  DeviceMap expected;
  for (const auto& d : devices) expected[d.device_id] = d;
  EXPECT_EQ(load_persisted_devices(config.path()), expected);
  EXPECT_FALSE(expected.at("id-browser").auto_connect);

  for (const auto& d : devices) EXPECT_EQ(reloaded.forget_device(d.device_id).value(), true);
  EXPECT_EQ(read_file(paired_devices_path(config)), "{}");
}

// A failed save never refuses the phone: it showed the code and was accepted
// (what becomes of the change is the store's rule, paired_device_store.h).
TEST(PairingManager, APhoneIsPairedWhenTheFileCannotBeWritten) {
  TempDir root;
  const auto config = root / "config";
  testing::write_file(config, "x");  // a plain file where the directory should be
  PairingManager manager("127.0.0.1", 8443, kFingerprint, system_utc_now, config);
  auto paired = manager.verify_and_pair(manager.create_pairing_session().code, "new", "New phone", "android", "f");
  ASSERT_TRUE(paired.ok()) << paired.error().message();
  EXPECT_EQ(paired->device_id, "new");
  EXPECT_EQ(manager.list_devices(), std::vector<PairedDeviceRecord>{*paired});
}

}  // namespace
}  // namespace kavri::net
