#include "bindings/PythonMessage.h"

#include "hebase/utils/CallName.h"

#include <array>
#include <cctype>
#include <vector>

namespace orvane::bindings {

namespace {

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// closingQuoteAt returns the position of the quote that closes the one opened at open: the next
// one before a space, punctuation or the end (a quote inside a name, as in "q"x.csv", closes
// nothing), npos if none does before the end of the line.
std::size_t closingQuoteAt(std::string_view text, std::size_t open)
{
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size() && text[i] != '\n'; ++i)
    if (text[i] == quote && !(i + 1 < text.size() && (isNameChar(text[i + 1]) || text[i + 1] == quote)))
      return i;
  return std::string_view::npos;
}

// quotedSpans marks the characters of text that lie between quotes. A quote opens only after a
// space, an opening bracket or the start (an apostrophe, as in "model's", opens nothing), and
// only where another closes it on the same line (a lone one, as in a file named "'lead.csv",
// quotes nothing).
std::vector<bool> quotedSpans(std::string_view text)
{
  std::vector<bool> quoted(text.size(), false);
  std::size_t closing = std::string_view::npos; // the quote that closes the open one, if any
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (closing != std::string_view::npos) {
      if (i == closing)
        closing = std::string_view::npos;
      else
        quoted[i] = true;
    } else if ((c == '"' || c == '\'') && !(i > 0 && isNameChar(text[i - 1]))) {
      closing = closingQuoteAt(text, i);
    }
  }
  return quoted;
}

// A message that echoes the user's text unquoted, between fixed words: after prefix (or at the
// start of a line when it is empty), up to the last suffix on the same line.
struct UserTextSlot
{
  std::string_view prefix;
  std::string_view suffix;
};

constexpr std::array<UserTextSlot, 7> userTextSlots = {{
    {"No registered HE context under the name ", ": the registered names are "},
    {"Unknown statistic type ", ". The statistic types are "},
    {"Failed to open file ", ": "},
    {"The provided file named ", " has a name with invalid file extension"},
    {"No model type reads ", ". Why each refused:"},
    {"No model type reads ", "."},
    {"", ": Illegal CSV file"},
}};

// markSlot marks [begin, the last suffix on the line) of text as the user's own, if it holds one.
void markSlot(std::string_view text, std::size_t begin, std::string_view suffix, std::vector<bool>& own)
{
  std::size_t lineEnd = text.find('\n', begin);
  lineEnd = lineEnd == std::string_view::npos ? text.size() : lineEnd;
  const std::size_t end = text.substr(0, lineEnd).rfind(suffix);
  if (end == std::string_view::npos || end <= begin)
    return;
  for (std::size_t i = begin; i < end; ++i)
    own[i] = true;
}

// usersText marks the characters of text that are the user's own and stand as written: quoted
// text, the slots of the messages that echo it unquoted, and every other place where a text so
// marked comes again (a file name that opens each section of a refusal).
std::vector<bool> usersText(std::string_view text)
{
  std::vector<bool> own = quotedSpans(text);
  for (const UserTextSlot& slot : userTextSlots) {
    if (slot.prefix.empty()) {
      for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        markSlot(text, at, slot.suffix, own);
        if (text.find('\n', at) == std::string_view::npos)
          break;
      }
      continue;
    }
    for (std::size_t at = text.find(slot.prefix); at != std::string_view::npos; at = text.find(slot.prefix, at + 1))
      markSlot(text, at + slot.prefix.size(), slot.suffix, own);
  }
  std::vector<std::string_view> marked;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!own[i])
      continue;
    std::size_t end = i;
    while (end < text.size() && own[end])
      ++end;
    if (end - i >= 3)
      marked.push_back(text.substr(i, end - i));
    i = end;
  }
  for (const std::string_view mark : marked)
    for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1))
      for (std::size_t i = at; i < at + mark.size(); ++i)
        own[i] = true;
  return own;
}

// ScopedName is one "A::B::member" in a text: [begin, end) covers it with any "()" after it.
struct ScopedName
{
  std::size_t end = 0;
  std::vector<std::string_view> parts; // "A", "B", "member"
  bool call = false;                   // followed by "()"

  std::string_view owner() const { return parts[parts.size() - 2]; }
  std::string_view member() const { return parts.back(); }
};

// scopedNameAt reads a scoped name whose owner starts with an upper-case letter ("Class::member",
// "onnx::TensorProto::FLOAT"; not "std::bad_alloc") starting at begin, if one starts there.
bool scopedNameAt(std::string_view text, std::size_t begin, ScopedName& name)
{
  std::size_t i = begin;
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && isNameChar(text[i]))
      ++i;
    if (i == start)
      return false;
    name.parts.push_back(text.substr(start, i - start));
    if (text.compare(i, 2, "::") != 0 || i + 2 >= text.size() || !isNameChar(text[i + 2]))
      break;
    i += 2;
  }
  if (name.parts.size() < 2 || std::isupper(static_cast<unsigned char>(name.owner()[0])) == 0)
    return false;
  name.call = text.compare(i, 2, "()") == 0;
  name.end = name.call ? i + 2 : i;
  // A name stands as a word: what touches it otherwise ("/data/A::b.csv") is a path or a value.
  const char before = begin == 0 ? ' ' : text[begin - 1];
  const char after = name.end == text.size() ? ' ' : text[name.end];
  const bool sentenceEnd = after == '.' && (name.end + 1 == text.size() || text[name.end + 1] == ' ');
  return std::string_view(" ([\n").find(before) != std::string_view::npos &&
         (sentenceEnd || std::string_view(" ,:;)]\n(").find(after) != std::string_view::npos);
}

// isConstant tells whether a member is a constant or enumerator ("FLOAT", "SIGMOID_POLY_3").
bool isConstant(std::string_view member)
{
  for (const char c : member)
    if (std::islower(static_cast<unsigned char>(c)) != 0)
      return false;
  return std::isupper(static_cast<unsigned char>(member[0])) != 0;
}

// publicMember returns the public member that a member implements: "predictImpl" and
// "doPredict" are the work of "predict".
std::string_view publicMember(std::string_view member)
{
  if (member.size() > 4 && member.ends_with("Impl"))
    member.remove_suffix(4);
  if (member.size() > 2 && member.starts_with("do") && std::isupper(static_cast<unsigned char>(member[2])) != 0) {
    member.remove_prefix(2);
  }
  return member;
}

// clauseStart tells whether position i of text starts the text or a clause (after ". ", ": ",
// "; " or a line break): where the name of the operation that failed leads its message.
bool clauseStart(std::string_view text, std::size_t i)
{
  if (i == 0 || text[i - 1] == '\n')
    return true;
  return i >= 2 && text[i - 1] == ' ' && (text[i - 2] == '.' || text[i - 2] == ':' || text[i - 2] == ';');
}

// What follows the name of an operation that leads its message.
constexpr std::array<std::string_view, 4> separators = {" failed: ", " - ", ": ", " -- "};

// separatorAt returns the length of the separator at position i of text, 0 for none.
std::size_t separatorAt(std::string_view text, std::size_t i)
{
  for (const std::string_view sep : separators)
    if (text.compare(i, sep.size(), sep) == 0)
      return sep.size();
  return 0;
}

} // namespace

std::string pythonMessage(std::string_view text, const std::unordered_map<std::string, std::string>& boundClasses)
{
  const std::vector<bool> quoted = usersText(text);
  std::string res;
  bool capitalise = false;
  std::size_t i = 0;
  while (i < text.size()) {
    ScopedName name;
    const bool nameStart = !quoted[i] && (i == 0 || (!isNameChar(text[i - 1]) && text[i - 1] != ':'));
    if (!nameStart || !scopedNameAt(text, i, name)) {
      char c = text[i++];
      if (capitalise && c != ' ') {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        capitalise = false;
      }
      res += c;
      continue;
    }
    const std::size_t begin = i;
    i = name.end;
    const auto bound = boundClasses.find(std::string(name.owner()));
    // A constant keeps its scope, with Python's dots: "onnx.TensorProto.FLOAT".
    if (isConstant(name.member())) {
      for (std::size_t k = 0; k < name.parts.size(); ++k) {
        const bool owner = k + 2 == name.parts.size();
        res += k > 0 ? "." : "";
        res += owner && bound != boundClasses.end() ? bound->second : std::string(name.parts[k]);
      }
      continue;
    }
    if (bound != boundClasses.end()) {
      std::string member(publicMember(name.member()));
      member[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(member[0])));
      res += CallName::of(bound->second + "::" + member);
      res += name.call ? "()" : "";
      continue;
    }
    // An operation Python does not know leading its message: the words after it say what went
    // wrong. Any other scoped name may be the user's own (a file or context name) and stands.
    if (const std::size_t separator = separatorAt(text, i); clauseStart(text, begin) && separator != 0) {
      i += separator;
      capitalise = begin == 0 || text[begin - 1] == '\n' || text[begin - 2] == '.';
      continue;
    }
    res += text.substr(begin, i - begin);
  }
  return res;
}

} // namespace orvane::bindings
