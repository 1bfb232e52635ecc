// The terminal's object lines (FOUND, ERROR, OK, Removed., Asking: ...) in
// walk order (WalkOrder.h) whatever the scan threads did: each line is held a
// short while, and lines held together come out sorted by their object's
// place in the walk (lines of one object in the order they came).
//
// A line is never held long: once the oldest line held has been held for
// `hold`, or more than `most` lines (or more than `mostBytes` of their text
// and names) are held, it goes out, and with it every held line that comes
// before it in the walk. A line that arrives after a
// line later in the walk has gone out is printed as soon as it is due, out of
// order; within one window the order is the walk's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/qvondem-host/WalkOrder.h"

class LineWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // Which of the console's streams a line is meant for.
  enum Stream { Result, Error, Other };
  struct Line {
    Stream stream;
    std::string text;
  };

  // `hold` 0: every line goes out at once, in the order it came.
  LineWindow(Clock::duration hold, size_t most, size_t mostBytes = SIZE_MAX)
      : m_hold(hold), m_most(most), m_mostBytes(mostBytes) {}

  // Holds a line; returns the lines that go out now (oldest first in the
  // walk's order).
  std::vector<Line> Add(const WalkKey& key, Stream stream, std::string text, Clock::time_point now);
  // The lines whose time is up, with those before them in the walk.
  std::vector<Line> Due(Clock::time_point now);
  // Every line held, in the walk's order (the scan has ended or paused).
  std::vector<Line> All();
  size_t Held() const { return m_lines.size(); }
  bool Holds() const { return m_hold > Clock::duration::zero(); }

 private:
  struct Place {
    WalkKey key;
    uint64_t arrival;
    bool operator<(const Place& other) const {
      if (key < other.key) return true;
      if (other.key < key) return false;
      return arrival < other.arrival;
    }
  };
  struct Waiting {
    Line line;
    Clock::time_point since;
    size_t bytes;  // what it takes here, about
  };
  using Lines = std::map<Place, Waiting>;

  // Sends out the lines up to and including `last` in the walk's order.
  void Release(Lines::iterator last, std::vector<Line>& out);

  Clock::duration m_hold;
  size_t m_most;
  size_t m_mostBytes;
  size_t m_bytes = 0;
  uint64_t m_arrivals = 0;
  Lines m_lines;
  // The held lines by arrival: the first is the oldest.
  std::map<uint64_t, Lines::iterator> m_byArrival;
};
