#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::er {

/// UnicodeTable answers what record cleaning asks of a Unicode code point, and reads and writes
/// UTF-8. Its tables (UnicodeTable_data.cpp, written by make_unicode_table.py from the Unicode
/// database named by unicodeVersion) belong to the library, not to the machine, so every party of
/// one library version cleans alike.
class UnicodeTable
{
public:
  /// A closed range of code points.
  struct Range
  {
    char32_t first;
    char32_t last;
  };
  /// Every stride-th code point from first to last folds to itself plus delta.
  struct FoldRun
  {
    char32_t first;
    char32_t last;
    int32_t stride;
    int32_t delta;
  };

  /// The Unicode version of the tables.
  static const char* const unicodeVersion;

  /// Returns whether cp is a letter, a mark (accents, the vowel signs of Indic scripts) or a number
  /// of any script: what cleaning keeps.
  static bool isWord(char32_t cp)
  {
    if (cp < 0x80)
      return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    return inRanges(wordRanges, cp);
  }

  /// Returns whether cp is white space: ASCII's (space, tab, LF, VT, FF, CR), the Unicode space
  /// separators (no-break space among them), U+0085 and the line and paragraph separators.
  static bool isSpace(char32_t cp)
  {
    if (cp < 0x80)
      return cp == ' ' || (cp >= '\t' && cp <= '\r');
    return inRanges(spaceRanges, cp);
  }

  /// Returns the simple case folding of cp: upper and lower case of one letter give one code point
  /// (M and m, Ü and ü, Σ, σ and ς, Ё and ё; İ gives i). Other code points are returned as they are.
  static char32_t foldCase(char32_t cp)
  {
    if (cp < 0x80)
      return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    return foldBeyondAscii(cp);
  }

  /// Decodes the UTF-8 sequence that starts at text[pos] into cp.
  /// @return its length in bytes (1 to 4), or 0 when text holds no valid sequence there (a stray
  ///         continuation byte, a cut sequence, an overlong form, a surrogate, above U+10FFFF).
  static std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& cp)
  {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      cp = static_cast<unsigned char>(text[pos]);
      return 1;
    }
    return decodeBeyondAscii(text, pos, cp);
  }

  /// Returns the offset of the first byte of text that is not part of valid UTF-8, or npos.
  static std::size_t findInvalidUtf8(std::string_view text);

  /// Appends the UTF-8 encoding of cp (a valid code point) to out.
  static void appendUtf8(std::string& out, char32_t cp);

private:
  // inRanges returns whether cp lies in one of the sorted, disjoint ranges.
  static bool inRanges(std::span<const Range> ranges, char32_t cp);
  // foldBeyondAscii and decodeBeyondAscii are foldCase and decodeUtf8 beyond ASCII.
  static char32_t foldBeyondAscii(char32_t cp);
  static std::size_t decodeBeyondAscii(std::string_view text, std::size_t pos, char32_t& cp);

  static const std::span<const Range> wordRanges;
  static const std::span<const Range> spaceRanges;
  static const std::span<const FoldRun> foldRuns;
};

} // namespace orvane::er
