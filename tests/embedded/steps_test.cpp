#include "recipes/py/steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "python_test.hpp"

namespace {

namespace py = velmora::py;
using namespace velmora::embedded;

// A channel the test fills by hand, and what the coroutine did with it.
struct Channel {
  std::optional<int> item;
  int polls = 0;
  bool waker_registered = false;
  int sources_alive = 0;
  std::vector<std::string> log;  // the coroutine's steps, in order
};

// Polls the channel; counts itself alive so that a test sees the frame let go of it.
struct Source {
  Channel* channel;
  explicit Source(Channel* c) : channel(c) { ++channel->sources_alive; }
  Source(Source&& o) noexcept : channel(o.channel) { ++channel->sources_alive; }
  ~Source() { --channel->sources_alive; }

  std::optional<int> operator()(const py::Waker& waker) {
    ++channel->polls;
    if (!channel->item) {
      channel->waker_registered = static_cast<bool>(waker.callback());
      return std::nullopt;
    }
    return std::exchange(channel->item, std::nullopt);
  }
};

py::Until<Source> next(Channel& c) { return py::Until<Source>(Source(&c)); }

py::Ref number(long n) { return py::Ref::steal(PyLong_FromLong(n)); }

// Two items added up; a negative one ends the work with an exception.
py::Steps add_two(Channel* c) {
  c->log.push_back("started");
  int a = co_await next(*c);
  c->log.push_back("first " + std::to_string(a));
  if (a < 0) {
    PyErr_SetString(PyExc_ValueError, "negative");
    co_return py::take_raised();
  }
  int b = co_await next(*c);
  c->log.push_back("second " + std::to_string(b));
  co_return number(a + b);
}

py::Waker new_waker() { return py::Waker(std::make_shared<py::WakerSlot>()); }

long value_of(const py::Poll& p) {
  const py::Ref* r = std::get_if<py::Ref>(&p);
  return r && *r ? PyLong_AsLong(r->get()) : -1;
}

TEST(Steps, RunsOnlyWhenPolledAndResumesOnlyOnceWhatItAwaitsIsIn) {
  Channel c;
  py::Steps steps = add_two(&c);
  EXPECT_TRUE(c.log.empty()) << "nothing runs before the first poll";

  const py::Waker waker = new_waker();
  EXPECT_TRUE(std::holds_alternative<py::Pending>(steps.poll(waker)));
  EXPECT_EQ(c.log, std::vector<std::string>{"started"});
  EXPECT_TRUE(c.waker_registered);

  // A poll with nothing in (a second driver, a spurious wake) polls the
  // channel again and stays where it is.
  EXPECT_TRUE(std::holds_alternative<py::Pending>(steps.poll(waker)));
  EXPECT_EQ(c.polls, 2);
  EXPECT_EQ(c.log.size(), 1u);

  c.item = 2;
  EXPECT_TRUE(std::holds_alternative<py::Pending>(steps.poll(waker)));
  EXPECT_EQ(c.log, (std::vector<std::string>{"started", "first 2"}));
  EXPECT_FALSE(c.item) << "the item was taken by the coroutine";

  c.item = 40;
  py::Poll done = steps.poll(waker);
  EXPECT_EQ(value_of(done), 42);
  EXPECT_EQ(c.log.back(), "second 40");
  EXPECT_EQ(c.sources_alive, 0);
}

TEST(Steps, GoesOnWithoutSuspendingWhenTheItemIsThereAlready) {
  Channel c;
  c.item = 1;
  py::Steps steps = add_two(&c);
  EXPECT_TRUE(std::holds_alternative<py::Pending>(steps.poll(new_waker())));
  EXPECT_EQ(c.log, (std::vector<std::string>{"started", "first 1"}));
  c.item = 2;
  EXPECT_EQ(value_of(steps.poll(new_waker())), 3);
}

TEST(Steps, GivesTheExceptionItEndsWith) {
  Channel c;
  c.item = -1;
  py::Steps steps = add_two(&c);
  py::Poll p = steps.poll(new_waker());
  auto* raised = std::get_if<py::Raised>(&p);
  ASSERT_TRUE(raised);
  EXPECT_EQ(repr(raised->exception.get()), "ValueError('negative')");
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(c.log.back(), "first -1");
}

TEST(Steps, DroppingTheCoroutineLetsGoOfWhatItWaitsOnAndRunsNoMore) {
  for (int polls_before_drop : {0, 1, 2}) {
    SCOPED_TRACE(polls_before_drop);
    Channel c;
    {
      std::optional<py::Steps> steps(add_two(&c));
      const py::Waker waker = new_waker();
      for (int i = 0; i < polls_before_drop; ++i) {
        if (i == 1) c.item = 5;
        steps->poll(waker);
      }
      EXPECT_EQ(c.sources_alive, polls_before_drop == 0 ? 0 : 1);
      steps.reset();
      EXPECT_EQ(c.sources_alive, 0);
    }
    EXPECT_EQ(c.log.size(), static_cast<std::size_t>(polls_before_drop));
  }
}

// add_two with a frame of its own size: `pad` lives across the awaits.
template <std::size_t N>
py::Steps padded_add_two(Channel* c, char mark) {
  std::array<char, N> pad;
  pad.fill(mark);
  int a = co_await next(*c);
  int b = co_await next(*c);
  for (char x : pad)
    if (x != mark) co_return number(-1);
  co_return number(a + b);
}

// Frames are reused once freed: coroutines of many frame sizes, more of each
// than are kept for reuse, alive at once, finished in a shuffled order and
// some dropped on another thread, each keep their own state.
TEST(Steps, FramesAliveAtOnceNeverShareMemory) {
  using Make = py::Steps (*)(Channel*, char);
  const std::array<Make, 10> kinds = {&padded_add_two<8>,   &padded_add_two<64>,   &padded_add_two<200>,
                                      &padded_add_two<512>, &padded_add_two<1000>, &padded_add_two<1500>,
                                      &padded_add_two<2048>, &padded_add_two<3000>, &padded_add_two<4096>,
                                      &padded_add_two<9000>};
  std::mt19937 rng(7);
  const py::Waker waker = new_waker();
  for (int round = 0; round < 5; ++round) {
    struct Live {
      std::unique_ptr<Channel> channel = std::make_unique<Channel>();
      std::optional<py::Steps> steps;
      int expected = 0;
    };
    std::vector<Live> live;
    for (int i = 0; i < 60; ++i) {
      Live l;
      l.steps.emplace(kinds[i % kinds.size()](l.channel.get(), static_cast<char>('a' + i % 26)));
      l.expected = 1000 * round + i;
      l.channel->item = i;
      l.steps->poll(waker);  // takes the first item, waits for the second
      live.push_back(std::move(l));
    }
    std::vector<std::size_t> order(live.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<py::Steps> elsewhere;
    for (std::size_t i = 0; i < order.size(); ++i) {
      Live& l = live[order[i]];
      l.channel->item = 1000 * round;
      const py::Poll p = l.steps->poll(waker);
      const int first = l.expected - 1000 * round;
      EXPECT_EQ(value_of(p), first + 1000 * round) << "round " << round << " coroutine " << first;
      if (i % 3 == 0) {
        elsewhere.push_back(std::move(*l.steps));
        l.steps.reset();
      }
    }
    live.clear();
    std::thread([&] { elsewhere.clear(); }).join();
  }
}

TEST(Steps, ReadyGivesItsValueAtTheFirstPoll) {
  py::Steps steps = py::ready(number(7));
  EXPECT_EQ(value_of(steps.poll(new_waker())), 7);
}

}  // namespace
