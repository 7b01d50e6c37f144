#include "connection_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kavri::net {
namespace {

using namespace std::chrono_literals;
using Address = ConnectionTable::Address;

// The manual clock: `ms` milliseconds after an arbitrary start.
ConnectionTable::TimePoint at(std::int64_t ms) {
  return ConnectionTable::TimePoint{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
}

Address address(const std::string& text) { return boost::asio::ip::make_address(text); }

// What became of each named connection the table was given.
struct Connection {
  std::unique_ptr<ConnectionLease> lease;  // while served
  bool served = false;
  bool gave_way = false;  // its cancel was called
  bool dropped = false;   // closed without being served
};

class FakeConnection final : public PendingConnection {
 public:
  FakeConnection(std::map<std::string, Connection>& all, std::string name) : all_(all), name_(std::move(name)) {}
  ~FakeConnection() override {
    if (!served_) all_[name_].dropped = true;
  }
  void serve(std::unique_ptr<ConnectionLease> lease) override {
    served_ = true;
    Connection& connection = all_[name_];
    connection.served = true;
    connection.lease = std::move(lease);
    connection.lease->on_cancel([&connection] { connection.gave_way = true; });
  }

 private:
  std::map<std::string, Connection>& all_;
  std::string name_;
  bool served_ = false;
};

class ConnectionTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConnectionTable> table(std::size_t slots, std::size_t per_address, std::size_t waiting = 100) {
    return std::make_shared<ConnectionTable>(slots, per_address, waiting);
  }
  // Admits it; true when the table handed it back (every slot taken).
  bool admit(ConnectionTable& table, const std::string& name, const std::string& from) {
    held_[name] = table.admit(address(from), std::make_unique<FakeConnection>(connections, name));
    return held_[name] != nullptr;
  }
  // Admits one the table handed back, after room was made.
  bool admit_again(ConnectionTable& table, const std::string& name, const std::string& from) {
    held_[name] = table.admit(address(from), std::move(held_[name]));
    return held_[name] != nullptr;
  }
  // Destroys one the table handed back, as an accepting loop that stops does.
  void drop(const std::string& name) { held_.erase(name); }
  ConnectionLease& lease(const std::string& name) { return *connections.at(name).lease; }
  // Ends a served connection; its slot is released.
  void end(const std::string& name) { connections.at(name).lease.reset(); }
  std::vector<std::string> gave_way() {
    std::vector<std::string> names;
    for (const auto& [name, connection] : connections) {
      if (connection.gave_way) names.push_back(name);
    }
    return names;
  }

  std::map<std::string, Connection> connections;

 private:
  std::map<std::string, std::unique_ptr<PendingConnection>> held_;
};

// Every slot taken by the connections of a case, in the phases given at the
// instants given; at `now` the one named gives way.
TEST_F(ConnectionTableTest, WhenEverySlotIsTakenTheAddressHoldingTheMostGivesWayItsLeastAdvancedFirst) {
  enum class Doing { worked_on, lingering, idle, header, writing, body };
  struct Held {
    std::string name;
    std::string from;
    Doing doing;
    std::int64_t since;        // ms: when it began waiting, or its latest progress
    std::int64_t began = 0;    // ms: when its body began
    std::size_t received = 0;  // its body's bytes so far
  };
  struct Case {
    std::string name;
    std::vector<Held> held;
    std::int64_t now;
    std::string gives_way;  // empty: none may
  };
  const std::string crowd = "127.0.0.2";
  const std::string phone = "127.0.0.9";
  const std::vector<Case> cases = {
      {"the crowd's address, not the phone's older wait for its header",
       {{"phone", phone, Doing::header, 0}, {"c1", crowd, Doing::header, 100}, {"c2", crowd, Doing::header, 200}},
       300, "c1"},
      // 40 bytes every 30 ms against 1 KiB pieces 100 ms apart.
      {"the phone pausing between pieces of its offer keeps its slot against a faster trickle",
       {{"phone", phone, Doing::body, 0, 0, 2048},
        {"c1", crowd, Doing::body, 295, 0, 400},
        {"c2", crowd, Doing::body, 298, 0, 400}},
       300, "c1"},
      {"a connection being worked on never gives way, whatever its address holds",
       {{"c1", crowd, Doing::worked_on, 0}, {"c2", crowd, Doing::worked_on, 0}, {"phone", phone, Doing::header, 100}},
       300, "phone"},
      {"none may give way", {{"c1", crowd, Doing::worked_on, 0}, {"phone", phone, Doing::worked_on, 0}}, 300, ""},
      {"addresses holding as many: the least advanced of all",
       {{"c1", crowd, Doing::header, 100}, {"phone", phone, Doing::header, 50}}, 300, "phone"},
      {"within an address, a lingering one before an older idle one",
       {{"idle", crowd, Doing::idle, 0}, {"lingering", crowd, Doing::lingering, 100}}, 300, "lingering"},
      {"an idle one before an older wait for a header",
       {{"header", crowd, Doing::header, 0}, {"idle", crowd, Doing::idle, 100}}, 300, "idle"},
      {"of a wait for a header and a stalled reply, the longer wait",
       {{"header", crowd, Doing::header, 100}, {"writing", crowd, Doing::writing, 50}}, 300, "writing"},
      {"of two waits for a header, the longer",
       {{"newer", crowd, Doing::header, 100}, {"older", crowd, Doing::header, 50}}, 300, "older"},
      {"a wait for a header before an older body",
       {{"body", crowd, Doing::body, 0, 0, 0}, {"header", crowd, Doing::header, 100}}, 300, "header"},
      {"a stalled reply before an older body",
       {{"body", crowd, Doing::body, 0, 0, 0}, {"writing", crowd, Doing::writing, 100}}, 300, "writing"},
      {"the slowest body, not the one whose latest bytes are the oldest",
       {{"fast", crowd, Doing::body, 100, 0, 5000}, {"slow", crowd, Doing::body, 290, 200, 10}}, 300, "slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connections.clear();
    auto slots = table(c.held.size(), 64);
    for (const auto& held : c.held) {
      ASSERT_FALSE(admit(*slots, held.name, held.from));
      ConnectionLease& l = lease(held.name);
      switch (held.doing) {
        case Doing::worked_on:
          break;
        case Doing::lingering:
          ASSERT_TRUE(l.lingering(at(held.since)));
          break;
        case Doing::idle:
          ASSERT_TRUE(l.idle(at(held.since)));
          break;
        case Doing::header:
          ASSERT_TRUE(l.awaiting_header(at(held.since)));
          break;
        case Doing::writing:
          ASSERT_TRUE(l.writing(at(held.since)));
          break;
        case Doing::body:
          ASSERT_TRUE(l.reading_body(at(held.began), 0));
          if (held.received > 0) l.body_read(at(held.since), held.received);
          break;
      }
    }
    EXPECT_TRUE(admit(*slots, "newcomer", "127.0.0.5")) << "every slot is taken";
    EXPECT_EQ(slots->make_room(at(c.now)), !c.gives_way.empty());
    const std::vector<std::string> expected =
        c.gives_way.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.gives_way};
    EXPECT_EQ(gave_way(), expected);
    if (c.gives_way.empty()) continue;
    // One at a time: asking again closes no second one.
    EXPECT_TRUE(slots->make_room(at(c.now)));
    EXPECT_EQ(gave_way().size(), 1u);
    // The one chosen may change its phase no more; its slot, once it ends,
    // goes to the newcomer.
    EXPECT_FALSE(lease(c.gives_way).idle(at(c.now)));
    EXPECT_TRUE(lease(c.gives_way).closing());
    end(c.gives_way);
    EXPECT_FALSE(admit_again(*slots, "newcomer", "127.0.0.5"));
    EXPECT_TRUE(connections["newcomer"].served);
  }
}

TEST_F(ConnectionTableTest, OneChosenBeforeItSaidHowToCancelIsCancelledWhenItDoes) {
  auto slots = table(1, 1);
  ASSERT_FALSE(admit(*slots, "first", "127.0.0.2"));
  connections["first"].lease->on_cancel([] {});  // replaced below, before any wait
  ASSERT_TRUE(lease("first").awaiting_header(at(0)));
  ASSERT_TRUE(admit(*slots, "second", "127.0.0.3"));
  EXPECT_TRUE(slots->make_room(at(10)));
  EXPECT_FALSE(connections["first"].gave_way) << "its first cancel was an empty one";
  bool told = false;
  lease("first").on_cancel([&] { told = true; });
  EXPECT_TRUE(told);
}

// One address is served its share; its further connections wait, and past
// the waiting room a new one is closed at once.
TEST_F(ConnectionTableTest, OneAddressIsServedItsShareAndTheRestWaitUpToTheWaitingRoom) {
  auto slots = table(10, 2, 2);
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) EXPECT_FALSE(admit(*slots, name, "127.0.0.2")) << name;
  EXPECT_FALSE(admit(*slots, "b1", "127.0.0.3"));
  for (const char* name : {"a1", "a2", "b1"}) EXPECT_TRUE(connections[name].served) << name;
  for (const char* name : {"a3", "a4"}) {
    EXPECT_FALSE(connections[name].served) << name;
    EXPECT_FALSE(connections[name].dropped) << name;
  }
  EXPECT_TRUE(connections["a5"].dropped);
  // One of its own ends: the first waiting takes its place, then the next.
  end("a1");
  EXPECT_TRUE(connections["a3"].served);
  EXPECT_FALSE(connections["a4"].served);
  end("b1");
  EXPECT_FALSE(connections["a4"].served) << "its address is at its share";
  end("a2");
  EXPECT_TRUE(connections["a4"].served);
}

// Connections waiting for their address's turn are served in the order they
// came, whatever their addresses: here the address that gains room later
// (and sorts first) waits behind the one that came first.
TEST_F(ConnectionTableTest, WaitingConnectionsAreServedInTheOrderTheyCameAcrossAddresses) {
  const std::string high = "127.0.0.9";
  const std::string low = "127.0.0.2";
  auto slots = table(2, 1);
  ASSERT_FALSE(admit(*slots, "high1", high));
  ASSERT_FALSE(admit(*slots, "low1", low));
  ASSERT_TRUE(lease("high1").awaiting_header(at(0)));
  ASSERT_TRUE(lease("low1").awaiting_header(at(10)));
  ASSERT_FALSE(admit(*slots, "high2", high));  // waits: its address is at its share
  ASSERT_FALSE(admit(*slots, "low2", low));
  // Two newcomers take the slots the first two give up (high1 has waited
  // longer); both addresses then have room for their waiting ones.
  ASSERT_TRUE(admit(*slots, "x", "127.0.0.5"));
  ASSERT_TRUE(slots->make_room(at(20)));
  end("high1");
  ASSERT_FALSE(admit_again(*slots, "x", "127.0.0.5"));
  ASSERT_TRUE(admit(*slots, "y", "127.0.0.6"));
  ASSERT_TRUE(slots->make_room(at(30)));
  ASSERT_EQ(gave_way(), (std::vector<std::string>{"high1", "low1"}));
  end("low1");
  ASSERT_FALSE(admit_again(*slots, "y", "127.0.0.6"));
  EXPECT_FALSE(connections["high2"].served);
  EXPECT_FALSE(connections["low2"].served);
  // A slot freed without giving way goes to the first that came.
  end("x");
  EXPECT_TRUE(connections["high2"].served);
  EXPECT_FALSE(connections["low2"].served);
  end("y");
  EXPECT_TRUE(connections["low2"].served);
}

// A slot freed by one that gave way is kept for the connections that asked
// for room only while one of them still asks. Here two accepting loops hold
// one each from the same address; an unrelated end lets one in, the other's
// retry then waits for its address's share (or the loop holding it stops),
// and the freed slot goes to the connection that waits for it.
class ConnectionTableFreedSlot : public ConnectionTableTest {
 protected:
  void check(bool asker_dropped) {
    const std::string waiter = "127.0.0.2";
    const std::string other = "127.0.0.3";
    const std::string asker = "127.0.0.5";
    auto slots = table(2, 1);
    ASSERT_FALSE(admit(*slots, "w1", waiter));
    ASSERT_FALSE(admit(*slots, "o", other));
    ASSERT_TRUE(lease("w1").awaiting_header(at(0)));
    ASSERT_TRUE(lease("o").awaiting_header(at(10)));
    ASSERT_FALSE(admit(*slots, "w2", waiter));  // waits: its address is at its share
    ASSERT_TRUE(admit(*slots, "a1", asker));
    ASSERT_TRUE(slots->make_room(at(20)));
    ASSERT_TRUE(admit(*slots, "a2", asker));
    ASSERT_TRUE(slots->make_room(at(21)));
    ASSERT_EQ(gave_way(), std::vector<std::string>{"w1"});
    end("o");  // nobody that may take it waits: the slot stays free for the askers
    EXPECT_FALSE(admit_again(*slots, "a2", asker));
    EXPECT_TRUE(connections["a2"].served);
    if (asker_dropped) {
      drop("a1");
    } else {
      EXPECT_FALSE(admit_again(*slots, "a1", asker));
      EXPECT_FALSE(connections["a1"].served) << "its address is at its share";
    }
    EXPECT_FALSE(connections["w2"].served);
    end("w1");
    EXPECT_TRUE(connections["w2"].served);
    if (!asker_dropped) {
      // Its address's turn comes as any: nothing is left waiting.
      end("a2");
      EXPECT_TRUE(connections["a1"].served);
    }
  }
};

TEST_F(ConnectionTableFreedSlot, GoesToTheWaitingOnceTheAskersRetryWaits) { check(false); }

TEST_F(ConnectionTableFreedSlot, GoesToTheWaitingOnceTheAskerIsDropped) { check(true); }

}  // namespace
}  // namespace kavri::net
