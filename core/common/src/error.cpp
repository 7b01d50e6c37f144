/*
 * Builds the text forms of an Error and of an errno. context() flattens the chain so that the new
 * message comes first, then the old message, then the old causes.
 */
#include "error.h"

#include <cstring>

namespace kavri {

Error Error::context(std::string outer) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  // For example, Error("root").context("middle").context("outer") has the message "outer" and the
  // causes ["middle", "root"].
  Error wrapped(std::move(outer), std::move(causes));
  // The constructor that takes causes leaves the kind at kOther, so the kind is copied afterwards.
  wrapped.kind_ = kind_;
  return wrapped;
}

namespace {

// Appends `text` after `prefix`, indenting every further line of `text` by the
// width of the prefix.
void append_indented(std::string& out, const std::string& prefix, const std::string& text) {
  out += prefix;
  // This is a line feed followed by as many spaces as the prefix is wide: for "    1: " that is
  // seven spaces, so continuation lines line up under the text.
  std::string continuation(prefix.size() + 1, ' ');
  continuation[0] = '\n';
  for (char c : text) {
    if (c == '\n') {
      out += continuation;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string Error::in_one_line() const {
  std::string line = message_;
  for (const auto& cause : causes_) line += ": " + cause;
  return line;
}

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += '\n';
    append_indented(out, "    ", causes_.front());
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    out += '\n';
    std::string index = std::to_string(i);
    // The index is right-aligned in five columns, so index 0 gives "    0: ".
    std::string prefix = std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
    append_indented(out, prefix, causes_[i]);
  }
  return out;
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace kavri
