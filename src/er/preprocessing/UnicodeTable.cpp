/*
 * Classifies and case-folds code points by binary search in sorted tables, and converts between
 * code points and UTF-8. The inline ASCII paths of the class answer bytes and code points below
 * 0x80 themselves and pass the rest to the helpers here. Decoding reports failure by a length of
 * 0, which findInvalidUtf8 turns into an offset.
 */
#include "er/preprocessing/UnicodeTable.h"

#include <algorithm>

namespace orvane::er {

bool UnicodeTable::inRanges(std::span<const Range> ranges, char32_t cp)
{
  // upper_bound finds the first range that starts after cp, so the range before it is the one
  // candidate that can hold cp. This relies on the ranges being sorted and disjoint.
  const auto it =
      std::upper_bound(ranges.begin(), ranges.end(), cp, [](char32_t c, const Range& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

char32_t UnicodeTable::foldBeyondAscii(char32_t cp)
{
  const auto it =
      std::upper_bound(foldRuns.begin(), foldRuns.end(), cp, [](char32_t c, const FoldRun& r) { return c < r.first; });
  if (it == foldRuns.begin())
    return cp;
  const FoldRun& run = *std::prev(it);
  // With first 0x100, stride 2 and delta 1, 0x102 folds to 0x103, while 0x101 is off the stride
  // and stays as it is.
  if (cp > run.last || (cp - run.first) % static_cast<char32_t>(run.stride) != 0)
    return cp;
  // The sum is signed because delta may be negative.
  return static_cast<char32_t>(static_cast<int64_t>(cp) + run.delta);
}

std::size_t UnicodeTable::decodeBeyondAscii(std::string_view text, std::size_t pos, char32_t& cp)
{
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the failure branch. The
  // bytes C3 9C give 0x03, then (0x03 << 6) | 0x1C = 0xDC.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Needs pos to be within text, since the unsigned subtraction would otherwise wrap.
  if (text.size() - pos < len)
    return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // No overlong form, no surrogate, nothing above U+10FFFF.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  return len;
}

std::size_t UnicodeTable::findInvalidUtf8(std::string_view text)
{
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = decodeBeyondAscii(text, pos, cp);
    if (len == 0)
      return pos;
    pos += len;
  }
  return std::string_view::npos;
}

void UnicodeTable::appendUtf8(std::string& out, char32_t cp)
{
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

} // namespace orvane::er
