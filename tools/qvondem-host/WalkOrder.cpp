#include "tools/qvondem-host/WalkOrder.h"

#include <filesystem>

#include "protocol/ScanSettings.h"

namespace {

// Names are handled as UTF-16 text, never converted to a system path: a name
// may carry bytes that are not UTF-8 (as lone surrogates).
const bool kWindowsNames = std::filesystem::path::preferred_separator == '\\';

bool IsSeparator(char16_t c) { return c == u'/' || (kWindowsNames && c == u'\\'); }

// The names of a path, separator by separator.
std::vector<std::u16string> NamesOf(const std::u16string& path) {
  std::vector<std::u16string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

WalkKey WalkOrder::KeyOf(const std::u16string& path) const {
  WalkKey key{m_roots.size(), NamesOf(path)};
  const bool standardInput = m_standardInput && path == u"" SCAN_STANDARD_INPUT_NAME;
  for (size_t i = 0; i < m_roots.size(); ++i) {
    const std::u16string& root = m_roots[i];
    const bool inside = path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                        (IsSeparator(path[root.size()]) || (!root.empty() && IsSeparator(root.back())));
    if (path == root || inside || (root == u"" SCAN_ROOT_STANDARD_INPUT && standardInput)) {
      key.root = i;
      break;
    }
  }
  return key;
}
