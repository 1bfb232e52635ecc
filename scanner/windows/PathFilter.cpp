// Expressions through std::regex (ECMAScript): this build has no RE2.
#include "scanner/PathFilter.h"

#include <regex>

namespace {

class StdRegexFilter : public PathFilter {
 public:
  explicit StdRegexFilter(std::regex expression) : m_expression(std::move(expression)) {}
  // An expression that gives up on a path (too complex for it) finds nothing there.
  bool Finds(const std::string& text) const override {
    try {
      return std::regex_search(text, m_expression);
    } catch (const std::regex_error&) {
      return false;
    }
  }

 private:
  std::regex m_expression;
};

}  // namespace

std::unique_ptr<PathFilter> PathFilter::Make(const std::string& expression, std::string& error) {
  try {
    return std::unique_ptr<PathFilter>(new StdRegexFilter(std::regex(expression, std::regex::ECMAScript)));
  } catch (const std::regex_error& e) {
    error = e.what();
    return nullptr;
  }
}
