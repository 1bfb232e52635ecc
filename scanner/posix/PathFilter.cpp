// Expressions through RE2: an automaton, never backtracking.
#include "scanner/PathFilter.h"

#include <re2/re2.h>

namespace {

class Re2Filter : public PathFilter {
 public:
  explicit Re2Filter(std::unique_ptr<RE2> expression) : m_expression(std::move(expression)) {}
  bool Finds(const std::string& text) const override { return RE2::PartialMatch(text, *m_expression); }

 private:
  std::unique_ptr<RE2> m_expression;
};

}  // namespace

std::unique_ptr<PathFilter> PathFilter::Make(const std::string& expression, std::string& error) {
  RE2::Options options;
  options.set_log_errors(false);
  // Paths are long but their automaton small: the default budget (8 MiB) is
  // far more than any filter needs, and a bound on what one expression costs.
  std::unique_ptr<RE2> compiled(new RE2(expression, options));
  if (!compiled->ok()) {
    error = compiled->error();
    return nullptr;
  }
  return std::unique_ptr<PathFilter>(new Re2Filter(std::move(compiled)));
}
