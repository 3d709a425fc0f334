#include "hebase/utils/CheckedForm.h"

#include "ckks/ByteOrder.h"
#include "ckks/SecureWipe.h"
#include "hebase/utils/Crc64.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/MemoryReadBuf.h"
#include "hebase/utils/SaveableHeader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iomanip>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace orvane {

namespace {

// Content gathered before it goes out as a block, and read at a time from a stream.
constexpr std::size_t FORM_BUFFER_BYTES = std::size_t(1) << 16;
// Bytes the first pass over a stream reads at a time.
constexpr std::size_t FORM_VERIFY_CHUNK_BYTES = std::size_t(1) << 18;
// The content bytes kept from the first pass to name the class in a message.
constexpr std::size_t FORM_PEEK_BYTES = 128;

std::span<const std::byte> asFormBytes(const char* p, std::size_t n)
{
  return {reinterpret_cast<const std::byte*>(p), n};
}

uint32_t loadFormLe32(const char* p) { return ckks::loadLe32(reinterpret_cast<const std::byte*>(p)); }

// ------------------------------------------------------------------ writing

// FormWriteBuf writes the content given to it as the blocks of a checked form on out, hashing
// every byte of the form on the way; the magic goes out with the first block.
class FormWriteBuf : public CheckedContentBuf
{
public:
  // The buffer is left uninitialised: only the bytes written into it are ever read or wiped.
  explicit FormWriteBuf(std::ostream& out) : out(out), buffer(std::make_unique_for_overwrite<char[]>(FORM_BUFFER_BYTES))
  {
    setp(buffer.get(), buffer.get() + FORM_BUFFER_BYTES);
  }

  // The content may be a secret key: wipes the bytes the buffer held.
  ~FormWriteBuf() override
  {
    ckks::secureWipe(buffer.get(), std::max(used, static_cast<std::size_t>(pptr() - pbase())));
  }

  // Writes what is gathered, the end mark and the check value.
  void finish()
  {
    emitGathered();
    start();
    std::array<std::byte, 4> end{};
    put(reinterpret_cast<const char*>(end.data()), end.size());
    std::array<std::byte, 8> check{};
    checkValue = crc.value();
    ckks::storeLe64(check.data(), checkValue);
    out.write(reinterpret_cast<const char*>(check.data()), check.size());
    checkOut();
  }

protected:
  int_type overflow(int_type c) override
  {
    emitGathered();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize count) override
  {
    auto n = static_cast<std::size_t>(count);
    // An empty write may come from no memory (an empty vector's data()), which memcpy does not take.
    if (n == 0)
      return 0;
    const auto room = static_cast<std::size_t>(epptr() - pptr());
    if (n <= room) {
      std::memcpy(pptr(), s, n);
      pbump(static_cast<int>(n));
      return count;
    }
    // A large write goes out as it is, in blocks of its own.
    emitGathered();
    while (n >= FORM_BUFFER_BYTES) {
      const std::size_t k = std::min<std::size_t>(n, CheckedForm::MAX_BLOCK_BYTES);
      emitBlock(s, k);
      s += k;
      n -= k;
    }
    std::memcpy(pptr(), s, n);
    pbump(static_cast<int>(n));
    return count;
  }

  // tellp: the content bytes written so far; the content cannot be repositioned.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (off != 0 || dir != std::ios_base::cur || (which & std::ios_base::out) == 0)
      return pos_type(off_type(-1));
    return pos_type(off_type(emitted + static_cast<uint64_t>(pptr() - pbase())));
  }

private:
  void checkOut() const
  {
    if (!out)
      throw std::ios_base::failure("writing a saved form failed: the output stream is in a failed state");
  }

  void put(const char* p, std::size_t n)
  {
    crc.update(asFormBytes(p, n));
    out.write(p, static_cast<std::streamsize>(n));
    checkOut();
  }

  void start()
  {
    if (started)
      return;
    started = true;
    std::array<std::byte, 4> magic{};
    ckks::storeLe32(magic.data(), CheckedForm::MAGIC);
    put(reinterpret_cast<const char*>(magic.data()), magic.size());
  }

  void emitBlock(const char* p, std::size_t n)
  {
    start();
    std::array<std::byte, 4> length{};
    ckks::storeLe32(length.data(), static_cast<uint32_t>(n));
    put(reinterpret_cast<const char*>(length.data()), length.size());
    put(p, n);
    emitted += n;
  }

  void emitGathered()
  {
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    if (n == 0)
      return;
    emitBlock(pbase(), n);
    used = std::max(used, n);
    setp(buffer.get(), buffer.get() + FORM_BUFFER_BYTES);
  }

  std::ostream& out;
  std::unique_ptr<char[]> buffer;
  std::size_t used = 0; // the most bytes the buffer held at once before its last emptying
  Crc64 crc;
  uint64_t emitted = 0;
  bool started = false;

public:
  // The check value that finish wrote.
  uint64_t checkValue = 0;
};

// ------------------------------------------------------------------ reading

// FormSource reads the bytes of a form from a stream, or straight from memory when the stream
// reads memory in place (MemoryReadBuf, std::stringbuf).
class FormSource
{
public:
  explicit FormSource(std::istream& in) : in(in), file(dynamic_cast<FileInputStream*>(&in) != nullptr)
  {
    const std::streampos at = in.tellg();
    if (at == std::streampos(-1))
      return;
    start = at;
    if (auto* m = dynamic_cast<MemoryReadBuf*>(in.rdbuf())) {
      memory = m->remaining();
    } else if (auto* s = dynamic_cast<std::stringbuf*>(in.rdbuf())) {
      const std::string_view all = s->view();
      const auto offset = static_cast<std::size_t>(std::streamoff(at));
      if (offset <= all.size())
        memory = std::span<const char>(all.data() + offset, all.size() - offset);
    }
  }

  bool seekable() const { return start != std::streampos(-1); }

  // Whether the form is read from a file (whose reader names the file and its size when it ends
  // too soon).
  bool isFile() const { return file; }

  // Reads up to n bytes (fewer at the end of the form) into a string.
  std::string readUpTo(std::size_t n)
  {
    std::string res;
    char c = 0;
    while (res.size() < n && readExact(&c, 1))
      res.push_back(c);
    return res;
  }

  // The offset from the start of the form.
  uint64_t position() const { return offset; }

  // Reads exactly n bytes into dst; false when the form ends before.
  bool readExact(char* dst, std::size_t n)
  {
    if (memory) {
      if (memory->size() - offset < n)
        return false;
      std::memcpy(dst, memory->data() + offset, n);
      offset += n;
      return true;
    }
    std::streamsize got = 0;
    try {
      in.read(dst, static_cast<std::streamsize>(n));
      got = in.gcount();
    } catch (const std::ios_base::failure&) {
      return false; // the end of a file with exceptions enabled
    }
    offset += static_cast<uint64_t>(got);
    return got == static_cast<std::streamsize>(n);
  }

  // Points at the next n bytes in memory without copying them (memory only); null when the
  // form ends before.
  const char* take(std::size_t n)
  {
    if (memory->size() - offset < n)
      return nullptr;
    const char* p = memory->data() + offset;
    offset += n;
    return p;
  }

  bool inMemory() const { return memory.has_value(); }

  // Hashes the next n bytes, and keeps the first of them in peek; false when the form ends before.
  bool hash(std::size_t n, Crc64& crc, std::vector<char>& scratch, std::string& peek)
  {
    // The scratch grows to what a read needs, up to its chunk: a small form clears and wipes little.
    if (!memory && scratch.size() < std::min(n, FORM_VERIFY_CHUNK_BYTES)) {
      ckks::secureWipe(std::span<char>(scratch));
      scratch.assign(std::min(n, FORM_VERIFY_CHUNK_BYTES), 0);
    }
    while (n > 0) {
      const std::size_t k = memory ? n : std::min(n, scratch.size());
      const char* p = memory ? take(k) : (readExact(scratch.data(), k) ? scratch.data() : nullptr);
      if (p == nullptr)
        return false;
      crc.update(asFormBytes(p, k));
      if (peek.size() < FORM_PEEK_BYTES)
        peek.append(p, std::min(k, FORM_PEEK_BYTES - peek.size()));
      n -= k;
    }
    return true;
  }

  // Puts the stream at offset from the start of the form.
  void seek(uint64_t to)
  {
    offset = to;
    if (!memory) {
      in.clear();
      in.seekg(start + std::streamoff(to));
    }
  }

  // Leaves the stream itself at offset from the start of the form (memory reads do not move it).
  void settle(uint64_t to)
  {
    offset = to;
    in.clear();
    in.seekg(start + std::streamoff(to));
  }

private:
  std::istream& in;
  bool file = false;
  std::streampos start = std::streampos(-1);
  std::optional<std::span<const char>> memory;
  uint64_t offset = 0;
};

// What the first pass learns of a form.
struct CheckedFormLayout
{
  uint64_t contentBytes = 0;
  uint64_t formBytes = 0;
  uint64_t checkValue = 0;
};

// The class a saved-object header at the start of content names, if it holds one.
std::string headerClassName(const std::string& content)
{
  if (content.size() < 12 || loadFormLe32(content.data()) != CheckedForm::EARLIER_MAGIC)
    return "";
  const uint32_t stored = loadFormLe32(content.data() + 8);
  if (stored < 2 || stored > 100 || content.size() < 12 + stored)
    return "";
  const std::string name = content.substr(12, stored - 1);
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
  return printable ? name : "";
}

// The same, as messages show it (SaveableHeader::describeClassName).
std::string classNamedBy(const std::string& content)
{
  const std::string name = headerClassName(content);
  return name.empty() ? name : SaveableHeader::describeClassName(name);
}

// FormReadBuf gives the content of a checked form whose first pass succeeded, block by block.
// It can be repositioned: backwards by reading the content again from its first block.
class FormReadBuf : public CheckedContentBuf
{
public:
  FormReadBuf(FormSource& source, const CheckedFormLayout& layout) : source(source), layout(layout)
  {
    // No larger than the content: a small form needs no 64 KiB to clear and wipe.
    if (!source.inMemory())
      buffer.resize(static_cast<std::size_t>(std::min<uint64_t>(FORM_BUFFER_BYTES, layout.contentBytes)));
    restart();
  }

  // The content may be a secret key.
  ~FormReadBuf() override { ckks::secureWipe(std::span<char>(buffer)); }
  FormReadBuf(const FormReadBuf&) = delete;
  FormReadBuf& operator=(const FormReadBuf&) = delete;

  // The content bytes not read yet.
  uint64_t left() const { return layout.contentBytes - position(); }

protected:
  int_type underflow() override
  {
    if (gptr() < egptr())
      return traits_type::to_int_type(*gptr());
    return fill() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }

  std::streamsize xsgetn(char* s, std::streamsize count) override
  {
    auto n = static_cast<std::size_t>(count);
    std::size_t got = 0;
    while (got < n) {
      if (gptr() == egptr()) {
        // A large read of a stream goes to the caller's memory directly.
        if (!source.inMemory() && n - got >= std::max<std::size_t>(buffer.size(), 1) && openBlock()) {
          releaseArea();
          const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(blockLeft, n - got));
          if (!source.readExact(s + got, k))
            throw std::runtime_error("a saved form changed while it was read");
          blockLeft -= k;
          before += k;
          got += k;
          continue;
        }
        if (!fill())
          break;
      }
      const std::size_t k = std::min(n - got, static_cast<std::size_t>(egptr() - gptr()));
      std::memcpy(s + got, gptr(), k);
      gbump(static_cast<int>(k));
      got += k;
    }
    return static_cast<std::streamsize>(got);
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if ((which & std::ios_base::in) == 0)
      return pos_type(off_type(-1));
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? static_cast<off_type>(position())
                                                      : static_cast<off_type>(layout.contentBytes);
    return seekpos(pos_type(base + off), which);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    const auto to = static_cast<off_type>(pos);
    if ((which & std::ios_base::in) == 0 || to < 0 || static_cast<uint64_t>(to) > layout.contentBytes)
      return pos_type(off_type(-1));
    const auto target = static_cast<uint64_t>(to);
    const auto areaBytes = static_cast<uint64_t>(egptr() - eback());
    if (target >= before && target <= before + areaBytes) {
      setg(eback(), eback() + (target - before), egptr());
      return pos_type(to);
    }
    if (target < before)
      restart();
    // Forward within the content: within the bytes at hand, else block by block.
    while (position() < target) {
      if (gptr() == egptr() && !fill())
        return pos_type(off_type(-1));
      const uint64_t k = std::min<uint64_t>(target - position(), static_cast<uint64_t>(egptr() - gptr()));
      gbump(static_cast<int>(k));
    }
    return pos_type(to);
  }

private:
  uint64_t position() const { return before + static_cast<uint64_t>(gptr() - eback()); }

  void restart()
  {
    source.seek(4);
    before = 0;
    blockLeft = 0;
    ended = false;
    setg(nullptr, nullptr, nullptr);
  }

  // Makes sure a block with bytes left is open; false at the end of the content.
  bool openBlock()
  {
    while (blockLeft == 0) {
      if (ended)
        return false;
      std::array<char, 4> length{};
      if (!source.readExact(length.data(), length.size()))
        throw std::runtime_error("a saved form changed while it was read");
      blockLeft = loadFormLe32(length.data());
      ended = blockLeft == 0;
    }
    return true;
  }

  // Counts the bytes of the get area as read before it and empties it.
  void releaseArea()
  {
    before += static_cast<uint64_t>(egptr() - eback());
    setg(nullptr, nullptr, nullptr);
  }

  // Takes the next bytes of the content into the get area; false at its end.
  bool fill()
  {
    releaseArea();
    if (!openBlock())
      return false;
    char* p = nullptr;
    std::size_t k = 0;
    if (source.inMemory()) {
      k = static_cast<std::size_t>(blockLeft);
      // Never written through: std::streambuf's pointers are only not const.
      p = const_cast<char*>(source.take(k));
    } else {
      k = static_cast<std::size_t>(std::min<uint64_t>(blockLeft, buffer.size()));
      p = source.readExact(buffer.data(), k) ? buffer.data() : nullptr;
    }
    if (p == nullptr)
      throw std::runtime_error("a saved form changed while it was read");
    blockLeft -= k;
    setg(p, p, p + k);
    return true;
  }

  FormSource& source;
  CheckedFormLayout layout;
  std::vector<char> buffer;
  uint64_t before = 0; // content bytes before the get area
  uint64_t blockLeft = 0;
  bool ended = false;
};

// The fix of a saved form whose bytes are not those that were saved.
constexpr const char* FORM_FIX =
    " Give the bytes that save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).";

// A secret key's form is named "secret key" by its reader and "SECRETKEY" by its header; it is
// written by its own calls, not by save_to_buffer or save_to_file.
bool isSecretKeyForm(const std::string& what) { return what == "secret key" || what == "SECRETKEY"; }

// The fix of a damaged form named what.
std::string formFix(const std::string& what)
{
  return isSecretKeyForm(what) ? " Give the bytes that save_secret_key returned (or the file that "
                                 "save_secret_key_to_file wrote), unchanged (an undamaged copy)."
                               : FORM_FIX;
}

// The fix of an empty form named what: the bytes or the file it was saved as.
std::string emptyFormFix(const std::string& what)
{
  return isSecretKeyForm(what) ? " Give the bytes that save_secret_key returned, or the file that "
                                 "save_secret_key_to_file wrote."
                               : " Give the bytes that save_to_buffer returned, or the file that save_to_file wrote.";
}

// Returns the refusal of a form named what.
std::runtime_error formRefusal(const std::string& what, const std::string& reason)
{
  return std::runtime_error(what + ": " + reason);
}

// FormEndFailure is the refusal of a form in a file that ends too soon: a failed read, which the
// file's reader reports with the file's name, its size and the size reading needs. Its text is the
// refusal alone.
class FormEndFailure : public std::ios_base::failure
{
public:
  explicit FormEndFailure(const std::string& text) : std::ios_base::failure(text), text(text) {}
  const char* what() const noexcept override { return text.c_str(); }

private:
  std::string text;
};

// Throws the refusal of a form that ends too soon (for a file, as a failed read).
[[noreturn]] void throwTruncated(const FormSource& source, const std::string& what, const std::string& reason)
{
  if (source.isFile())
    throw FormEndFailure(what + ": " + reason);
  throw formRefusal(what, reason);
}

// The name of a form in messages: what, "secret key" for the secret key's header, or "saved object".
std::string formName(const std::string& what)
{
  if (what.empty())
    return "saved object";
  return isSecretKeyForm(what) ? std::string("secret key") : what;
}

// The first pass: checks the magic, follows the blocks to the end mark and compares the check
// value, reading every byte once; leaves source at the first block.
CheckedFormLayout verifyForm(FormSource& source, const std::string& what)
{
  if (!source.seekable())
    throw formRefusal(formName(what), "the input stream cannot be repositioned, which checking the saved form before "
                                      "reading it needs");
  std::array<char, 4> word{};
  const std::string truncated =
      "the saved form is truncated or damaged (it ends before its check value)." + formFix(what);
  // The least form is its magic, the end mark and the check value, with no block.
  constexpr std::size_t leastFormBytes = 4 + 4 + 8;
  const std::string head = source.readUpTo(word.size());
  if (head.size() < word.size())
    throwTruncated(source, formName(what),
                   head.empty() ? "the saved form is empty: it holds no bytes." + emptyFormFix(what)
                                : "the saved form is too short: it holds " + std::to_string(head.size()) +
                                      (head.size() == 1 ? " byte" : " bytes") + ", where a saved form has at least " +
                                      std::to_string(leastFormBytes) + "." + formFix(what));
  std::memcpy(word.data(), head.data(), word.size());
  const uint32_t magic = loadFormLe32(word.data());
  if (magic == CheckedForm::EARLIER_MAGIC) {
    // Such a form starts with the saved-object header, which names its class.
    const std::string cls =
        what.empty() ? classNamedBy(std::string(word.data(), word.size()) + source.readUpTo(FORM_PEEK_BYTES)) : what;
    throw formRefusal(formName(cls.empty() ? what : cls),
                      "the saved form has no check value: it was saved by an earlier release of this library, whose "
                      "saved forms are no longer loaded; make it again and save it with this release");
  }
  if (magic != CheckedForm::MAGIC) {
    std::ostringstream msg;
    msg << "Input file is corrupt, or not an Orvane file. First 4 bytes are " << std::hex << std::setfill('0');
    for (std::size_t i = 0; i < word.size(); ++i)
      msg << (i == 0 ? "" : " ") << std::setw(2) << static_cast<unsigned>(static_cast<unsigned char>(word[i]));
    msg << ". Orvane saved objects start with 4f 52 56 43 (\"ORVC\")." << formFix(what);
    throw formRefusal(formName(what), msg.str());
  }
  Crc64 crc;
  crc.update(asFormBytes(word.data(), word.size()));
  std::vector<char> scratch;
  std::string peek;
  // What the first pass held of the content may be a secret key.
  struct Wipe
  {
    std::vector<char>& scratch;
    std::string& peek;
    ~Wipe()
    {
      ckks::secureWipe(std::span<char>(scratch));
      ckks::secureWipe(peek.data(), peek.size());
    }
  } wipe{scratch, peek};
  // A polymorphic load names the class that the content's header names, if it is readable.
  const auto named = [&] {
    if (!what.empty())
      return what;
    const std::string cls = classNamedBy(peek);
    return cls.empty() ? std::string("saved object") : cls;
  };
  CheckedFormLayout layout;
  while (true) {
    if (!source.readExact(word.data(), word.size()))
      throwTruncated(source, named(), truncated);
    crc.update(asFormBytes(word.data(), word.size()));
    const uint32_t n = loadFormLe32(word.data());
    if (n == 0)
      break;
    if (n > CheckedForm::MAX_BLOCK_BYTES)
      throw formRefusal(named(), "the saved form is damaged (a block of " + std::to_string(n) +
                                     " bytes, more than the largest of " +
                                     std::to_string(CheckedForm::MAX_BLOCK_BYTES) + ")." + formFix(what));
    if (!source.hash(n, crc, scratch, peek))
      throwTruncated(source, named(), truncated);
    layout.contentBytes += n;
  }
  std::array<char, 8> check{};
  if (!source.readExact(check.data(), check.size()))
    throwTruncated(source, named(), truncated);
  if (ckks::loadLe64(reinterpret_cast<const std::byte*>(check.data())) != crc.value())
    throw formRefusal(named(), "the saved form is damaged (its check value does not match its bytes)." + formFix(what));
  layout.formBytes = source.position();
  layout.checkValue = crc.value();
  return layout;
}

} // namespace

CheckedFormWriter::CheckedFormWriter(std::ostream& out)
    : buf(std::make_unique<FormWriteBuf>(out)), stream(std::make_unique<std::ostream>(buf.get()))
{
  stream->exceptions(std::ios_base::badbit | std::ios_base::failbit);
}

CheckedFormWriter::~CheckedFormWriter() = default;

std::ostream& CheckedFormWriter::content() { return *stream; }

void CheckedFormWriter::finish()
{
  stream->flush();
  static_cast<FormWriteBuf&>(*buf).finish();
}

uint64_t CheckedFormWriter::getCheckValue() const { return static_cast<const FormWriteBuf&>(*buf).checkValue; }

struct CheckedFormReader::State
{
  State(std::istream& in, const std::string& what)
      : what(what), source(in), layout(verifyForm(source, what)), buf(source, layout), content(&buf)
  {
    content.exceptions(in.exceptions() | std::ios_base::badbit);
  }

  std::string what;
  FormSource source;
  CheckedFormLayout layout;
  FormReadBuf buf;
  std::istream content;
};

CheckedFormReader::CheckedFormReader(std::istream& in, const std::string& what)
    : state(std::make_unique<State>(in, what))
{}

CheckedFormReader::~CheckedFormReader() = default;

std::istream& CheckedFormReader::content() { return state->content; }

uint64_t CheckedFormReader::getCheckValue() const { return state->layout.checkValue; }

void CheckedFormReader::finish()
{
  if (state->buf.left() != 0)
    throw formRefusal(formName(state->what), "the saved form holds " + std::to_string(state->buf.left()) +
                                                 " bytes after those its reader took");
  state->source.settle(state->layout.formBytes);
}

void CheckedForm::write(std::ostream& out, const Writer& write)
{
  if (isContent(out)) {
    write(out);
    return;
  }
  CheckedFormWriter writer(out);
  write(writer.content());
  writer.finish();
}

void CheckedForm::refuseBytesAfter(std::string_view buffer, std::size_t left, const std::string& what)
{
  if (left == 0)
    return;
  // The class that the header at the start of the first block names (a checked form), or at the
  // start of the buffer (an object with a plain form).
  std::string cls;
  if (buffer.size() >= 8 && loadFormLe32(buffer.data()) == CheckedForm::MAGIC)
    cls = classNamedBy(std::string(buffer.substr(8, FORM_PEEK_BYTES)));
  else
    cls = classNamedBy(std::string(buffer.substr(0, FORM_PEEK_BYTES)));
  const std::string name = formName(cls.empty() ? what : cls);
  const bool key = isSecretKeyForm(name);
  const std::string given = SaveableHeader::getSourceWord() == "File"
                                ? std::string("a file holds one saved object). Give exactly the file that ") +
                                      (key ? "save_secret_key_to_file" : "save_to_file") + " wrote"
                                : std::string("a buffer holds one saved object). Give exactly the bytes that ") +
                                      (key ? "save_secret_key" : "save_to_buffer") + " returned";
  throw formRefusal(name, "the saved form is damaged (" + std::to_string(left) +
                              (left == 1 ? " byte follows" : " bytes follow") + " its end, where " + given +
                              ", unchanged, without bytes appended.");
}

std::string CheckedForm::getSavedClassName(std::string_view buffer)
{
  if (buffer.size() >= 8 && loadFormLe32(buffer.data()) == MAGIC) {
    const std::string content(buffer.substr(8, FORM_PEEK_BYTES));
    const std::string name = headerClassName(content);
    // A table field's form has no header of its own: its count of tiles (8 bytes), then the first
    // tile's header.
    if (name.empty() && content.size() >= 12 && loadFormLe32(content.data() + 4) == 0 &&
        loadFormLe32(content.data() + 8) == EARLIER_MAGIC)
      return "Field";
    return name;
  }
  if (buffer.size() >= 4 && loadFormLe32(buffer.data()) == EARLIER_MAGIC)
    return headerClassName(std::string(buffer.substr(0, FORM_PEEK_BYTES)));
  return "";
}

namespace {

// formBytesBefore returns the bytes of the checked form at the start of size bytes, which wordAt
// reads 4 at a time (wordAt(at) for the bytes at..at+3), following the blocks' lengths alone; 0
// where they hold no complete checked form.
template <typename WordAt>
uint64_t formBytesBefore(uint64_t size, const WordAt& wordAt)
{
  if (size < 4 || wordAt(0) != CheckedForm::MAGIC)
    return 0;
  uint64_t at = 4;
  while (true) {
    if (size - at < 4)
      return 0;
    const uint32_t n = wordAt(at);
    at += 4;
    if (n == 0)
      break;
    if (n > CheckedForm::MAX_BLOCK_BYTES || size - at < n)
      return 0;
    at += n;
  }
  return size - at < 8 ? 0 : at + 8;
}

} // namespace

void CheckedForm::refuseBytesAfterForm(std::string_view buffer, const std::string& what)
{
  const uint64_t form = formBytesBefore(buffer.size(), [&](uint64_t at) { return loadFormLe32(buffer.data() + at); });
  if (form != 0)
    refuseBytesAfter(buffer, buffer.size() - form, what);
}

void CheckedForm::refuseBytesAfterForm(std::istream& file, uint64_t size, const std::string& what)
{
  std::array<char, 4> word{};
  const uint64_t form = formBytesBefore(size, [&](uint64_t at) {
    file.seekg(static_cast<std::streamoff>(at));
    file.read(word.data(), word.size());
    return loadFormLe32(word.data());
  });
  file.seekg(0);
  if (form == 0 || form == size)
    return;
  // The first bytes name the class; they may hold a secret key's first bytes.
  std::string start(std::min<uint64_t>(size, 8 + FORM_PEEK_BYTES), '\0');
  file.read(start.data(), static_cast<std::streamsize>(start.size()));
  file.seekg(0);
  struct Wipe
  {
    std::string& bytes;
    ~Wipe() { ckks::secureWipe(bytes.data(), bytes.size()); }
  } wipe{start};
  refuseBytesAfter(start, size - form, what);
}

void CheckedForm::read(std::istream& in, const std::string& what, const Reader& read)
{
  if (isContent(in)) {
    read(in);
    return;
  }
  CheckedFormReader reader(in, what);
  read(reader.content());
  reader.finish();
}

bool CheckedForm::isContent(const std::ios& stream)
{
  return dynamic_cast<const CheckedContentBuf*>(stream.rdbuf()) != nullptr;
}

} // namespace orvane
