// Every text the programs pass to the lookup is in every language's table, with the same
// placeholders. The texts are found in the sources, so a text added later is caught too.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Shared/Localization.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct Token {
  enum Kind { identifier, text, symbol } kind;
  std::string value;
  int line;
};

void appendUTF8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

// C++ source as identifiers, string literals (unescaped) and single symbols; comments,
// numbers, character literals and preprocessor lines are dropped.
std::vector<Token> tokenize(const std::string& source) {
  std::vector<Token> tokens;
  int line = 1;
  size_t at = 0, size = source.size();
  bool lineStart = true;
  while (at < size) {
    char c = source[at];
    if (c == '\n') {
      ++line;
      ++at;
      lineStart = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
      continue;
    }
    if (lineStart && c == '#') {  // a preprocessor line, with its continuations
      while (at < size && source[at] != '\n') {
        if (source[at] == '\\' && at + 1 < size && source[at + 1] == '\n') ++line, ++at;
        ++at;
      }
      continue;
    }
    lineStart = false;
    if (source.compare(at, 2, "//") == 0) {
      while (at < size && source[at] != '\n') ++at;
      continue;
    }
    if (source.compare(at, 2, "/*") == 0) {
      size_t end = source.find("*/", at + 2);
      end = end == std::string::npos ? size : end + 2;
      for (size_t i = at; i < end; ++i) line += source[i] == '\n';
      at = end;
      continue;
    }
    if (c == 'R' && at + 1 < size && source[at + 1] == '"') {  // raw string
      size_t open = source.find('(', at + 2);
      std::string close = ")" + source.substr(at + 2, open - at - 2) + "\"";
      size_t end = source.find(close, open);
      std::string value = source.substr(open + 1, end - open - 1);
      tokens.push_back({Token::text, value, line});
      for (char each : value) line += each == '\n';
      at = end + close.size();
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = at;
      while (end < size &&
             (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_'))
        ++end;
      tokens.push_back({Token::identifier, source.substr(at, end - at), line});
      at = end;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (at < size && (std::isalnum(static_cast<unsigned char>(source[at])) ||
                           source[at] == '.' || source[at] == '\''))
        ++at;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string value;
      size_t i = at + 1;
      for (; i < size && source[i] != c; ++i) {
        if (source[i] != '\\') {
          value += source[i];
          continue;
        }
        char escaped = source[++i];
        switch (escaped) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'u':
            appendUTF8(value, std::stoul(source.substr(i + 1, 4), nullptr, 16));
            i += 4;
            break;
          default: value += escaped;
        }
      }
      if (c == '"') tokens.push_back({Token::text, value, line});
      at = i + 1;
      continue;
    }
    tokens.push_back({Token::symbol, std::string(1, c), line});
    ++at;
  }
  return tokens;
}

bool isSymbol(const Token& token, const char* value) {
  return token.kind == Token::symbol && token.value == value;
}

// The end of the argument that starts at `from`: the ',' or closing bracket at its level (or
// the end of the statement, for an initialiser).
size_t argumentEnd(const std::vector<Token>& tokens, size_t from) {
  int depth = 0;
  for (size_t i = from; i < tokens.size(); ++i) {
    const auto& token = tokens[i];
    if (token.kind != Token::symbol) continue;
    if (token.value == "(" || token.value == "[" || token.value == "{") ++depth;
    if (token.value == ")" || token.value == "]" || token.value == "}") {
      if (depth == 0) return i;
      --depth;
    }
    if ((token.value == "," || token.value == ";") && depth == 0) return i;
  }
  return tokens.size();
}

// The arguments of the call whose "(" is at `open`, each as [begin, end).
std::vector<std::pair<size_t, size_t>> arguments(const std::vector<Token>& tokens, size_t open) {
  std::vector<std::pair<size_t, size_t>> list;
  size_t begin = open + 1;
  while (begin < tokens.size()) {
    size_t end = argumentEnd(tokens, begin);
    if (end > begin) list.emplace_back(begin, end);
    if (end >= tokens.size() || tokens[end].value != ",") break;
    begin = end + 1;
  }
  return list;
}

// The texts in a token range; literals next to each other are one text.
std::vector<std::string> texts(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::vector<std::string> found;
  bool joining = false;
  for (size_t i = begin; i < end; ++i) {
    if (tokens[i].kind != Token::text) {
      joining = false;
      continue;
    }
    if (joining)
      found.back() += tokens[i].value;
    else
      found.push_back(tokens[i].value);
    joining = true;
  }
  return found;
}

size_t matching(const std::vector<Token>& tokens, size_t open) {
  size_t end = argumentEnd(tokens, open + 1);
  while (end < tokens.size() && tokens[end].value == ",") end = argumentEnd(tokens, end + 1);
  return end;
}

// The texts an identifier stands for in its file: the literals it is initialised with, the
// braced list a range-for takes it from, or, for a parameter of a function or lambda, the
// literals passed in its place at each call.
std::vector<std::string> resolve(const std::vector<Token>& tokens, const std::string& name,
                                 size_t callSite,
                                 const std::vector<const std::vector<Token>*>& everywhere = {}) {
  std::vector<std::string> found;
  auto add = [&](const std::vector<std::string>& more) {
    found.insert(found.end(), more.begin(), more.end());
  };
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != Token::identifier || tokens[i].value != name || i == callSite) continue;
    size_t next = i + 1;
    if (isSymbol(tokens[next], "[")) next = matching(tokens, next) + 1;
    if (next < tokens.size() && isSymbol(tokens[next], "=")) {
      ++next;
      if (next < tokens.size() && tokens[next].kind == Token::text) {
        add(texts(tokens, next, argumentEnd(tokens, next)));
        continue;
      }
    }
    if (next < tokens.size() && isSymbol(tokens[next], "{")) {
      add(texts(tokens, next + 1, matching(tokens, next)));
      continue;
    }
    if (next + 1 < tokens.size() && isSymbol(tokens[next], ":") &&
        isSymbol(tokens[next + 1], "{")) {
      add(texts(tokens, next + 2, matching(tokens, next + 1)));
      continue;
    }
    // "for (auto [name, other] : std::vector<...>{{"text", …}, …})": the texts of the list.
    size_t after = i + 1;
    while (after < tokens.size() &&
           (tokens[after].kind == Token::identifier || isSymbol(tokens[after], ",")))
      ++after;
    if (after + 1 < tokens.size() && isSymbol(tokens[after], "]") &&
        isSymbol(tokens[after + 1], ":")) {
      size_t list = after + 2;
      while (list < tokens.size() && !isSymbol(tokens[list], "{") && !isSymbol(tokens[list], ")"))
        ++list;
      if (list < tokens.size() && isSymbol(tokens[list], "{"))
        add(texts(tokens, list + 1, matching(tokens, list)));
    }
  }
  // A parameter of a function or lambda of the file: the texts passed in its place at each
  // call. "F(..., const char* name, ...) {" or "auto F = [...](..., const char* name, ...)".
  auto parameterOf = [&](size_t open) -> std::optional<size_t> {
    auto parameters = arguments(tokens, open);
    for (size_t position = 0; position < parameters.size(); ++position) {
      auto [begin, end] = parameters[position];
      if (end - begin >= 2 && tokens[end - 1].value == name) return position;
    }
    return std::nullopt;
  };
  static const std::set<std::string> keywords = {"if", "while", "for", "switch", "catch", "return"};
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != Token::identifier || keywords.count(tokens[i].value)) continue;
    std::optional<size_t> position;
    size_t open = i + 1;
    if (isSymbol(tokens[open], "(")) {
      size_t close = matching(tokens, open);
      if (close + 1 < tokens.size() && isSymbol(tokens[close + 1], "{"))
        position = parameterOf(open);
    } else if (i + 3 < tokens.size() && isSymbol(tokens[i + 1], "=") &&
               isSymbol(tokens[i + 2], "[")) {
      open = matching(tokens, i + 2) + 1;
      if (open < tokens.size() && isSymbol(tokens[open], "(")) position = parameterOf(open);
    }
    if (!position) continue;
    const auto& function = tokens[i].value;
    // A lambda is called in its own file; a function may be called from any.
    std::vector<const std::vector<Token>*> files{&tokens};
    if (open == i + 1)
      for (const auto* other : everywhere)
        if (other != &tokens) files.push_back(other);
    for (const auto* file : files) {
      for (size_t call = 0; call + 1 < file->size(); ++call) {
        if ((file == &tokens && call == i) || (*file)[call].value != function ||
            !isSymbol((*file)[call + 1], "("))
          continue;
        if (call > 0 && (isSymbol((*file)[call - 1], ".") || isSymbol((*file)[call - 1], ">")))
          continue;
        auto passed = arguments(*file, call + 1);
        if (*position < passed.size())
          add(texts(*file, passed[*position].first, passed[*position].second));
      }
    }
  }
  return found;
}

struct Sources {
  std::map<std::string, std::set<std::string>> keys;  // text → where it is used
  std::vector<std::string> unresolved;
};

// The functions whose first argument is a text of the tables.
bool isLookup(const std::vector<Token>& tokens, size_t i) {
  if (tokens[i].kind != Token::identifier) return false;
  if (tokens[i].value != "localized" && tokens[i].value != "tableText") return false;
  if (i + 1 >= tokens.size() || !isSymbol(tokens[i + 1], "(")) return false;
  // Not a member of something else.
  if (i > 0 && (isSymbol(tokens[i - 1], ".") || isSymbol(tokens[i - 1], ">"))) return false;
  return true;
}

// Calls whose text is data, not a literal of the sources: service and option names and help
// from the engine's catalogue and the setup tables, and guide texts. The scan cannot list them.
const std::set<std::pair<std::string, std::string>> dataTexts = {
    {"src/App/SetupScreens/FormControls.cpp", "option_.label()"},
    {"src/App/SetupScreens/GuidePanel.cpp", "step.text"},
    {"src/App/SetupScreens/GuidePanel.cpp", "markdown"},
    {"src/App/SetupScreens/GuidePanel.cpp", "fact.label"},
    {"src/App/SetupScreens/GuidePanel.cpp", "fact.value"},
    {"src/App/SetupScreens/GuidePanel.cpp", "*guide_.intro"},
    {"src/App/SetupScreens/SetupForms.cpp", "*guide_.intro"},
    {"src/App/SetupScreens/SetupFlowView.cpp", "setup_->preset().subtitle"},
    {"src/App/SetupScreens/OptionControl.cpp", "*option.customHint"},
    {"src/App/SetupScreens/OptionControl.cpp",
     "platform::trimmed(paragraph,"
     "platform::TrimmedCharacters::spacesAndTabs)"},
    {"src/App/SetupScreens/OptionControl.cpp", "option.label()"},
    {"src/App/SetupScreens/SetupFlow.cpp", "*facts.firstMissingLabel"},
    {"src/App/SetupScreens/ProviderPickerView.cpp", "preset_.subtitle"},
    // The file managers' entries: their own test checks the tables.
    {"src/FileProvider/FileManagerMenus.cpp", "entry.title"},
};

std::string joined(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::string text;
  for (size_t i = begin; i < end; ++i) text += tokens[i].value;
  return text;
}

Sources scanSources(const fs::path& root) {
  Sources sources;
  std::map<std::string, std::vector<Token>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h") continue;
    files[fs::relative(entry.path(), root).string()] =
        tokenize(platform::readFile(entry.path()).value_or(""));
  }
  std::vector<const std::vector<Token>*> everywhere;
  for (const auto& [where, tokens] : files) everywhere.push_back(&tokens);
  for (const auto& [where, tokens] : files) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!isLookup(tokens, i)) continue;
      size_t begin = i + 2, end = argumentEnd(tokens, begin);
      if (end == begin) continue;
      auto site = where + ":" + std::to_string(tokens[i].line);
      auto found = texts(tokens, begin, end);
      if (found.empty()) {
        const auto& last = tokens[end - 1];
        const auto& before = tokens[end - 2 >= begin ? end - 2 : begin];
        // "const std::string& key": the function's own parameter, not a call.
        if (end - begin >= 2 && last.kind == Token::identifier &&
            (before.kind == Token::identifier || isSymbol(before, "&") || isSymbol(before, "*") ||
             isSymbol(before, ">")))
          continue;
        found = resolve(tokens, tokens[begin].value, begin, everywhere);
      }
      if (found.empty() && !dataTexts.count({where, joined(tokens, begin, end)}))
        sources.unresolved.push_back(site + " " + joined(tokens, begin, end));
      for (auto& key : found) sources.keys[key].insert(site);
    }
  }
  return sources;
}

// Which argument each placeholder of a text receives when `count` arguments are given, in
// the lookup's own way: "%n$@" gets argument n, each "%@" the next argument without one.
std::multiset<int> placeholders(const std::string& text, int count) {
  std::set<int> positional;
  for (int n = 1; n <= count; ++n)
    if (text.find("%" + std::to_string(n) + "$@") != std::string::npos) positional.insert(n);
  std::multiset<int> used;
  int next = 1;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') continue;
    if (text.compare(at, 2, "%@") == 0) {
      while (positional.count(next)) ++next;
      used.insert(next <= count ? next++ : 0);  // 0: a placeholder no argument fills
      continue;
    }
    size_t digits = at + 1;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > at + 1 && text.compare(digits, 2, "$@") == 0)
      used.insert(std::stoi(text.substr(at + 1, digits - at - 1)));
  }
  return used;
}

// How many arguments a text of the sources takes: every "%@" and the highest "%n$@".
int argumentCount(const std::string& key) {
  int plain = 0, highest = 0;
  for (size_t at = 0; at < key.size(); ++at) {
    if (key[at] != '%') continue;
    if (key.compare(at, 2, "%@") == 0) ++plain;
    size_t digits = at + 1;
    while (digits < key.size() && std::isdigit(static_cast<unsigned char>(key[digits]))) ++digits;
    if (digits > at + 1 && key.compare(digits, 2, "$@") == 0)
      highest = std::max(highest, std::stoi(key.substr(at + 1, digits - at - 1)));
  }
  return std::max(plain + highest, highest);
}

const fs::path sourceRoot = TARNWICK_SOURCE_DIR;

TEST(LocalizationTables, PlaceholdersAreCountedAsTheLookupFillsThem) {
  struct Case {
    const char* text;
    int count;
    std::multiset<int> used;
  };
  for (const auto& each : std::vector<Case>{
           {"Sign in to %@ again", 1, {1}},
           {"%2$@ then %1$@", 2, {1, 2}},
           {"%@ / %2$@ / %2$@", 2, {1, 2, 2}},
           {"%2$@, %@", 2, {1, 2}},
           {"%@ and %@", 1, {0, 1}},
           {"100% sure", 0, {}},
       })
    EXPECT_EQ(placeholders(each.text, each.count), each.used) << each.text;
  EXPECT_EQ(argumentCount("%@ of %@"), 2);
  EXPECT_EQ(argumentCount("%2$@ then %1$@"), 2);
}

TEST(LocalizationTables, TheScanFindsTextsHoweverTheyArePassed) {
  auto tokens = tokenize(R"cpp(
#include "x.h"
    const char* const problem =
        "First part "
        "second part";
    auto a = localized("Plain %@", name);  // localized("in a comment")
    auto b = flag ? localized("Yes") : localized("No, \"quoted\"");
    for (const char* step : {"One", "Two"}) use(localized(step));
    auto add = [&](const char* symbol, const char* title) { use(localized(title)); };
    add("folder", "Open");
    add("eject", "Disconnect");
    QString uiText(const char* key) {
      return qtext(localized(key));
    }
    auto label = uiText("Name");
    for (auto [title, value] : std::vector<std::pair<std::string, int>>{{"Service", 1}})
      use(localized(title));
    std::string localized(std::string_view key, const Arguments&... arguments);
  )cpp");
  std::set<std::string> found;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!isLookup(tokens, i)) continue;
    auto end = argumentEnd(tokens, i + 2);
    auto direct = texts(tokens, i + 2, end);
    if (direct.empty() && end - (i + 2) == 1) direct = resolve(tokens, tokens[i + 2].value, i + 2);
    found.insert(direct.begin(), direct.end());
  }
  EXPECT_EQ(found, (std::set<std::string>{"Plain %@", "Yes", "No, \"quoted\"", "One", "Two", "Open",
                                          "Disconnect", "Name", "Service"}));
  EXPECT_EQ(resolve(tokens, "problem", 0), std::vector<std::string>{"First part second part"});
}

// Each language's table holds every text of the sources, translated, with the placeholders of
// the English text.
TEST(LocalizationTables, EveryTextIsTranslatedWithItsPlaceholders) {
  auto sources = scanSources(sourceRoot);
  EXPECT_TRUE(sources.unresolved.empty())
      << "Texts passed to localized() that the scan cannot find; pass the literal text, or "
         "initialise the variable with it in the same file: "
      << ::testing::PrintToString(sources.unresolved);
  ASSERT_GT(sources.keys.size(), 100u);
  // For whoever writes the tables: every text, one JSON string a line.
  if (const char* dump = std::getenv("TARNWICK_DUMP_TEXTS")) {
    JSON all = JSON::array();
    for (const auto& [key, sites] : sources.keys) all.push_back(key);
    platform::writeFileAtomically(dump, all.dump(1));
  }
  for (const auto& language : appLanguages()) {
    if (language.code == "en") continue;
    auto file = sourceRoot / "resources" / (language.code + ".lproj") / "Localizable.json";
    auto text = platform::readFile(file);
    ASSERT_TRUE(text) << file;
    JSON table = JSON::parse(*text, nullptr, false);
    ASSERT_TRUE(table.is_object()) << file;
    int missing = 0;
    for (const auto& [key, sites] : sources.keys) {
      auto found = table.find(key);
      if (found == table.end() || !found->is_string() || found->get<std::string>().empty()) {
        if (++missing <= 20)
          ADD_FAILURE() << language.code << " lacks \"" << key << "\" (" << *sites.begin() << ")";
        continue;
      }
      int count = argumentCount(key);
      auto translated = found->get<std::string>();
      EXPECT_EQ(placeholders(translated, count), placeholders(key, count))
          << language.code << ": \"" << translated << "\" for \"" << key << "\"";
    }
    EXPECT_EQ(missing, 0) << language.code << " lacks " << missing << " texts";
  }
}

}  // namespace
}  // namespace tarnwick
