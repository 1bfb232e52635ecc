// Expressions through LinearMatcher: this build has no RE2, and std::regex
// backtracks (time doubling with each folder level on `(.*/)*x`).
#include "scanner/PathFilter.h"

#include "scanner/LinearMatcher.h"

namespace {

class LinearFilter : public PathFilter {
 public:
  explicit LinearFilter(std::unique_ptr<LinearMatcher> matcher) : m_matcher(std::move(matcher)) {}
  bool Finds(const std::string& text) const override { return m_matcher->Finds(text); }

 private:
  std::unique_ptr<LinearMatcher> m_matcher;
};

}  // namespace

std::unique_ptr<PathFilter> PathFilter::Make(const std::string& expression, std::string& error) {
  std::unique_ptr<LinearMatcher> matcher = LinearMatcher::Compile(expression, error);
  if (!matcher) return nullptr;
  return std::unique_ptr<PathFilter>(new LinearFilter(std::move(matcher)));
}
