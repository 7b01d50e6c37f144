/*
 * Sets up a test interface by running ip(8) commands one after another. It first tries a dummy
 * link; if that fails, it makes a veth pair and brings the peer up. The first step that fails
 * stops the rest and leaves its message in failure_. The destructor deletes the link whether or
 * not setup finished.
 */
#include "test_lan.h"

#include <utility>
#include <vector>

#include "child_process_runner.h"

namespace kavri::testing {
namespace {

// Empty when `ip args...` succeeded, else the command and its error output.
std::string ip_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Finished done = run(argv);
  if (done.status == 0) return {};
  std::string command = "ip";
  for (const auto& a : args) command += " " + a;
  return command + ": " + done.err;
}

}  // namespace

TestLan::TestLan(std::string name, const std::string& address_with_prefix, const std::string& gateway)
    : name_(std::move(name)) {
  std::vector<std::vector<std::string>> steps;
  // The dummy attempt's own error message is dropped: its failure only chooses the veth path.
  if (!ip_command({"link", "add", name_, "type", "dummy"}).empty()) {
    steps.push_back({"link", "add", name_, "type", "veth", "peer", "name", name_ + "-peer"});
    steps.push_back({"link", "set", name_ + "-peer", "up"});
  }
  steps.push_back({"addr", "add", address_with_prefix, "dev", name_});
  steps.push_back({"link", "set", name_, "up"});
  steps.push_back({"route", "add", "default", "via", gateway});
  for (const auto& step : steps) {
    // Each step that succeeds overwrites failure_ with an empty string, so it ends empty only when
    // every step succeeded.
    failure_ = ip_command(step);
    if (!failure_.empty()) return;
  }
}

// Deleting one end of a veth pair deletes the other.
TestLan::~TestLan() { (void)ip_command({"link", "del", name_}); }

}  // namespace kavri::testing
