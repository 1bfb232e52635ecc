// A command's options as one table: each row names an option, says what value
// it takes, how --help and the README describe it, and what it does to the
// command's options. Parsing, --help and the README's option list are all made
// from the rows, so an option is added by adding its row.
//
// The spellings follow clamscan's (getopt's) rules:
//   --name VALUE, --name=VALUE    an option with a value
//   --name, --name=yes|no         a switch
//   --name, --name=VALUE          an option whose value is optional: only after "="
//   -x VALUE, -xVALUE             a short option with a value
//   -ab                           short switches together
//   --                            the end of the options; "-" alone is an operand
// Of an option given twice the last one counts, unless its row adds up values.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

enum class OptionKind {
  Switch,         // no value; the long form also takes =yes or =no
  Value,          // a value: the next argument or after "="
  OptionalValue,  // a value only after "="; without it the row's implicit value
};

// What a row does with its value. `name` is the option's long name, for messages.
template <class Options>
using OptionApply = std::function<bool(Options& options, const std::string& name,
                                       const std::string& value, std::string& error)>;

template <class Options>
struct OptionAction {
  OptionKind kind = OptionKind::Value;
  OptionApply<Options> apply;
  std::string implicitValue;  // OptionalValue given without "=": the value it stands for
  bool alone = false;         // --help, --version: the rest of the line is not checked
};

template <class Options>
struct OptionRow {
  // Every spelling, as --help shows them: "-l, --log". A row with no names is
  // the heading of the rows after it (`help` its --help title, `readme` the
  // name of its README block).
  const char* names;
  const char* value;  // what the value is called in --help: "FILE", "0|1"; "" for a switch
  const char* help;   // --help: one line, or lines split by "\n"
  OptionAction<Options> action;
  const char* readme = nullptr;  // the README's fuller text (Markdown); nullptr: `help`
  const char* hidden = "";       // older spellings that still work, not shown: "--old,-o"
};

template <class Options>
OptionRow<Options> OptionHeading(const char* helpTitle, const char* readmeBlock) {
  return OptionRow<Options>{"", "", helpTitle, {}, readmeBlock};
}

// ----- the parts every command shares -----

namespace option_table {

inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The spellings of a row, shown and hidden: "-l", "--log".
template <class Options>
std::vector<std::string> Spellings(const OptionRow<Options>& row) {
  std::vector<std::string> spellings = Split(row.names, ',');
  for (const std::string& hidden : Split(row.hidden, ',')) spellings.push_back(hidden);
  return spellings;
}

// The name messages use: the first long spelling, else the first one.
template <class Options>
std::string LongName(const OptionRow<Options>& row) {
  const std::vector<std::string> spellings = Split(row.names, ',');
  for (const std::string& spelling : spellings) {
    if (spelling.compare(0, 2, "--") == 0) return spelling;
  }
  return spellings.empty() ? std::string() : spellings.front();
}

inline bool LooksLikeNegativeNumber(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

}  // namespace option_table

// One option as it was given: its row and its value.
struct GivenOption {
  size_t row;
  std::string value;
  std::string name;  // for messages: the long spelling given, else the row's long name
};

// Split `args` into the options given (in their order) and the operands. False
// with a one-line reason for an unknown option or a value missing or out of
// place; the values themselves are checked when they are applied.
template <class Options>
bool ReadOptionArguments(const std::vector<OptionRow<Options>>& rows,
                         const std::vector<std::string>& args, std::vector<GivenOption>& given,
                         std::vector<std::string>& operands, std::string& error) {
  auto find = [&rows](const std::string& spelling) -> size_t {
    for (size_t i = 0; i < rows.size(); ++i) {
      for (const std::string& s : option_table::Spellings(rows[i])) {
        if (s == spelling) return i;
      }
    }
    return rows.size();
  };
  // A value as the next argument: anything but another option (a negative
  // number and a lone "-" are values).
  auto nextValue = [&args](size_t& i, std::string& value) {
    if (i + 1 >= args.size()) return false;
    const std::string& next = args[i + 1];
    if (next.size() > 1 && next[0] == '-' && !option_table::LooksLikeNegativeNumber(next)) return false;
    value = next;
    ++i;
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      operands.insert(operands.end(), args.begin() + long(i) + 1, args.end());
      return true;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const size_t equals = arg.find('=');
      const std::string spelling = arg.substr(0, equals);
      const size_t row = find(spelling);
      if (row == rows.size()) {
        error = "unknown option " + spelling;
        return false;
      }
      const OptionAction<Options>& action = rows[row].action;
      std::string value;
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        if (value.empty()) {
          error = "option " + spelling + " needs a value";
          return false;
        }
      } else if (action.kind == OptionKind::Switch) {
        value = "yes";
      } else if (action.kind == OptionKind::OptionalValue) {
        value = action.implicitValue;
      } else if (!nextValue(i, value)) {
        error = "option " + spelling + " needs a value";
        return false;
      }
      given.push_back({row, value, spelling});
      continue;
    }
    // Short options: switches may stand together ("-ri"); one with a value
    // takes the rest of the argument or the next one.
    for (size_t at = 1; at < arg.size(); ++at) {
      const std::string spelling = std::string("-") + arg[at];
      const size_t row = arg[at] == '=' ? rows.size() : find(spelling);
      if (row == rows.size()) {
        if (arg[at] == '=' && at > 1) {
          // "-i=yes": a short switch takes no value, as in clamscan.
          const size_t before = find(std::string("-") + arg[at - 1]);
          error = "option " + std::string("-") + arg[at - 1] + " takes no value: " + arg +
                  " (write " + option_table::LongName(rows[before]) +
                  arg.substr(at) + ")";
        } else {
          error = "unknown option " + spelling + (arg.size() > 2 ? " (in " + arg + ")" : "");
        }
        return false;
      }
      const OptionAction<Options>& action = rows[row].action;
      if (action.kind == OptionKind::Switch) {
        given.push_back({row, "yes", option_table::LongName(rows[row])});
        continue;
      }
      if (action.kind == OptionKind::OptionalValue) {
        given.push_back({row, action.implicitValue, option_table::LongName(rows[row])});
        continue;
      }
      std::string value = arg.substr(at + 1);
      if (!value.empty() && value[0] == '=') {
        // "-l=FILE" would name a file "=FILE": refused, as it is almost surely a slip.
        error = "option " + spelling + " takes its value as the next argument: " + arg + " (write " +
                spelling + " " + value.substr(1) + " or " + option_table::LongName(rows[row]) + value + ")";
        return false;
      }
      if (value.empty() && !nextValue(i, value)) {
        error = "option " + option_table::LongName(rows[row]) + " needs a value";
        return false;
      }
      given.push_back({row, value, option_table::LongName(rows[row])});
      break;
    }
  }
  return true;
}

// Apply the options given, in their order. The rows that answer alone (help,
// version) are applied first; when one was given nothing else is.
template <class Options>
bool ApplyGivenOptions(const std::vector<OptionRow<Options>>& rows,
                       const std::vector<GivenOption>& given, Options& options, bool& answered,
                       std::string& error) {
  answered = false;
  for (const GivenOption& g : given) {
    const OptionRow<Options>& row = rows[g.row];
    if (!row.action.alone) continue;
    if (!row.action.apply(options, g.name, g.value, error)) return false;
    answered = true;
  }
  if (answered) return true;
  for (const GivenOption& g : given) {
    const OptionRow<Options>& row = rows[g.row];
    if (!row.action.apply(options, g.name, g.value, error)) return false;
  }
  return true;
}

// The left column of --help: "-l, --log FILE", "--remove[=yes|no]".
template <class Options>
std::string OptionSynopsis(const OptionRow<Options>& row) {
  std::string text = row.names;
  if (*row.value == '\0') return text;
  if (row.action.kind == OptionKind::OptionalValue) return text + "[=" + row.value + "]";
  return text + " " + row.value;
}

// The option lines of --help, each section under its heading.
template <class Options>
std::string OptionHelpText(const std::vector<OptionRow<Options>>& rows) {
  const size_t column = 28;
  std::string text;
  for (const OptionRow<Options>& row : rows) {
    if (*row.names == '\0') {
      text += std::string(row.help) + "\n";
      continue;
    }
    // A synopsis too long for its column puts the help under it.
    std::string left = "  " + OptionSynopsis(row);
    if (left.size() + 1 < column) {
      left += std::string(column - left.size(), ' ');
    } else {
      text += left + "\n";
      left = std::string(column, ' ');
    }
    const std::vector<std::string> lines = option_table::Split(row.help, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
      text += (i == 0 ? left : std::string(column, ' ')) + lines[i] + "\n";
    }
  }
  return text;
}

// The README's list of the options under the heading named `block`: a
// Markdown table, a row per option.
template <class Options>
std::string OptionReadmeTable(const std::vector<OptionRow<Options>>& rows, const std::string& block) {
  std::string text = "| option | effect |\n|---|---|\n";
  bool inBlock = false;
  for (const OptionRow<Options>& row : rows) {
    if (*row.names == '\0') {
      inBlock = row.readme != nullptr && block == row.readme;
      continue;
    }
    if (!inBlock) continue;
    std::string left;
    const std::vector<std::string> spellings = option_table::Split(row.names, ',');
    for (size_t i = 0; i < spellings.size(); ++i) {
      std::string shown = spellings[i];
      if (i + 1 == spellings.size() && *row.value != '\0') {
        shown += row.action.kind == OptionKind::OptionalValue ? std::string("[=") + row.value + "]"
                                                               : std::string(" ") + row.value;
      }
      std::string escaped;
      for (char c : shown) escaped += c == '|' ? std::string("\\|") : std::string(1, c);
      left += (i == 0 ? "`" : ", `") + escaped + "`";
    }
    std::string effect = row.readme != nullptr ? row.readme : row.help;
    for (char& c : effect) {
      if (c == '\n') c = ' ';
    }
    text += "| " + left + " | " + effect + " |\n";
  }
  return text;
}

// ----- actions for the usual kinds of value -----

template <class Options>
OptionAction<Options> SwitchAction(std::function<void(Options&, bool)> set) {
  OptionAction<Options> action;
  action.kind = OptionKind::Switch;
  action.apply = [set](Options& options, const std::string& name, const std::string& value,
                       std::string& error) {
    if (value == "yes" || value == "1" || value == "true") {
      set(options, true);
    } else if (value == "no" || value == "0" || value == "false") {
      set(options, false);
    } else {
      error = "option " + name + ": expected yes or no, not " + value;
      return false;
    }
    return true;
  };
  return action;
}

// A switch setting a bool (true, or false with =no).
template <class Options>
OptionAction<Options> Flag(bool Options::*member) {
  return SwitchAction<Options>([member](Options& options, bool on) { options.*member = on; });
}

// A switch that answers alone: --help, --version.
template <class Options>
OptionAction<Options> AloneFlag(bool Options::*member) {
  OptionAction<Options> action = Flag<Options>(member);
  action.alone = true;
  return action;
}

// A text that may not be empty.
template <class Options>
OptionAction<Options> Text(std::string Options::*member) {
  OptionAction<Options> action;
  action.apply = [member](Options& options, const std::string& name, const std::string& value,
                          std::string& error) {
    if (value.empty()) {
      error = "option " + name + " needs a value";
      return false;
    }
    options.*member = value;
    return true;
  };
  return action;
}

// One of a few words, each standing for a value of the option.
template <class Options, class T>
OptionAction<Options> Choice(T Options::*member, std::vector<std::pair<const char*, T>> words) {
  OptionAction<Options> action;
  action.apply = [member, words](Options& options, const std::string& name,
                                 const std::string& value, std::string& error) {
    for (const auto& word : words) {
      if (value == word.first) {
        options.*member = word.second;
        return true;
      }
    }
    std::string allowed;
    for (size_t i = 0; i < words.size(); ++i) {
      allowed += i == 0 ? "" : (i + 1 == words.size() ? " or " : ", ");
      allowed += words[i].first;
    }
    error = "option " + name + ": expected " + allowed + ", not " + value;
    return false;
  };
  return action;
}

// Any action with a function of the tool's own.
template <class Options>
OptionAction<Options> Custom(OptionKind kind, OptionApply<Options> apply, std::string implicitValue = "") {
  OptionAction<Options> action;
  action.kind = kind;
  action.apply = std::move(apply);
  action.implicitValue = std::move(implicitValue);
  return action;
}
