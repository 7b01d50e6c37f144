#include "json_reader.h"

#include <optional>
#include <utility>
#include <vector>

namespace kavri::net {

namespace {

// Builds the value event by event. The library's own callback parser rescans
// the enclosing object whenever a nested one closes, which makes many small
// nested objects cost time quadratic in their number; this handler only ever
// touches the innermost open container.
class ValueBuilder {
 public:
  using json = nlohmann::json;

  ValueBuilder(const RepeatedKeyHook& hook, const OuterMemberHook& member_hook)
      : hook_(hook), member_hook_(member_hook) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    json& object = *open_.back();
    if (open_.size() == 1) outer_key_ = name;
    if (hook_ && object.contains(name)) hook_(open_.size(), name);
    key_slot_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  json take() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Where the next value goes: the root, the slot of the last key, or the end
  // of the innermost array.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *key_slot_ = std::move(value);
    return key_slot_;
  }
  bool put(json value) {
    const json* placed = place(std::move(value));
    if (open_.size() == 1) outer_member_done(*placed);
    return true;
  }
  bool open(json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    const json* closed = open_.back();
    open_.pop_back();
    if (open_.size() == 1) outer_member_done(*closed);
    return true;
  }
  void outer_member_done(const json& value) {
    if (member_hook_ && open_.front()->is_object()) member_hook_(outer_key_, value);
  }

  const RepeatedKeyHook& hook_;
  const OuterMemberHook& member_hook_;
  json root_;
  // The open containers, outermost first. Elements of an array never move
  // while it is open (only its last element can be open), and object members
  // are nodes of a map, so these pointers stay valid.
  std::vector<json*> open_;
  json* key_slot_ = nullptr;
  std::string outer_key_;  // the latest key of the outermost object
  std::optional<std::string> error_;
};

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, const RepeatedKeyHook& on_repeated_key,
                                 const OuterMemberHook& on_outer_member) {
  ValueBuilder builder(on_repeated_key, on_outer_member);
  const bool parsed = nlohmann::json::sax_parse(text, &builder);
  if (!parsed || builder.error()) {
    return Error(builder.error().value_or("[json.exception.parse_error.101] parse error"));
  }
  return builder.take();
}

}  // namespace kavri::net
