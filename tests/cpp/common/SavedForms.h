#pragma once

#include "hebase/utils/CheckedForm.h"

#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

namespace orvane::test {

/// Returns the content of the checked form that bytes hold: the saved-object header and fields,
/// as a test edits them.
inline std::string savedContent(const std::string& form)
{
  std::istringstream in(form);
  std::string content;
  CheckedForm::read(in, "test form", [&](std::istream& c) { content.assign(std::istreambuf_iterator<char>(c), {}); });
  return content;
}

/// Returns the checked form of content: bytes that a test wrote or edited, sealed with their
/// check value so that a loader reads them as saved (and finds what is wrong with them itself).
inline std::string sealedForm(const std::string& content)
{
  std::ostringstream out;
  CheckedForm::write(out,
                     [&](std::ostream& c) { c.write(content.data(), static_cast<std::streamsize>(content.size())); });
  return out.str();
}

/// ContentStream collects bytes as the content of a checked form does: objects saved into it are
/// written plain (no checked form of their own), as in a file's or an object's body.
class ContentStream : public std::ostream
{
public:
  ContentStream() : std::ostream(nullptr) { rdbuf(&buf); }
  /// Returns the bytes written.
  const std::string& str() const { return buf.bytes; }

private:
  struct Buf : CheckedContentBuf
  {
    std::string bytes;
    int_type overflow(int_type c) override
    {
      if (!traits_type::eq_int_type(c, traits_type::eof()))
        bytes.push_back(traits_type::to_char_type(c));
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
      bytes.append(s, static_cast<std::size_t>(n));
      return n;
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
      if (off != 0 || dir != std::ios_base::cur)
        return pos_type(off_type(-1));
      return pos_type(off_type(bytes.size()));
    }
  };
  Buf buf;
};

} // namespace orvane::test
