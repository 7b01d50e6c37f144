/*
 * Drives Cli::parse with argument lists as a user would type them and checks both kinds of
 * outcome. One is the Cli it gives, with its endpoint and command alternative and fields. The
 * other is a run that ends in parsing, with its exit status and the text written to the matching
 * stream. The helpers parse and parsed prepend a program path, so each case lists only the
 * arguments after it.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kavri::ctl {
namespace {

// One parse run: what Cli::parse gave plus everything it wrote to each stream, so a test can also
// check that the unused stream stayed empty.
struct Outcome {
  std::variant<Cli, int> parsed;
  std::string out;
  std::string err;
};

// The base name kavrictl equals the fallback name, so usage lines read "kavrictl" either way.
Outcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/kavrictl");
  std::ostringstream out;
  std::ostringstream err;
  auto parsed = Cli::parse(args, out, err);
  return {std::move(parsed), out.str(), err.str()};
}

// For cases meant to parse: a status instead records a failure with the error text and returns a
// default Cli, so the test goes on.
Cli parsed(std::vector<std::string> args) {
  auto o = parse(args);
  if (auto* status = std::get_if<int>(&o.parsed)) {
    ADD_FAILURE() << "status " << *status << ": " << o.err;
    return {};
  }
  return std::get<Cli>(o.parsed);
}

TEST(CliParse, ArgumentsMoveIntoTheCommand) {
  Cli status = parsed({"status"});
  EXPECT_EQ(status.server, "http://127.0.0.1:50051");
  EXPECT_TRUE(std::holds_alternative<Status>(status.command));

  for (auto args : std::vector<std::vector<std::string>>{
           {"-s", "http://h:1", "watch"}, {"--server", "http://h:1", "watch"}, {"--server=http://h:1", "watch"},
           {"-shttp://h:1", "watch"}, {"-s=http://h:1", "watch"}}) {
    Cli cli = parsed(args);
    EXPECT_EQ(cli.server, "http://h:1") << args[0];
    EXPECT_TRUE(std::holds_alternative<Watch>(cli.command));
  }
  // Not validated while parsing.
  EXPECT_EQ(parsed({"-s", "not a url", "pair"}).server, "not a url");

  auto audio = std::get<SetAudio>(parsed({"set-audio", "-c", "2"}).command);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.quality, "balanced");
  // The smallest int32: parse_int32 lets the magnitude reach max+1 (2147483648) so that negating
  // it gives -2147483648.
  audio = std::get<SetAudio>(parsed({"set-audio", "--channels=-2147483648", "-q", "Music"}).command);
  EXPECT_EQ(audio.channels, -2147483648);
  EXPECT_EQ(audio.quality, "Music");
  // These go through the equals split; without it CLI11 would read the value as "=0".
  EXPECT_EQ(std::get<SetAudio>(parsed({"set-audio", "-c=0"}).command).channels, 0);
  audio = std::get<SetAudio>(parsed({"set-audio", "-c=1", "-q=music"}).command);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.quality, "music");
  // A value starting with '-' is still taken as the value of -c, and parse_int32 accepts either
  // sign.
  EXPECT_EQ(std::get<SetAudio>(parsed({"set-audio", "-c", "-3"}).command).channels, -3);
  EXPECT_EQ(std::get<SetAudio>(parsed({"set-audio", "-c", "+3"}).command).channels, 3);

  // Options not given stay empty, so the daemon can tell "unchanged" from a value; an empty --lens
  // is kept as a present empty string.
  auto nothing = std::get<SetCamera>(parsed({"set-camera"}).command);
  EXPECT_FALSE(nothing.facing || nothing.lens || nothing.torch);
  auto camera = std::get<SetCamera>(parsed({"set-camera", "--torch", "false", "--facing", "Sideways"}).command);
  ASSERT_TRUE(camera.torch.has_value());
  EXPECT_FALSE(*camera.torch);
  EXPECT_EQ(camera.facing, "Sideways");
  EXPECT_FALSE(camera.lens);
  EXPECT_EQ(std::get<SetCamera>(parsed({"set-camera", "--torch=true", "--lens", ""}).command).lens, "");

  EXPECT_EQ(std::get<Forget>(parsed({"forget", "abc-123"}).command).device_id, "abc-123");
  // After "--" a leading dash no longer marks an option, and the equals split leaves such
  // arguments untouched.
  EXPECT_EQ(std::get<Forget>(parsed({"forget", "--", "-dash"}).command).device_id, "-dash");
  EXPECT_TRUE(std::holds_alternative<ListDevices>(parsed({"list-devices"}).command));
  EXPECT_TRUE(std::holds_alternative<Pause>(parsed({"pause"}).command));
  EXPECT_TRUE(std::holds_alternative<Resume>(parsed({"resume"}).command));
  EXPECT_TRUE(std::holds_alternative<Disconnect>(parsed({"disconnect"}).command));
  EXPECT_TRUE(std::holds_alternative<Diagnostics>(parsed({"diagnostics"}).command));
}

TEST(CliParse, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // expected on standard error (status 2) or output (0)
  };
  // Among the cases: "-V status" reports the program-level leftover under the top-level usage even
  // though status was recognised; "-s" after status fails under status's usage; 2147483648 is one
  // past the int32 maximum; "010x" fails the digit check.
  const Case cases[] = {
      {{}, 2, "error: a subcommand is required but one was not provided\n\nUsage: kavrictl [OPTIONS] SUBCOMMAND\n"},
      {{"-s", "http://x:1"}, 2, "error: a subcommand is required but one was not provided"},
      {{"nope"}, 2, "error: unrecognized subcommand 'nope'"},
      {{"-V", "status"}, 2, "not expected: -V\n\nUsage: kavrictl [OPTIONS] SUBCOMMAND"},
      {{"status", "-s", "http://127.0.0.1:50051"}, 2, "Usage: kavrictl status"},
      {{"forget"}, 2, "DEVICE_ID is required"},
      {{"forget", "a", "b"}, 2, "not expected: b"},
      {{"set-audio", "-q", "high"}, 2, "--channels is required"},
      {{"set-audio", "-c", "2147483648"}, 2, "is not a 32-bit signed integer"},
      {{"set-audio", "-c", "010x"}, 2, "is not a 32-bit signed integer"},
      {{"set-audio", "-c"}, 2, "Usage: kavrictl set-audio"},
      {{"set-camera", "--torch", "TRUE"}, 2, "{true,false}"},
      {{"help", "nope"}, 2, "unrecognized subcommand 'nope'"},
      {{"--help"}, 0, "Kavri CLI control utility\nUsage: kavrictl [OPTIONS] SUBCOMMAND"},
      {{"help"}, 0, "Kavri CLI control utility"},
      {{"help", "forget"}, 0, "Forget a paired phone by ID\nUsage: kavrictl forget [OPTIONS] DEVICE_ID"},
      {{"set-camera", "-h"}, 0, "--torch TORCH:{true,false}"},
      {{"set-audio", "--help"}, 0, "-q,--quality QUALITY=balanced"},
  };
  // The expected stream must hold the fragment and the other stream must stay empty.
  for (const auto& c : cases) {
    auto o = parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_TRUE(std::holds_alternative<int>(o.parsed)) << joined;
    EXPECT_EQ(std::get<int>(o.parsed), c.status) << joined;
    const std::string& where = c.status == 0 ? o.out : o.err;
    EXPECT_NE(where.find(c.text), std::string::npos) << joined << "\n" << where;
    EXPECT_TRUE((c.status == 0 ? o.err : o.out).empty()) << joined;
  }

  // The help lists every subcommand in order, then help itself, with the
  // server option's value name and default.
  std::string help = parse({"--help"}).out;
  // Each name is searched from just past the previous match, so the listing order is checked as
  // well as presence.
  std::size_t at = 0;
  for (const char* name : {"status", "watch", "pair", "list-devices", "forget", "set-camera", "set-audio", "pause",
                           "resume", "disconnect", "diagnostics", "help"}) {
    std::size_t found = help.find("\n  " + std::string(name) + " ", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << help;
    at = found + 1;
  }
  EXPECT_NE(help.find("-s,--server SERVER=http://127.0.0.1:50051"), std::string::npos) << help;
  // No version flag is registered, so the word does not appear in the help.
  EXPECT_EQ(help.find("version"), std::string::npos);
}

TEST(CliParse, UsageLinesNameTheStartedProgram) {
  std::ostringstream out;
  std::ostringstream err;
  // The usage line takes the base name of args[0], here "kctl" from "./bin/kctl".
  EXPECT_EQ(std::get<int>(Cli::parse({"./bin/kctl", "--help"}, out, err)), 0);
  EXPECT_NE(out.str().find("Usage: kctl [OPTIONS]"), std::string::npos) << out.str();
  // A name that is not well-formed UTF-8 is not shown: the usage line says
  // "kavrictl" instead.
  for (const char* name : {"/x/\xff\xfe", "/x/k\xc0\xaf" "ctl" /* overlong '/' */, "/x/k\xed\xa0\x80" "ctl" /* surrogate */,
                           "/x/k\xe2\x82" /* cut short */}) {
    // Each name is passed alone, so parsing fails for the missing subcommand and the error's usage
    // line shows the fallback name.
    SCOPED_TRACE(name);
    std::ostringstream none;
    std::ostringstream usage;
    EXPECT_EQ(std::get<int>(Cli::parse({name}, none, usage)), 2);
    EXPECT_NE(usage.str().find("Usage: kavrictl [OPTIONS]"), std::string::npos) << usage.str();
  }
  // A name with well-formed multi-byte UTF-8 is shown as it is.
  EXPECT_EQ(std::get<int>(Cli::parse({"/x/k\xc3\xa4" "ctl"}, out, err)), 2);
  EXPECT_NE(err.str().find("Usage: k\xc3\xa4" "ctl [OPTIONS]"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace kavri::ctl
