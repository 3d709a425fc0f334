#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace orvane {

/// CheckedContentBuf is a stream buffer whose bytes a check value already covers: the content
/// of a checked form, the body of a CheckedFile. An object saved or loaded through it is
/// written and read plain, without a checked form of its own.
class CheckedContentBuf : public std::streambuf
{};

/// CheckedForm frames a whole saved form (an object, a context, a secret key, a storage buffer)
/// with one check value over every byte of it, so that a damaged byte is found before any byte
/// of the form is used. Layout, integers little-endian:
///   u32  magic MAGIC (the bytes "ORVC")
///   the content, in blocks: u32 length n (1 to MAX_BLOCK_BYTES), then n bytes
///   u32  0, the end of the content
///   u64  check value: Crc64 of every byte before it, from the magic to the end mark
/// The content is what the object writes: its saved-object header (magic "ORVN", version, class
/// and context id) and its fields. An object saved inside the content of another (the tiles of
/// a tile tensor) is written plain: the outer check value covers it.
///
/// Writing streams: the content goes out in blocks as it is written (small writes gathered in
/// a 64 KiB buffer, large ones passed on as they are), never held whole. Reading checks first:
/// a first pass follows the blocks and computes the check value (straight from memory for a
/// memory stream), and only when it matches does the reader run on the content, so that no
/// damaged byte is ever used, not even as a count. The input stream must be repositionable
/// (a file, a buffer).
///
/// A form saved by an earlier release starts with the saved-object header itself (magic "ORVN")
/// and carries no check value: it is refused, with a message that says so.
class CheckedForm
{
public:
  /// The magic of a checked form: the bytes "ORVC".
  static constexpr uint32_t MAGIC = 0x4356524Fu;
  /// The first four bytes of a form saved by an earlier release (the saved-object header's
  /// magic, "ORVN"): it differs from MAGIC in every byte, so no damaged byte turns one into the other.
  static constexpr uint32_t EARLIER_MAGIC = 0x4F52564Eu;
  /// The largest block.
  static constexpr uint32_t MAX_BLOCK_BYTES = uint32_t(1) << 24;

  using Writer = std::function<void(std::ostream&)>;
  using Reader = std::function<void(std::istream&)>;

  /// Writes the checked form of the content that write produces. When out is already the
  /// content of a form being written, write runs on out directly. Nothing reaches out before
  /// 64 KiB of content or the end, so a writer that refuses early leaves out as it was.
  /// @throws whatever write throws; std::ios_base::failure when out fails.
  static void write(std::ostream& out, const Writer& write);

  /// Checks the form at in's position, then runs read on its content and leaves in just after
  /// the form. When in is already the content of a form being read, read runs on in directly.
  /// @param what How messages name the object ("CTile"); empty: "saved object", with the class
  ///        that the content's saved-object header names when it has one. A secret key's form
  ///        ("secret key") names save_secret_key and save_secret_key_to_file in its fixes instead
  ///        of save_to_buffer and save_to_file.
  /// @throws std::runtime_error "<what>: the saved form is damaged (<what was found>)" for a
  ///         check value that differs or a broken block structure; "<what>: the saved form is
  ///         truncated or damaged (it ends before its check value)", "<what>: the saved form is
  ///         empty: it holds no bytes. Give the bytes that save_to_buffer returned, or the file that
  ///         save_to_file wrote." or "<what>: the saved form is too short: it holds <n> bytes, where
  ///         a saved form has at least 16. ..." (std::ios_base::failure with the same text when in reads a
  ///         file, which the file's reader reports naming the file); "<what>: the saved form has
  ///         no check value: ..." for a form of an earlier release; "<what>: Input file is corrupt,
  ///         or not an Orvane file. ..." for other first bytes; "<what>: the input stream cannot be
  ///         repositioned, ..."; "<what>: the saved form holds <n> bytes after those its reader
  ///         took"; std::runtime_error "a saved form changed while it was read"; whatever read
  ///         throws.
  static void read(std::istream& in, const std::string& what, const Reader& read);

  /// Returns whether stream is the content of a form being written or read (its buffer is a
  /// CheckedContentBuf).
  static bool isContent(const std::ios& stream);

  /// Refuses bytes after the saved object of a buffer given whole to a load (one saved object):
  /// more bytes mean a damaged or wrong buffer. Only the outermost load of a buffer may check
  /// this; a stream may hold several objects in sequence. Within a SaveableHeader::FileReadScope
  /// the buffer is the start of a file, which holds one saved object too: the message says so and
  /// names save_to_file (save_secret_key_to_file) in the fix.
  /// @param buffer The whole buffer.
  /// @param left The bytes of it that its load left unread.
  /// @param what How messages name the object when the buffer's header names no class (a plain
  ///        form); empty: "saved object".
  /// @throws std::runtime_error "<class>: the saved form is damaged (<n> bytes follow its end) ..."
  ///         when left is not 0; the class is the one the buffer's header names ("secret key" for
  ///         a secret key's, whose fix names save_secret_key), else what.
  static void refuseBytesAfter(std::string_view buffer, std::size_t left, const std::string& what = "");

  /// Returns the class that the saved-object header of buffer names, for a buffer that starts with a
  /// checked form or with a form of an earlier release; empty for other bytes (a plain form).
  static std::string getSavedClassName(std::string_view buffer);

  /// Refuses a buffer given whole to a load whose checked form ends before the buffer does, before
  /// any byte is used: it follows the blocks' lengths alone. A buffer that holds no complete checked
  /// form passes (its load reports it).
  /// @throws as refuseBytesAfter.
  static void refuseBytesAfterForm(std::string_view buffer, const std::string& what = "");

  /// As refuseBytesAfterForm, for the saved form at the start of a file of size bytes that file
  /// reads (repositionable): it reads the length of each block and the first bytes, and leaves
  /// file at its start. Call it within a SaveableHeader::FileReadScope.
  /// @throws as refuseBytesAfter; file's errors.
  static void refuseBytesAfterForm(std::istream& file, uint64_t size, const std::string& what = "");
};

/// CheckedFormWriter writes one checked form on out (CheckedForm): content() takes the content,
/// finish() writes the end. A writer not finished leaves a form that no reader accepts.
class CheckedFormWriter
{
public:
  explicit CheckedFormWriter(std::ostream& out);
  ~CheckedFormWriter();
  CheckedFormWriter(const CheckedFormWriter&) = delete;
  CheckedFormWriter& operator=(const CheckedFormWriter&) = delete;

  /// Returns the stream of the content (exceptions on the bad and fail states).
  std::ostream& content();
  /// Writes what is left of the content, the end mark and the check value.
  /// @throws std::ios_base::failure when out fails.
  void finish();
  /// Returns the check value that finish wrote (0 before it).
  uint64_t getCheckValue() const;

private:
  std::unique_ptr<CheckedContentBuf> buf;
  std::unique_ptr<std::ostream> stream;
};

/// CheckedFormReader reads one checked form from in (CheckedForm): the constructor checks it
/// whole, content() then gives its content, and finish() leaves in just after the form.
class CheckedFormReader
{
public:
  /// Checks the form at in's position.
  /// @param what How messages name the object (as CheckedForm::read).
  /// @throws as CheckedForm::read, for the form itself.
  CheckedFormReader(std::istream& in, const std::string& what);
  ~CheckedFormReader();
  CheckedFormReader(const CheckedFormReader&) = delete;
  CheckedFormReader& operator=(const CheckedFormReader&) = delete;

  /// Returns the stream of the content: its exception mask is in's with the bad state added.
  std::istream& content();
  /// Returns the form's check value (checked against its bytes).
  uint64_t getCheckValue() const;
  /// Refuses content left unread, then puts in just after the form.
  /// @throws std::runtime_error "<what>: the saved form holds <n> bytes after those its reader took".
  void finish();

private:
  struct State;
  std::unique_ptr<State> state;
};

} // namespace orvane
