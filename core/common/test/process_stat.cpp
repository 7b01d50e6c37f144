/*
 * Parses /proc/<pid>/stat and /proc/<pid>/io for the few fields tests use; a file that cannot be
 * read gives nullopt or -1. runs, running_children_of and stop_process all build on process_stat.
 */
#include "process_stat.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "test_files.h"
#include "wait_until.h"

namespace kavri::testing {

std::optional<ProcessStat> process_stat(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The command is in parentheses and may itself hold spaces or ')', so the last ')' ends it; "42
  // (a b) S 1 ..." gives comm "a b", state 'S', parent 1.
  auto open = stat.find('('), close = stat.rfind(')');
  // State and parent start two characters after the ')', which must lie inside the text.
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  ProcessStat p;
  p.pid = pid;
  p.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  rest >> p.state >> p.parent;
  return p;
}

bool runs(pid_t pid) {
  auto p = process_stat(pid);
  return p && p->state != 'Z';
}

std::vector<pid_t> running_children_of(pid_t parent, const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries of /proc are processes.
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto p = process_stat(std::stoi(name));
    // The test is program.starts_with(comm) because comm holds at most 15 characters of the
    // command.
    if (p && p->parent == parent && p->state != 'Z' && (program.empty() || program.starts_with(p->comm))) {
      found.push_back(p->pid);
    }
  }
  return found;
}

bool stop_process(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  // 'T' is the stopped state; a process that has vanished reads as state 0 and keeps the wait
  // going until the 5 s pass.
  return wait_until([&] { return process_stat(pid).value_or(ProcessStat{}).state == 'T'; }, std::chrono::seconds(5));
}

long long bytes_read(pid_t pid) {
  std::istringstream io(read_file("/proc/" + std::to_string(pid) + "/io").value_or(""));
  std::string key;
  long long value = 0;
  // Lines are "key: value" pairs, such as "rchar: 1234".
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

}  // namespace kavri::testing
