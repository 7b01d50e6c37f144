/*
 * Checks DaemonArgs::parse through a helper that puts a program path before the given arguments,
 * so each case reads like a real command line. The tests cover the defaults, long, short and
 * joined spellings, that environment variables are ignored, that usage errors return 2, and that
 * help and version return 0 with the expected text on standard output.
 */
#include "daemon_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "scoped_env.h"

namespace kavri::daemon {
namespace {

std::variant<DaemonArgs, int> parse(std::vector<const char*> args) {
  // A full path as argv[0]: the help text must still name the program by its file name,
  // kavri-daemon, which the help test looks for.
  args.insert(args.begin(), "/usr/bin/kavri-daemon");
  return DaemonArgs::parse(static_cast<int>(args.size()), args.data());
}

void expect_defaults(const std::variant<DaemonArgs, int>& parsed) {
  ASSERT_TRUE(std::holds_alternative<DaemonArgs>(parsed));
  const auto& a = std::get<DaemonArgs>(parsed);
  EXPECT_EQ(a.whip_port, 8443);
  EXPECT_EQ(a.grpc_port, 50051);
  EXPECT_EQ(a.bind_ip, "127.0.0.1");
  EXPECT_EQ(a.hostname, kDefaultHostname);
  EXPECT_FALSE(a.dev_simulate_connected);
}

TEST(DaemonArgs, DefaultsWithoutArguments) {
  auto parsed = parse({});
  expect_defaults(parsed);
}

TEST(DaemonArgs, EveryOptionIsRead) {
  // Ports 0 and 65535 are the two ends of the accepted range; "-w" and "--grpc-port" test a short
  // and a long name.
  auto parsed = parse({"-w", "0", "--grpc-port", "65535", "--bind-ip", "192.168.1.20", "--hostname", "studio",
                       "--dev-simulate-connected"});
  ASSERT_TRUE(std::holds_alternative<DaemonArgs>(parsed));
  const auto& a = std::get<DaemonArgs>(parsed);
  EXPECT_EQ(a.whip_port, 0);
  EXPECT_EQ(a.grpc_port, 65535);
  EXPECT_EQ(a.bind_ip, "192.168.1.20");
  EXPECT_EQ(a.hostname, "studio");
  EXPECT_TRUE(a.dev_simulate_connected);

  // A value may also be joined to its option, after "=" for a long name or directly after a short
  // one.
  auto joined = parse({"--whip-port=9000", "-g50052"});
  ASSERT_TRUE(std::holds_alternative<DaemonArgs>(joined));
  EXPECT_EQ(std::get<DaemonArgs>(joined).whip_port, 9000);
  EXPECT_EQ(std::get<DaemonArgs>(joined).grpc_port, 50052);
}

TEST(DaemonArgs, EnvironmentVariablesChangeNothing) {
  // Variables named like each option are set, but parse reads only the command line, so the result
  // must still equal the defaults.
  testing::ScopedEnv whip("WHIP_PORT", "1111");
  testing::ScopedEnv grpc("GRPC_PORT", "2222");
  testing::ScopedEnv bind_ip("BIND_IP", "10.0.0.9");
  testing::ScopedEnv host("HOSTNAME", "from-env");
  testing::ScopedEnv simulate("DEV_SIMULATE_CONNECTED", "true");
  expect_defaults(parse({}));
}

TEST(DaemonArgs, UsageErrorsExitWithTwo) {
  // Each case fails in parsing: 70000 is above 65535; hex, octal, a sign, a minus, an empty value
  // and "8443.0" fail the digits-only port check; "-w" lacks its value; "--unknown" and "stray"
  // are not options; the switch with "=true" or "=false" is refused before CLI11 parses.
  const std::vector<std::vector<const char*>> cases = {
      {"--whip-port", "70000"},
      {"-g", "abc"},
      {"-w", "0x1F90"},
      {"-w", "010"},
      {"-g", "+80"},
      {"-w", "-1"},
      {"-w", ""},
      {"-w", "8443.0"},
      {"-w"},
      {"--unknown"},
      {"stray"},
      {"--dev-simulate-connected=true"},
      {"--dev-simulate-connected=false"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c);
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << c.front();
    EXPECT_EQ(std::get<int>(parsed), 2) << c.front();
  }
}

TEST(DaemonArgs, HelpAndVersionExitWithZero) {
  for (const char* flag : {"-h", "--help", "-V", "--version"}) {
    ::testing::internal::CaptureStdout();
    auto parsed = parse({flag});
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << flag;
    EXPECT_EQ(std::get<int>(parsed), 0) << flag;
    // "-V" has 'V' at index 1 and "--version" has 'v' at index 2; "-h" has its terminating zero at
    // index 2 and "--help" has 'h', so both take the help branch.
    if (flag[1] == 'V' || flag[2] == 'v') {
      EXPECT_EQ(out, "kavri-daemon 0.1.0\n");
    } else {
      // The help must show each type name, the defaults captured for both ports, and the
      // descriptive default for the bind address, which is looked up only after parsing.
      for (const char* word : {"Kavri Core Desktop Daemon", "kavri-daemon", "WHIP_PORT", "8443", "GRPC_PORT",
                               "50051", "BIND_IP", "the LAN address of the route to the internet, else 127.0.0.1", "HOSTNAME", "--dev-simulate-connected"}) {
        EXPECT_NE(out.find(word), std::string::npos) << word << " missing from\n" << out;
      }
    }
  }
}

}  // namespace
}  // namespace kavri::daemon
