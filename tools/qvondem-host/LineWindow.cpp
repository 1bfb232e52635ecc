/*
 * Keeps held lines in two maps: m_lines sorted by walk place, and m_byArrival pointing into it by
 * age. Age and the limits decide when something must go, walk order decides what goes with it.
 * Both maps and m_bytes must change together, as Add and Release do.
 */
#include "tools/qvondem-host/LineWindow.h"

#include <iterator>

std::vector<LineWindow::Line> LineWindow::Add(const WalkKey& key, Stream stream, std::string text,
                                              Clock::time_point now) {
  std::vector<Line> out;
  if (m_hold <= Clock::duration::zero()) {
    out.push_back(Line{stream, std::move(text)});
    return out;
  }
  const uint64_t arrival = m_arrivals++;
  // Measured before the text is moved away, and stored so that Release subtracts the same amount.
  size_t bytes = sizeof(Waiting) + sizeof(Place) + text.size();
  for (const std::u16string& name : key.names) bytes += sizeof name + name.size() * sizeof(char16_t);
  m_bytes += bytes;
  auto placed =
      m_lines.emplace(Place{key, arrival}, Waiting{Line{stream, std::move(text)}, now, bytes}).first;
  m_byArrival.emplace(arrival, placed);
  out = Due(now);
  return out;
}

std::vector<LineWindow::Line> LineWindow::Due(Clock::time_point now) {
  std::vector<Line> out;
  while (!m_byArrival.empty()) {
    const Lines::iterator oldest = m_byArrival.begin()->second;
    if (m_lines.size() <= m_most && m_bytes <= m_mostBytes && now - oldest->second.since < m_hold) break;
    // If c, a and d arrived in that order and c is due, a and c go out and d stays.
    Release(oldest, out);
  }
  return out;
}

std::vector<LineWindow::Line> LineWindow::All() {
  std::vector<Line> out;
  if (!m_lines.empty()) Release(std::prev(m_lines.end()), out);
  return out;
}

void LineWindow::Release(Lines::iterator last, std::vector<Line>& out) {
  const Lines::iterator end = std::next(last);
  for (Lines::iterator at = m_lines.begin(); at != end;) {
    // Must precede the erase from m_lines, which destroys the key holding this arrival number.
    m_byArrival.erase(at->first.arrival);
    m_bytes -= at->second.bytes;
    out.push_back(std::move(at->second.line));
    at = m_lines.erase(at);
  }
}
