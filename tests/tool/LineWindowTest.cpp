// The terminal's object lines in walk order: held a short while, sorted by
// their object's place in the walk, never held past the time or count bound.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/qvondem-host/LineWindow.h"
#include "tools/qvondem-host/WalkOrder.h"

namespace {

using Clock = LineWindow::Clock;
using std::chrono::milliseconds;

std::vector<std::string> Texts(const std::vector<LineWindow::Line>& lines) {
  std::vector<std::string> texts;
  for (const LineWindow::Line& line : lines) texts.push_back(line.text);
  return texts;
}

// A line per path, "PATH n" with n its arrival.
struct Arrival {
  int atMs;
  const char* path;
};

class LineWindowCase : public ::testing::Test {
 protected:
  // Adds each line at its time (a clock of our own, stepped a millisecond at
  // a time) and lets the due lines out at each step; returns every line in
  // the order it went out, then those still held at the end.
  std::vector<std::string> Run(LineWindow& window, const std::vector<Arrival>& arrivals, int endMs) {
    std::vector<std::string> out;
    size_t next = 0;
    for (int now = 0; now <= endMs; ++now) {
      const Clock::time_point at = m_start + milliseconds(now);
      while (next < arrivals.size() && arrivals[next].atMs == now) {
        const std::string text = std::string(arrivals[next].path) + " " + std::to_string(next);
        for (const std::string& t : Texts(window.Add(m_order.KeyOf(Utf16(arrivals[next].path)),
                                                    LineWindow::Result, text, at))) {
          out.push_back(t);
        }
        ++next;
      }
      for (const std::string& t : Texts(window.Due(at))) out.push_back(t);
    }
    for (const std::string& t : Texts(window.All())) out.push_back(t + " (end)");
    return out;
  }
  static std::u16string Utf16(const char* text) { return std::u16string(text, text + strlen(text)); }

  const Clock::time_point m_start = Clock::time_point() + std::chrono::hours(1);
  const WalkOrder m_order{{u"b", u"a"}, false};
};

TEST_F(LineWindowCase, LinesHeldTogetherComeOutInWalkOrder) {
  LineWindow window(milliseconds(500), 1000);
  // Roots in the order given ("b" before "a"), names sorted within a folder,
  // a folder's own line before the lines below it, one object's lines in the
  // order they came.
  EXPECT_EQ(Run(window,
                {{0, "b/y"}, {10, "a/x"}, {20, "b/x/z"}, {30, "b/x"}, {40, "b/y"}, {50, "elsewhere"}},
                100),
            (std::vector<std::string>{"b/x 3 (end)", "b/x/z 2 (end)", "b/y 0 (end)", "b/y 4 (end)",
                                      "a/x 1 (end)", "elsewhere 5 (end)"}));
}

TEST_F(LineWindowCase, NoLineIsHeldPastItsTime) {
  LineWindow window(milliseconds(500), 1000);
  // b/z is due at 500 and takes b/a (before it in the walk) with it; b/m,
  // held from 600 on, is due at 1100 and takes b/b, which came after it.
  EXPECT_EQ(Run(window, {{0, "b/z"}, {100, "b/a"}, {600, "b/m"}, {700, "b/b"}}, 1300),
            (std::vector<std::string>{"b/a 1", "b/z 0", "b/b 3", "b/m 2"}));
}

TEST_F(LineWindowCase, TheTimeIsTakenFromTheOldestLine) {
  LineWindow window(milliseconds(500), 1000);
  const Clock::time_point t0 = m_start;
  EXPECT_TRUE(window.Add(m_order.KeyOf(u"b/z"), LineWindow::Error, "z", t0).empty());
  EXPECT_TRUE(window.Add(m_order.KeyOf(u"b/a"), LineWindow::Result, "a", t0 + milliseconds(400)).empty());
  EXPECT_TRUE(window.Due(t0 + milliseconds(499)).empty());
  const std::vector<LineWindow::Line> due = window.Due(t0 + milliseconds(500));
  ASSERT_EQ(Texts(due), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(due[0].stream, LineWindow::Result);
  EXPECT_EQ(due[1].stream, LineWindow::Error);
  EXPECT_EQ(window.Held(), 0u);
}

TEST_F(LineWindowCase, NoMoreThanTheCountIsHeld) {
  LineWindow window(milliseconds(500), 2);
  // The third line held sends out the oldest (and what comes before it).
  EXPECT_EQ(Run(window, {{0, "b/c"}, {1, "b/d"}, {2, "b/a"}, {3, "b/b"}}, 10),
            (std::vector<std::string>{"b/a 2", "b/c 0", "b/b 3 (end)", "b/d 1 (end)"}));
}

TEST_F(LineWindowCase, NoMoreThanTheBytesAreHeld) {
  // Room for about two lines of a 2000-byte text: the third sends out the
  // oldest and what comes before it, as the count bound does.
  const std::string big(2000, 'x');
  LineWindow window(milliseconds(500), 1000, 5000);
  const Clock::time_point t0 = m_start;
  EXPECT_TRUE(window.Add(m_order.KeyOf(u"b/c"), LineWindow::Result, "c" + big, t0).empty());
  EXPECT_TRUE(window.Add(m_order.KeyOf(u"b/d"), LineWindow::Result, "d" + big, t0).empty());
  const std::vector<LineWindow::Line> out = window.Add(m_order.KeyOf(u"b/a"), LineWindow::Result, "a" + big, t0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "a" + big);
  EXPECT_EQ(out[1].text, "c" + big);
  EXPECT_EQ(window.Held(), 1u);
  // Short lines fit beside the one left.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(window.Add(m_order.KeyOf(u"b/e"), LineWindow::Result, "e", t0).empty()) << i;
  }
}

TEST_F(LineWindowCase, WithoutAHoldEveryLineGoesOutAtOnce) {
  LineWindow window(Clock::duration::zero(), 0);
  EXPECT_FALSE(window.Holds());
  EXPECT_EQ(Run(window, {{0, "b/z"}, {0, "b/a"}, {5, "a/a"}}, 10),
            (std::vector<std::string>{"b/z 0", "b/a 1", "a/a 2"}));
}

}  // namespace
