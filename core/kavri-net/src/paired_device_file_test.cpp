/*
 * Tests the paired-device file end to end: persist_devices writes a map into a fresh configuration
 * directory, then the text is read back raw or through load_persisted_devices and
 * read_persisted_devices. Saved text is checked byte for byte, both against a fixed layout and
 * against the JSON library's pretty printer. Loading covers malformed, partial and repeated
 * content, and saving covers refused text, a write that fails partway, symbolic links (dangling
 * ones and loops included), and setting an unreadable file aside. Each case makes its own
 * temporary ConfigDir, so no file state carries between cases; the Location test also changes HOME
 * and the working directory.
 */
#include "paired_device_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"

namespace kavri::net {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;
namespace fs = std::filesystem;

// A configuration directory that does not exist yet (the first write makes
// it), inside a temporary directory removed with it.
struct ConfigDir {
  // Owns the temporary directory; the configuration directory below it is created only by the
  // first save.
  TempDir root;
  fs::path path() const { return root / "config" / "kavri"; }
  // The path that persist_devices and the loaders use inside path().
  fs::path file() const { return path() / "paired_devices.json"; }
};

// Dereferences without a check, so the text must be a time that parse_rfc3339 accepts.
UtcTime parse(const char* text) { return *parse_rfc3339(text); }

// Gives every test record the same platform, fingerprint and flags (auto_connect true, browser
// mode false), so cases differ only in id, name and times.
PairedDeviceRecord record(std::string id, std::string name, const char* paired, const char* seen) {
  return PairedDeviceRecord{id, std::move(name), "android", "SHA256:AA", parse(paired), parse(seen), true, false};
}

// Counts every entry in a directory; the tests use it to show that no temporary or leftover file
// remains beside the saved one.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PairedDeviceFile, ExactLayout) {
  ConfigDir config;
  ASSERT_TRUE(persist_devices(config.path(), {}).ok());
  EXPECT_EQ(read_file(config.file()), "{}");

  DeviceMap devices;
  devices["a\"1"] = record("a\"1", "Jo's \"Pixel\" \\ tab\t nl\n \x01 caf\xc3\xa9", "2026-03-01T09:30:05.123Z",
                           "2026-03-01T09:30:05.123456Z");
  devices["b2"] = record("b2", "", "2026-03-01T09:30:05.123456789Z", "2026-03-01T09:30:05Z");
  devices["b2"].auto_connect = false;
  devices["b2"].is_browser_mode = true;
  devices["b2"].platform = "browser";
  ASSERT_TRUE(persist_devices(config.path(), devices).ok());
  EXPECT_EQ(read_file(config.file()),
            "{\n"
            "  \"a\\\"1\": {\n"
            "    \"device_id\": \"a\\\"1\",\n"
            "    \"device_name\": \"Jo's \\\"Pixel\\\" \\\\ tab\\t nl\\n \\u0001 caf\xc3\xa9\",\n"
            "    \"platform\": \"android\",\n"
            "    \"public_key_fingerprint\": \"SHA256:AA\",\n"
            "    \"paired_at\": \"2026-03-01T09:30:05.123Z\",\n"
            "    \"last_seen\": \"2026-03-01T09:30:05.123456Z\",\n"
            "    \"auto_connect\": true,\n"
            "    \"is_browser_mode\": false\n"
            "  },\n"
            "  \"b2\": {\n"
            "    \"device_id\": \"b2\",\n"
            "    \"device_name\": \"\",\n"
            "    \"platform\": \"browser\",\n"
            "    \"public_key_fingerprint\": \"SHA256:AA\",\n"
            "    \"paired_at\": \"2026-03-01T09:30:05.123456789Z\",\n"
            "    \"last_seen\": \"2026-03-01T09:30:05Z\",\n"
            "    \"auto_connect\": false,\n"
            "    \"is_browser_mode\": true\n"
            "  }\n"
            "}");
  // Loading the written text must give back an equal map, so the layout round-trips.
  EXPECT_EQ(load_persisted_devices(config.path()), devices);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(entries_in(config.file().parent_path()), 1u);
}

// The file's text as the library's pretty printer writes it: the reference
// that the file's own writer must match byte for byte.
std::string reference_text(const DeviceMap& devices) {
  // ordered_json keeps keys in insertion order, so the eight record keys appear in the same order
  // the file's own writer uses.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [id, r] : devices) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["device_id"] = r.device_id;
    record["device_name"] = r.device_name;
    record["platform"] = r.platform;
    record["public_key_fingerprint"] = r.public_key_fingerprint;
    record["paired_at"] = format_rfc3339(r.paired_at, UtcSuffix::kZ);
    record["last_seen"] = format_rfc3339(r.last_seen, UtcSuffix::kZ);
    record["auto_connect"] = r.auto_connect;
    record["is_browser_mode"] = r.is_browser_mode;
    root[id] = std::move(record);
  }
  // dump(2) is the two-space pretty form; on text that is not UTF-8 it throws type_error, which
  // the refusal test relies on.
  return root.dump(2);
}

// Every case is saved and compared with reference_text, so the file's own writer must match the
// library byte for byte, including every control character, multi-byte UTF-8 and an outer key
// unlike its device_id.
TEST(PairedDeviceFile, TextIsThePrettyPrintersByteForByte) {
  std::string every_control_character;
  for (int c = 0; c < 0x20; ++c) every_control_character += static_cast<char>(c);
  every_control_character += '\x7f';
  auto map_of = [](std::vector<PairedDeviceRecord> records) {
    DeviceMap devices;
    for (auto& r : records) devices.insert_or_assign(r.device_id, std::move(r));
    return devices;
  };
  auto phone = [](std::string id, std::string text) {
    return PairedDeviceRecord{id, text, text, text, parse("2026-03-01T09:30:05Z"), parse("2026-03-01T09:30:05Z"),
                              true, false};
  };
  DeviceMap other_key{{"outer \"key\"", phone("inner", "x")}};
  DeviceMap many;
  // Names of length i % 7 and paired_at offsets of i * 1,000,123 ns give many fraction lengths.
  // For example, i = 1 adds 0.001000123 s, nine digits, and i = 0 adds none. The largest offset,
  // 999 * 1,000,123 = 999,122,877, still fits in an int.
  for (int i = 0; i < 1000; ++i) {
    PairedDeviceRecord r = phone("id-" + std::to_string(i), std::string(static_cast<std::size_t>(i % 7), 'n'));
    r.paired_at += std::chrono::nanoseconds(i * 1'000'123);
    r.last_seen += std::chrono::seconds(i);
    r.auto_connect = i % 2 == 0;
    r.is_browser_mode = i % 3 == 0;
    many.emplace(r.device_id, r);
  }
  struct Case {
    const char* what;
    DeviceMap devices;
  };
  const std::vector<Case> cases = {
      {"no phones", {}},
      {"one phone", map_of({phone("d1", "Pixel 8")})},
      {"empty texts", map_of({phone("", "")})},
      {"quotation mark, backslash, slash", map_of({phone("q\"\\/", "say \"hi\" \\ a/b")})},
      {"every control character and DEL", map_of({phone("c", every_control_character)})},
      {"non-ASCII as UTF-8", map_of({phone("caf\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x93\xb1 \xef\xbb\xbf \xef\xbf\xbd")})},
      {"line and paragraph separators", map_of({phone("sep", "a\u2028b\u2029c")})},
      {"outer key not the device id", other_key},
      {"times with 0, 3, 6 and 9 fraction digits",
       map_of({PairedDeviceRecord{"t1", "n", "p", "f", parse("1970-01-01T00:00:00Z"),
                                  parse("2026-03-01T09:30:05.120Z"), false, true},
               PairedDeviceRecord{"t2", "n", "p", "f", parse("2026-03-01T09:30:05.123456Z"),
                                  parse("2100-12-31T23:59:59.999999999Z"), true, true}})},
      {"a thousand phones", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigDir config;
    ASSERT_TRUE(persist_devices(config.path(), c.devices).ok());
    EXPECT_EQ(read_file(config.file()), reference_text(c.devices));
  }
}

// Text that is not UTF-8 cannot be written as JSON: the save fails, as the
// pretty printer refuses it, and the previous file stays.
TEST(PairedDeviceFile, TextThatIsNotUtf8IsRefusedAndThePreviousFileStays) {
  // Each of these byte strings fails the UTF-8 check. The inner loop puts each one into each of
  // five texts in turn: the outer key, device_id, device_name, platform and fingerprint.
  const std::vector<std::string> malformed = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82"};
  const DeviceMap previous{{"d", record("d", "n", "2026-03-01T09:30:05Z", "2026-03-01T09:30:05Z")}};
  for (const auto& text : malformed) {
    for (int field = 0; field < 5; ++field) {
      SCOPED_TRACE(::testing::PrintToString(text) + " in field " + std::to_string(field));
      ConfigDir config;
      ASSERT_TRUE(persist_devices(config.path(), previous).ok());
      PairedDeviceRecord r = record("d2", "n", "2026-03-01T09:30:05Z", "2026-03-01T09:30:05Z");
      std::string key = r.device_id;
      switch (field) {
        case 0: key = text; break;
        case 1: r.device_id = text; break;
        case 2: r.device_name = text; break;
        case 3: r.platform = text; break;
        default: r.public_key_fingerprint = text; break;
      }
      DeviceMap devices = previous;
      devices.emplace(key, r);
      // Checks that the library refuses the same map, so the writer's refusal matches the pretty
      // printer's.
      EXPECT_THROW(reference_text(devices), nlohmann::json::type_error);
      EXPECT_FALSE(persist_devices(config.path(), devices).ok());
      EXPECT_EQ(read_file(config.file()), reference_text(previous));
      // One entry means the failed save did not even leave a temporary file, since the writer
      // checks the texts before it opens anything.
      EXPECT_EQ(entries_in(config.path()), 1u);
    }
  }
}

// The good text has an offset time (11:30:05+02:00, which is 09:30:05Z) and an unknown key holding
// nested values, and it still loads. Each variant breaks one rule, and any broken rule empties the
// whole map rather than dropping one record.
TEST(PairedDeviceFile, LoadRules) {
  const std::string good =
      R"({"dev":{"device_id":"dev","device_name":"P","platform":"ios","public_key_fingerprint":"F",)"
      R"("paired_at":"2026-03-01T11:30:05+02:00","last_seen":"2026-03-01T09:30:05.5Z",)"
      R"("auto_connect":false,"is_browser_mode":false,"extra":[1,{"x":2}]}})";
  const DeviceMap good_map{{"dev", PairedDeviceRecord{"dev", "P", "ios", "F", parse("2026-03-01T09:30:05Z"),
                                                      parse("2026-03-01T09:30:05.5Z"), false, false}}};
  // Replaces only the first occurrence of `from`; every pattern used occurs once in the good text.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  DeviceMap later_wins = good_map;
  later_wins["dev"].device_name = "Q";
  const DeviceMap other_key{{"other", good_map.at("dev")}};  // the outer key is not checked against device_id

  struct Case {
    const char* what;
    std::optional<std::string> content;  // empty: no file
    DeviceMap expected;
  } cases[] = {
      {"missing file", std::nullopt, {}},
      {"empty object", "{}", {}},
      {"empty file", "", {}},
      {"array", "[]", {}},
      {"offset time, extra key", good, good_map},
      {"trailing white space", good + " \n\t", good_map},
      {"trailing text", good + " x", {}},
      {"two values", good + "{}", {}},
      {"no last_seen", replace(R"(,"last_seen":"2026-03-01T09:30:05.5Z")", ""), {}},
      {"bool as text", replace(R"("auto_connect":false)", R"("auto_connect":"false")"), {}},
      {"number as text", replace(R"("device_name":"P")", R"("device_name":5)"), {}},
      {"bad time", replace("+02:00", "+2:00"), {}},
      {"record not an object", R"({"dev":[]})", {}},
      {"repeated key in record", replace(R"("device_name":"P")", R"("device_name":"P","device_name":"P")"), {}},
      {"repeated device id, first not a record", replace(R"({"dev":)", R"({"dev":{},"dev":)"), {}},
      {"repeated device id, first a number", replace(R"({"dev":)", R"({"dev":1,"dev":)"), {}},
      {"repeated device id, both records", good.substr(0, good.size() - 1) + "," +
                                               replace(R"("device_name":"P")", R"("device_name":"Q")").substr(1),
       later_wins},
      {"outer key differs from device_id", replace(R"({"dev":)", R"({"other":)"), other_key},
      {"not UTF-8", replace(R"("P")", "\"\xff\""), {}},
      {"syntax", "{", {}},
  };
  // read_file yields an optional, so a missing file must also stay missing; loading never creates,
  // rewrites or removes the file.
  for (const auto& c : cases) {
    ConfigDir config;
    if (c.content) write_file(config.file(), *c.content);
    EXPECT_EQ(load_persisted_devices(config.path()), c.expected) << c.what;
    // A rejected file stays as it was until the next write.
    EXPECT_EQ(read_file(config.file()), c.content) << c.what;
  }

  // The extra key is dropped and the time comes back in UTC with "Z".
  ConfigDir config;
  // Saving what was loaded drops the unknown key and writes the offset time converted to UTC with
  // "Z". Loading the saved file gives the same map again.
  write_file(config.file(), good);
  ASSERT_TRUE(persist_devices(config.path(), load_persisted_devices(config.path())).ok());
  const auto rewritten = read_file(config.file());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->find("extra"), std::string::npos);
  EXPECT_NE(rewritten->find(R"("paired_at": "2026-03-01T09:30:05Z")"), std::string::npos);
  EXPECT_EQ(load_persisted_devices(config.path()), good_map);
}

// TempHome provides a valid HOME. An empty HOME joins to the relative .config/kavri, while a HOME
// that is not UTF-8, or no HOME at all, falls back to the relative .kavri.
TEST(PairedDeviceFile, Location) {
  TempHome home;
  EXPECT_EQ(config_dir(), home.path() / ".config" / "kavri");
  ScopedEnv home_variable("HOME", "");
  EXPECT_EQ(config_dir(), fs::path(".config/kavri"));
  home_variable.set("/home/\xff");
  EXPECT_EQ(config_dir(), fs::path(".kavri"));
  home_variable.set(std::nullopt);
  EXPECT_EQ(config_dir(), fs::path(".kavri"));

  // Unset HOME: the file lands under the working directory.
  fs::current_path(home.path());
  const DeviceMap one{{"d", record("d", "n", "2026-03-01T09:30:05Z", "2026-03-01T09:30:05Z")}};
  ASSERT_TRUE(persist_devices(config_dir(), one).ok());
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".kavri" / "paired_devices.json"));
  EXPECT_EQ(load_persisted_devices(config_dir()), one);
}

TEST(PairedDeviceFile, FailedWriteLeavesPreviousFileWhole) {
  ConfigDir config;
  const DeviceMap before{{"d", record("d", "first", "2026-03-01T09:30:05Z", "2026-03-01T09:30:05Z")}};
  ASSERT_TRUE(persist_devices(config.path(), before).ok());
  // Mode 0600 is set before the failing write, so that the later successful save can be shown to
  // keep these bits.
  fs::permissions(config.file(), fs::perms::owner_read | fs::perms::owner_write);
  const auto previous = read_file(config.file());

  DeviceMap after = before;
  after["d"].device_name = std::string(4096, 'x');

  // A file-size limit makes the write of the new content fail part-way, as a
  // full disk would; root is subject to it too.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored before any assertion, so that a failed check cannot
  // leave them in place for later tests.
  const auto failed = persist_devices(config.path(), after);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(failed.ok());
  // The rename never happened, so the file still holds the content from before the failed save.
  EXPECT_EQ(read_file(config.file()), previous);
  EXPECT_EQ(load_persisted_devices(config.path()), before);
  EXPECT_EQ(entries_in(config.file().parent_path()), 1u) << "temporary file left behind";

  // The next write goes through and keeps the file's permission bits.
  ASSERT_TRUE(persist_devices(config.path(), after).ok());
  EXPECT_EQ(load_persisted_devices(config.path()), after);
  // The temporary file gets the old file's permission bits, so the replacement stays at 0600 and
  // not at the umask default.
  EXPECT_EQ(fs::status(config.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A directory that cannot be created: it would lie under a plain file.
  write_file(config.root / "plain", "x");
  // Creating directories under a plain file fails silently; the save then fails when it creates
  // its temporary file, and the plain file is left unchanged.
  EXPECT_FALSE(persist_devices(config.root / "plain" / "kavri", after).ok());
  EXPECT_EQ(read_file(config.root / "plain"), "x");
}

// Dotfile managers make the file a link into a directory of their own: a
// save replaces what the link points at, beside it, and keeps the link.
TEST(PairedDeviceFile, ALinkedFileIsWrittenThroughItsLink) {
  const DeviceMap after{{"new", record("new", "New phone", "2026-03-02T09:30:05Z", "2026-03-02T09:30:05Z")}};
  // An empty link text means the link holds the absolute path of first_hop; a relative text is
  // resolved from config/kavri, so "../../" climbs back to the root.
  struct Case {
    const char* what;
    const char* link;            // the link's text; relative ones from the configuration directory
    const char* target;  // where it leads in the end, under the temporary root
    bool target_exists;
    const char* second_link = nullptr;  // when set, the first link leads to this one (under the root)
  } cases[] = {
      {"absolute link to a file in another directory", "", "dotfiles/kavri/devices.json", true},
      {"relative link", "../../dotfiles/kavri/devices.json", "dotfiles/kavri/devices.json", true},
      {"dangling link", "", "dotfiles/kavri/devices.json", false},
      {"dangling link into a missing directory", "", "dotfiles/new/devices.json", false},
      {"link to a link", "", "dotfiles/kavri/devices.json", true, "links/devices.json"},
  };
  for (const auto& c : cases) {
    ConfigDir config;
    const fs::path target = config.root / c.target;
    if (c.target_exists) write_file(target, "{}");
    fs::create_directories(config.path());
    fs::path first_hop = target;
    if (c.second_link) {
      first_hop = config.root / c.second_link;
      fs::create_directories(first_hop.parent_path());
      fs::create_symlink(target, first_hop);
    }
    // The link's own text is kept so that the test can check that the save left it unchanged.
    const fs::path link_text = *c.link ? fs::path(c.link) : first_hop;
    fs::create_symlink(link_text, config.file());

    ASSERT_TRUE(persist_devices(config.path(), after).ok()) << c.what;
    EXPECT_TRUE(fs::is_symlink(config.file())) << c.what;
    EXPECT_EQ(fs::read_symlink(config.file()), link_text) << c.what;
    // symlink_status does not follow links, so this checks that the chain's end is a real file. A
    // dangling target, or one in a missing directory, is created by the save.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.what;
    EXPECT_EQ(load_persisted_devices(config.path()), after) << c.what;
    EXPECT_EQ(read_file(target), read_file(config.file())) << c.what;
    // Nothing left beside the link or the target.
    EXPECT_EQ(entries_in(config.path()), 1u) << c.what;
    // Only the target sits in its directory, so the temporary file was renamed over the target and
    // not left beside it.
    EXPECT_EQ(entries_in(target.parent_path()), 1u) << c.what;
  }
}

// Two links lead to each other. resolve_links gives up after 40 hops with ELOOP, whose system text
// the message must contain, and no temporary or content file is created beside the links.
TEST(PairedDeviceFile, ALoopOfLinksIsAnErrorAndNothingIsWritten) {
  ConfigDir config;
  fs::create_directories(config.path());
  fs::create_symlink("other.json", config.file());
  fs::create_symlink("paired_devices.json", config.path() / "other.json");
  const auto failed = persist_devices(config.path(), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("Too many levels of symbolic links"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(entries_in(config.path()), 2u);
  EXPECT_EQ(fs::read_symlink(config.file()), "other.json");
}

// An unreadable file behind a link is kept aside beside itself; the link
// stays, and the next save writes through it.
TEST(PairedDeviceFile, AnUnreadableLinkedFileIsKeptAsideBesideItsTarget) {
  ConfigDir config;
  const fs::path target = config.root / "dotfiles" / "devices.json";
  write_file(target, "not json");
  fs::create_directories(config.path());
  fs::create_symlink(target, config.file());
  EXPECT_TRUE(read_persisted_devices(config.path()).unreadable);

  const auto kept = set_aside_unreadable_file(config.path());
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->parent_path(), target.parent_path());
  EXPECT_EQ(read_file(*kept), "not json");
  EXPECT_TRUE(fs::is_symlink(config.file()));

  const DeviceMap one{{"d", record("d", "n", "2026-03-01T09:30:05Z", "2026-03-01T09:30:05Z")}};
  // The save follows the dangling link and creates a new target, so the link again leads to the
  // current content.
  ASSERT_TRUE(persist_devices(config.path(), one).ok());
  EXPECT_TRUE(fs::is_symlink(config.file()));
  EXPECT_EQ(load_persisted_devices(config.path()), one);
  EXPECT_EQ(read_file(target), read_file(config.file()));
}

}  // namespace
}  // namespace kavri::net
