// The only file of the project that includes HDF5: the object-oriented interface of the
// library's own release (checked against the headers it was built with).

#include "ai/weights/H5Parser.h"

#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <H5Cpp.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace orvane {

struct H5Parser::Impl
{
  H5::H5File file;
  // The file as messages name it: its path, or empty for a stream that is no file.
  std::string source;

  // Returns a data set's path as messages name it: with the file it lies in.
  std::string name(const std::string& path) const { return source.empty() ? path : path + " in file " + source; }
};

namespace {

// H5Image is the driver information of a file held in memory: its bytes, shared with every copy
// of the access properties and with the open file.
using H5Image = std::shared_ptr<const std::string>;

// H5ReadOnlyFile is a file of the reader's file driver: the library's part first, then the
// descriptor (-1 for a file in memory), the bytes of a file in memory, the end of the address
// space the library set and the file's size.
struct H5ReadOnlyFile
{
  H5FD_t pub;
  int fd;
  H5Image* image;
  haddr_t eoa;
  haddr_t eof;
};

void* h5DriverCopyImage(const void* info) { return new H5Image(*static_cast<const H5Image*>(info)); }

herr_t h5DriverFreeImage(void* info)
{
  delete static_cast<H5Image*>(info);
  return 0;
}

H5FD_t* h5DriverOpen(const char* name, unsigned flags, hid_t fapl, haddr_t)
{
  if ((flags & (H5F_ACC_RDWR | H5F_ACC_CREAT | H5F_ACC_TRUNC)) != 0)
    return nullptr;
  // A file in memory: its bytes are read where they are, no file is written.
  if (const auto* image = static_cast<const H5Image*>(H5Pget_driver_info(fapl)); image != nullptr && *image) {
    auto* file = new H5ReadOnlyFile{};
    file->fd = -1;
    file->image = new H5Image(*image);
    file->eof = static_cast<haddr_t>((*image)->size());
    return &file->pub;
  }
  // Never blocking: a FIFO put in place of the file after the caller's check is refused below.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  auto* file = new H5ReadOnlyFile{};
  file->fd = fd;
  file->eof = static_cast<haddr_t>(st.st_size);
  return &file->pub;
}

herr_t h5DriverClose(H5FD_t* file)
{
  auto* f = reinterpret_cast<H5ReadOnlyFile*>(file);
  if (f->fd >= 0)
    ::close(f->fd);
  delete f->image;
  delete f;
  return 0;
}

// The driver offers none of the library's optional features: no metadata accumulation, no sieve.
herr_t h5DriverQuery(const H5FD_t*, unsigned long* flags)
{
  *flags = 0;
  return 0;
}

haddr_t h5DriverGetEoa(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const H5ReadOnlyFile*>(file)->eoa; }

herr_t h5DriverSetEoa(H5FD_t* file, H5FD_mem_t, haddr_t addr)
{
  reinterpret_cast<H5ReadOnlyFile*>(file)->eoa = addr;
  return 0;
}

haddr_t h5DriverGetEof(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const H5ReadOnlyFile*>(file)->eof; }

// Reads size bytes at addr, within the address space the library set; bytes past the end of the
// file read as zeros (as the library's own driver gives them).
herr_t h5DriverRead(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer)
{
  const auto* f = reinterpret_cast<const H5ReadOnlyFile*>(file);
  if (addr + size < addr || addr + size > f->eoa)
    return -1;
  auto* out = static_cast<char*>(buffer);
  if (f->image != nullptr) {
    const std::string& bytes = **f->image;
    const size_t n = addr >= bytes.size() ? 0 : std::min<size_t>(size, bytes.size() - addr);
    std::memcpy(out, bytes.data() + addr, n);
    std::memset(out + n, 0, size - n);
    return 0;
  }
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(f->fd, out + done, size - done, static_cast<off_t>(addr + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0) {
      std::memset(out + done, 0, size - done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

herr_t h5DriverWrite(H5FD_t*, H5FD_mem_t, hid_t, haddr_t, size_t, const void*) { return -1; }

// h5ReadOnlyDriver returns the reader's file driver, registered once: plain reads of a regular file
// opened read-only, or of bytes in memory (the driver information, an H5Image). The library's own
// drivers pass metadata through its accumulator, which on some damaged files copies from a null
// buffer and crashes the process; without the feature, such files fail with an error.
hid_t h5ReadOnlyDriver()
{
  static const H5FD_class_t driver = [] {
    H5FD_class_t d{};
    d.name = "orvane_read_only";
    d.maxaddr = static_cast<haddr_t>(INT64_MAX);
    d.fapl_size = sizeof(H5Image);
    d.fapl_copy = h5DriverCopyImage;
    d.fapl_free = h5DriverFreeImage;
    d.fc_degree = H5F_CLOSE_WEAK;
    d.open = h5DriverOpen;
    d.close = h5DriverClose;
    d.query = h5DriverQuery;
    d.get_eoa = h5DriverGetEoa;
    d.set_eoa = h5DriverSetEoa;
    d.get_eof = h5DriverGetEof;
    d.read = h5DriverRead;
    d.write = h5DriverWrite;
    const H5FD_mem_t map[] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(map), std::end(map), std::begin(d.fl_map));
    return d;
  }();
  static const hid_t id = H5FDregister(&driver);
  if (id < 0)
    throw std::runtime_error("cannot register the HDF5 file driver");
  return id;
}

// H5Id owns an identifier of the HDF5 C interface and closes it with its close function.
class H5Id
{
public:
  H5Id(hid_t id, herr_t (*close)(hid_t)) : id(id), close(close) {}
  ~H5Id()
  {
    if (id >= 0)
      close(id);
  }
  H5Id(H5Id&& other) noexcept : id(std::exchange(other.id, -1)), close(other.close) {}
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  H5Id& operator=(H5Id&&) = delete;
  hid_t get() const { return id; }
  bool valid() const { return id >= 0; }

private:
  hid_t id;
  herr_t (*close)(hid_t);
};

// h5ErrorText returns what the HDF5 library's error stack says about its last failure (the
// outermost and the innermost description) and clears the stack.
std::string h5ErrorText()
{
  std::vector<std::string> descriptions;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* error, void* data) -> herr_t {
        if (error->desc != nullptr)
          static_cast<std::vector<std::string>*>(data)->push_back(error->desc);
        return 0;
      },
      &descriptions);
  H5Eclear2(H5E_DEFAULT);
  if (descriptions.empty())
    return "unknown HDF5 error";
  if (descriptions.size() == 1)
    return descriptions.front();
  return descriptions.front() + " (" + descriptions.back() + ")";
}

// h5InnermostError returns the innermost description of the HDF5 library's error stack (the
// cause, such as "file signature not found") and clears the stack.
std::string h5InnermostError()
{
  std::string innermost;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* error, void* data) -> herr_t {
        if (error->desc != nullptr && error->desc[0] != '\0')
          *static_cast<std::string*>(data) = error->desc;
        return 0;
      },
      &innermost);
  H5Eclear2(H5E_DEFAULT);
  return innermost.empty() ? "the HDF5 library gives no reason" : innermost;
}

// h5OpenReadOnly checks the library against the headers, switches its error printing off and
// opens the file read-only through the reader's driver: the file at path, or the bytes of image
// when it holds any. A file the library cannot open is thrown as a std::runtime_error "<shown>:
// <the library's innermost reason>".
void h5OpenReadOnly(H5::H5File& file, const std::string& path, const std::string& shown, const H5Image& image = {})
{
  H5check_version(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE);
  H5open();
  H5::Exception::dontPrint();
  H5Eclear2(H5E_DEFAULT);
  H5::FileAccPropList access;
  // Always given, even empty: asking the library for an absent one would leave an error behind.
  access.setDriver(h5ReadOnlyDriver(), &image);
  try {
    file.openFile(path, H5F_ACC_RDONLY, access);
  } catch (const H5::Exception&) {
    // The interface's exception names the call only; the library's error stack holds the cause.
    throw std::runtime_error(shown + ": " + h5InnermostError());
  }
}

// h5Fail throws the HDF5 library's last failure as a std::runtime_error naming the data set.
[[noreturn]] void h5Fail(const std::string& path, const std::string& what)
{
  throw std::runtime_error("Reading HDF5 data failed under path: " + path + ": " + what + ": " + h5ErrorText());
}

// What a damaged file's refusal ends with: the bytes changed after the writer saved them, so only
// another copy or a new save helps.
const char* const H5_DAMAGED_FIX = ": the file is damaged (its bytes are not those its writer saved): give an "
                                   "undamaged copy of it, or save the weights again";

// h5Refuse throws the refusal of a data set for the reason given; a reason "damaged ..." says
// what to do (H5_DAMAGED_FIX).
[[noreturn]] void h5Refuse(const std::string& reason, const std::string& path, const std::string& detail = "")
{
  const bool damaged = reason.rfind("damaged ", 0) == 0;
  throw std::runtime_error("Reading HDF5 data failed, " + reason + " under path: " + path +
                           (detail.empty() ? "" : " (" + detail + ")") + (damaged ? H5_DAMAGED_FIX : ""));
}

// h5DenyExternalLink is the external-link traversal callback of every lookup: it refuses, so that
// the library never opens a file named inside this one.
herr_t h5DenyExternalLink(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) { return -1; }

// A prefix under which no file can exist ("/dev/null" is no directory): relative names of external
// raw storage and of virtual sources resolve to nothing.
constexpr const char* H5_NO_FILE_PREFIX = "/dev/null/";

// Soft links followed in one lookup, at most (the library's own default).
constexpr int H5_MAX_SOFT_LINKS = 16;

// Largest stored soft-link value accepted.
constexpr std::size_t H5_MAX_LINK_VALUE = 4096;

// h5AccessProperties returns data-set access properties that keep the library inside the file:
// external links are refused, soft links are bounded, and external raw storage and virtual
// sources are looked for under a prefix where no file exists.
H5Id h5AccessProperties()
{
  H5Id dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  if (!dapl.valid() || H5Pset_elink_cb(dapl.get(), h5DenyExternalLink, nullptr) < 0 ||
      H5Pset_nlinks(dapl.get(), H5_MAX_SOFT_LINKS) < 0 || H5Pset_efile_prefix(dapl.get(), H5_NO_FILE_PREFIX) < 0 ||
      H5Pset_virtual_prefix(dapl.get(), H5_NO_FILE_PREFIX) < 0)
    throw std::runtime_error("Reading HDF5 data failed, cannot set access properties: " + h5ErrorText());
  return dapl;
}

// h5SplitPath returns the names of a path's components ("a//b/" gives a, b; "." is dropped).
std::vector<std::string> h5SplitPath(const std::string& path)
{
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos)
      end = path.size();
    if (end > begin && path.compare(begin, end - begin, ".") != 0)
      parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

std::string h5JoinPath(const std::vector<std::string>& parts)
{
  std::string joined;
  for (const std::string& part : parts)
    joined += "/" + part;
  return joined.empty() ? "/" : joined;
}

// H5LinkResolver resolves a path of the file through hard and soft links only, without letting the
// library traverse any link itself: each component is looked up in the group reached so far by
// hard links; a soft link's value is resolved the same way (from the root when absolute, from the
// link's group otherwise); an external or user-defined link is refused, naming the data set's path.
class H5LinkResolver
{
public:
  // path is resolved; its messages name it as shown (the path with its file).
  H5LinkResolver(hid_t file, hid_t lapl, const std::string& path, const std::string& shown)
      : file(file), lapl(lapl), toResolve(path), path(shown)
  {}

  // Returns the path of hard links the given path leads to, or nothing when an object is missing.
  std::optional<std::string> resolve()
  {
    std::vector<std::string> reached;
    if (!follow(reached, h5SplitPath(toResolve)))
      return std::nullopt;
    return h5JoinPath(reached);
  }

private:
  hid_t file;
  hid_t lapl;
  const std::string& toResolve;
  const std::string& path;
  int softLinks = 0;

  // follow appends the hard-link components that parts lead to from reached; false when missing.
  bool follow(std::vector<std::string>& reached, const std::vector<std::string>& parts)
  {
    for (const std::string& part : parts) {
      if (!intactGroup(h5JoinPath(reached)))
        return false;
      std::vector<std::string> next = reached;
      next.push_back(part);
      const std::string name = h5JoinPath(next);
      // Every component but the last is a hard link to a group here: the lookup traverses none.
      const htri_t exists = H5Lexists(file, name.c_str(), lapl);
      if (exists <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
      }
      H5L_info_t info;
      if (H5Lget_info(file, name.c_str(), &info, lapl) < 0)
        h5Fail(path, "link " + name);
      if (info.type == H5L_TYPE_HARD) {
        reached = std::move(next);
      } else if (info.type == H5L_TYPE_SOFT) {
        if (++softLinks > H5_MAX_SOFT_LINKS)
          h5Refuse("too many soft links", path, "more than " + std::to_string(H5_MAX_SOFT_LINKS));
        const std::string target = linkValue(name, info.u.val_size);
        if (!target.empty() && target.front() == '/')
          reached.clear();
        if (!follow(reached, h5SplitPath(target)))
          return false;
      } else if (info.type == H5L_TYPE_EXTERNAL) {
        h5Refuse("external link refused", path, "link " + name + " names another file");
      } else {
        h5Refuse("user-defined link refused", path, "link " + name + " of type " + std::to_string(info.type));
      }
    }
    return true;
  }

  // intactGroup returns whether the object at the hard-link path group is a group (false for
  // another object: nothing lies below it) and refuses a group whose link index cannot be read:
  // the HDF5 library crashes looking a name up in some damaged groups (a damaged local heap).
  bool intactGroup(const std::string& group)
  {
    H5O_info_t info;
    if (H5Oget_info_by_name2(file, group.c_str(), &info, H5O_INFO_BASIC, lapl) < 0)
      h5Fail(path, "group " + group);
    if (info.type != H5O_TYPE_GROUP)
      return false;
    H5G_info_t groupInfo;
    if (H5Gget_info_by_name(file, group.c_str(), &groupInfo, lapl) < 0)
      h5Refuse("damaged group", path, "the links of group " + group + " cannot be read: " + h5ErrorText());
    return true;
  }

  std::string linkValue(const std::string& name, std::size_t size)
  {
    if (size == 0 || size > H5_MAX_LINK_VALUE)
      h5Refuse("soft link of unexpected length", path, "link " + name + ", " + std::to_string(size) + " bytes");
    std::vector<char> value(size);
    if (H5Lget_val(file, name.c_str(), value.data(), size, lapl) < 0)
      h5Fail(path, "link " + name);
    return std::string(value.data(), strnlen(value.data(), size));
  }
};

// h5CheckType refuses a type the reader does not convert: any class but integer and float; an
// integer that is not 1, 2, 4 or 8 bytes of full precision, two's complement or unsigned; a float
// that is not IEEE binary16, binary32 or binary64; a byte order other than little or big endian.
void h5CheckType(hid_t type, const std::string& path)
{
  const H5T_class_t typeClass = H5Tget_class(type);
  if (typeClass != H5T_INTEGER && typeClass != H5T_FLOAT)
    throw std::runtime_error("Reading HDF5 data failed, unsupported data type: " + std::to_string(typeClass) +
                             ". Expecting H5T_INTEGER (" + std::to_string(H5T_INTEGER) + ") or H5T_FLOAT (" +
                             std::to_string(H5T_FLOAT) + "), under path: " + path);
  const std::size_t size = H5Tget_size(type);
  const std::size_t precision = H5Tget_precision(type);
  const int offset = H5Tget_offset(type);
  const H5T_order_t order = H5Tget_order(type);
  const std::string layout = std::to_string(size) + " bytes, precision " + std::to_string(precision) +
                             " bits at offset " + std::to_string(offset) + ", byte order " + std::to_string(order);
  const bool fullWidth = precision == 8 * size && offset == 0 && (order == H5T_ORDER_LE || order == H5T_ORDER_BE);
  if (typeClass == H5T_INTEGER) {
    const H5T_sign_t sign = H5Tget_sign(type);
    if ((size != 1 && size != 2 && size != 4 && size != 8) || !fullWidth || (sign != H5T_SGN_NONE && sign != H5T_SGN_2))
      h5Refuse("unsupported integer type", path,
               layout + ", sign " + std::to_string(sign) +
                   "; expecting 1, 2, 4 or 8 bytes of full precision, little or big endian");
    return;
  }
  // IEEE layouts by size: sign position, exponent position and size, mantissa position and size.
  struct IeeeLayout
  {
    std::size_t bytes, spos, epos, esize, mpos, msize;
  };
  static constexpr IeeeLayout IEEE[] = {{2, 15, 10, 5, 0, 10}, {4, 31, 23, 8, 0, 23}, {8, 63, 52, 11, 0, 52}};
  std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
  const bool fields = H5Tget_fields(type, &spos, &epos, &esize, &mpos, &msize) >= 0;
  H5Eclear2(H5E_DEFAULT);
  bool ieee = false;
  for (const IeeeLayout& l : IEEE)
    ieee = ieee || (fields && size == l.bytes && spos == l.spos && epos == l.epos && esize == l.esize &&
                    mpos == l.mpos && msize == l.msize && H5Tget_ebias(type) == (std::size_t(1) << (esize - 1)) - 1 &&
                    H5Tget_norm(type) == H5T_NORM_IMPLIED);
  if (!fullWidth || !ieee)
    h5Refuse("unsupported float type", path,
             layout + "; expecting IEEE binary16, binary32 or binary64, little or big endian");
}

// h5CheckSource refuses a data set whose values would come from outside the file: external raw
// storage, a virtual data set (checked before the data space, which may open a virtual source).
void h5CheckSource(hid_t dcpl, const std::string& path)
{
  const int externalFiles = H5Pget_external_count(dcpl);
  if (externalFiles != 0)
    h5Refuse("external raw storage refused", path,
             externalFiles < 0 ? "unreadable list of external files"
                               : "its values are kept in " + std::to_string(externalFiles) + " other file(s)");
  if (H5Pget_layout(dcpl) == H5D_VIRTUAL)
    h5Refuse("virtual data set refused", path, "its values are mapped from other data sets");
}

// h5InflatedBytes returns the number of bytes the zlib stream inflates to, counting at most limit + 1
// (nothing is kept); -1 for a stream that is damaged or ends early.
int64_t h5InflatedBytes(const std::vector<unsigned char>& stream, std::size_t size, uint64_t limit)
{
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    return -1;
  z.next_in = const_cast<unsigned char*>(stream.data());
  uint64_t total = 0;
  std::size_t left = size;
  std::vector<unsigned char> out(1 << 16);
  int status = Z_OK;
  while (status == Z_OK && total <= limit) {
    // avail_in is 32 bits wide: large inputs are fed in pieces.
    if (z.avail_in == 0 && left > 0) {
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(left, std::size_t(1) << 30));
      left -= z.avail_in;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    if (status == Z_BUF_ERROR && z.avail_in == 0 && left == 0)
      break;
  }
  inflateEnd(&z);
  return status == Z_STREAM_END || total > limit ? static_cast<int64_t>(total) : -1;
}

// h5CheckFilteredChunks undoes, for every stored chunk of a filtered data set, what the filters
// did to its size (Fletcher-32 adds 4 bytes, deflate compresses; shuffle keeps the size), and
// requires the chunk's size: the HDF5 library copies a chunk that inflates short past the end of
// its buffer. Pipelines other than shuffle, then deflate, then Fletcher-32 (each optional, in
// that order), cannot be checked so and are refused.
void h5CheckFilteredChunks(hid_t dataSet, hid_t dcpl, hid_t space, const std::vector<hsize_t>& chunk,
                           uint64_t chunkBytes, const std::string& path)
{
  const int numFilters = H5Pget_nfilters(dcpl);
  if (numFilters <= 0)
    return;
  const H5Z_filter_t order[] = {H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE, H5Z_FILTER_FLETCHER32};
  std::vector<H5Z_filter_t> filters;
  std::ptrdiff_t previous = -1;
  for (int i = 0; i < numFilters; ++i) {
    unsigned flags = 0;
    std::size_t numValues = 0;
    unsigned config = 0;
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &numValues, nullptr, 0, nullptr, &config);
    const std::ptrdiff_t at = std::find(std::begin(order), std::end(order), id) - std::begin(order);
    if (at == std::ssize(order) || at <= previous)
      h5Refuse("unsupported filter", path,
               "filter " + std::to_string(id) + " at position " + std::to_string(i) +
                   "; only shuffle, deflate and Fletcher-32 are read, in that order");
    previous = at;
    filters.push_back(id);
  }
  unsigned options = 0;
  H5Pget_chunk_opts(dcpl, &options);
  const bool edgesUnfiltered = (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;
  const int rank = static_cast<int>(chunk.size());
  std::vector<hsize_t> dims(chunk.size());
  if (rank > 0 && H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0)
    h5Fail(path, "extent");
  // Deflate grows incompressible data by a few bytes per 16 kB block at most.
  const uint64_t maxStored = chunkBytes + chunkBytes / 256 + 4096;
  std::vector<hsize_t> offset(chunk.size(), 0);
  std::vector<unsigned char> stored;
  for (bool more = true; more;) {
    hsize_t storedBytes = 0;
    if (H5Dget_chunk_storage_size(dataSet, offset.data(), &storedBytes) < 0) {
      // A chunk never written reads as the fill value.
      H5Eclear2(H5E_DEFAULT);
      storedBytes = 0;
    }
    if (storedBytes > 0) {
      const auto chunkAt = [&] {
        std::string text;
        for (hsize_t o : offset)
          text += (text.empty() ? "" : ", ") + std::to_string(o);
        return "chunk at (" + text + ")";
      };
      if (storedBytes > maxStored)
        h5Refuse("damaged chunk", path,
                 chunkAt() + ": " + std::to_string(storedBytes) + " bytes stored for " + std::to_string(chunkBytes));
      stored.resize(static_cast<std::size_t>(storedBytes));
      uint32_t mask = 0;
      if (H5Dread_chunk(dataSet, H5P_DEFAULT, offset.data(), &mask, stored.data()) < 0)
        h5Fail(path, chunkAt());
      bool partial = false;
      for (int d = 0; d < rank; ++d)
        partial = partial || offset[d] + chunk[d] > dims[d];
      int64_t size = static_cast<int64_t>(storedBytes);
      for (int i = numFilters - 1; i >= 0 && !(partial && edgesUnfiltered); --i) {
        if ((mask >> i) & 1u)
          continue;
        if (filters[i] == H5Z_FILTER_FLETCHER32)
          size -= 4;
        else if (filters[i] == H5Z_FILTER_DEFLATE)
          size = size < 0 ? -1 : h5InflatedBytes(stored, static_cast<std::size_t>(size), chunkBytes);
      }
      if (size != static_cast<int64_t>(chunkBytes))
        h5Refuse("damaged chunk", path,
                 chunkAt() + ": its filters give " + (size < 0 ? "no data" : std::to_string(size) + " bytes") +
                     " for " + std::to_string(chunkBytes));
    }
    // The next chunk, in row-major order of the chunk grid.
    more = false;
    for (int d = rank - 1; d >= 0 && !more; --d) {
      offset[d] += chunk[d];
      if (offset[d] < dims[d])
        more = true;
      else
        offset[d] = 0;
    }
  }
}

// h5CheckStorage refuses storage that does not match the extent and type: compact or contiguous
// data of another size than count × element bytes, chunks of another rank or larger than a fixed
// extent, or of more than H5Parser::MAX_ELEMENTS elements. The HDF5 library itself copies such
// data past its buffers.
void h5CheckStorage(hid_t dataSet, hid_t dcpl, hid_t space, std::size_t elementBytes, int64_t count,
                    const std::string& path)
{
  const H5D_layout_t layout = H5Pget_layout(dcpl);
  const uint64_t bytes = static_cast<uint64_t>(count) * elementBytes;
  const uint64_t stored = H5Dget_storage_size(dataSet);
  switch (layout) {
  case H5D_COMPACT:
    if (stored != bytes)
      h5Refuse("damaged compact storage", path,
               std::to_string(stored) + " bytes stored for " + std::to_string(bytes) + " expected");
    return;
  case H5D_CONTIGUOUS:
    // Nothing stored yet reads as the fill value.
    if (stored != 0 && stored != bytes)
      h5Refuse("damaged contiguous storage", path,
               std::to_string(stored) + " bytes stored for " + std::to_string(bytes) + " expected");
    return;
  case H5D_CHUNKED: {
    const int rank = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> maxDims(static_cast<std::size_t>(std::max(rank, 0)));
    if (rank < 0 || (rank > 0 && H5Sget_simple_extent_dims(space, nullptr, maxDims.data()) < 0))
      h5Fail(path, "extent");
    std::vector<hsize_t> chunk(static_cast<std::size_t>(H5S_MAX_RANK));
    const int chunkRank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk.data());
    if (chunkRank != rank)
      h5Refuse("damaged chunk layout", path,
               "chunks of rank " + std::to_string(chunkRank) + " for data of rank " + std::to_string(rank));
    int64_t chunkCount = 1;
    for (int d = 0; d < rank; ++d) {
      const bool fixed = maxDims[d] != H5S_UNLIMITED;
      if (chunk[d] == 0 || (fixed && chunk[d] > maxDims[d]) ||
          __builtin_mul_overflow(chunkCount, static_cast<int64_t>(std::min<hsize_t>(chunk[d], INT64_MAX)),
                                 &chunkCount) ||
          chunkCount > H5Parser::MAX_ELEMENTS)
        h5Refuse("damaged chunk layout", path,
                 "chunk extent " + std::to_string(chunk[d]) + " in dimension " + std::to_string(d) +
                     (fixed ? " for a maximum extent of " + std::to_string(maxDims[d]) : "") + ", at most " +
                     std::to_string(H5Parser::MAX_ELEMENTS) + " elements per chunk");
    }
    chunk.resize(static_cast<std::size_t>(rank));
    h5CheckFilteredChunks(dataSet, dcpl, space, chunk, static_cast<uint64_t>(chunkCount) * elementBytes, path);
    return;
  }
  default: h5Refuse("unsupported storage layout", path, "layout " + std::to_string(layout));
  }
}

// h5Shape returns the extents of the data space as a shape of 32-bit sizes (one dimension gets a
// second of size 1) and their element count. Refuses, before anything is allocated, a data set
// without data space, one without elements, an extent above INT32_MAX and a count above
// H5Parser::MAX_ELEMENTS.
std::vector<int> h5Shape(hid_t space, const std::string& path, std::vector<hsize_t>& dims, int64_t& count)
{
  const H5S_class_t spaceClass = H5Sget_simple_extent_type(space);
  if (spaceClass == H5S_NULL)
    h5Refuse("data set without data space", path);
  if (spaceClass != H5S_SCALAR && spaceClass != H5S_SIMPLE)
    h5Refuse("unsupported data space", path, "class " + std::to_string(spaceClass));
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0)
    h5Fail(path, "extent");
  dims.assign(static_cast<std::size_t>(rank), 0);
  if (rank > 0 && H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0)
    h5Fail(path, "extent");
  const auto tooLarge = [&](const std::string& what) { h5Refuse("data set too large", path, what); };
  std::vector<int> shape;
  count = 1;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] == 0)
      h5Refuse("empty data set", path, "extent 0 in dimension " + std::to_string(d));
    if (dims[d] > static_cast<hsize_t>(INT32_MAX))
      tooLarge("extent " + std::to_string(dims[d]) + " in dimension " + std::to_string(d) + " is above " +
               std::to_string(INT32_MAX));
    if (__builtin_mul_overflow(count, static_cast<int64_t>(dims[d]), &count) || count > H5Parser::MAX_ELEMENTS)
      tooLarge("more than " + std::to_string(H5Parser::MAX_ELEMENTS) + " elements");
    shape.push_back(static_cast<int>(dims[d]));
  }
  if (shape.size() == 1)
    shape.push_back(1);
  return shape;
}

// h5CheckFinite refuses a non-finite value among count values read in row-major order, the first
// at flat index first of a data set of extents dims: no weight of a model may be NaN or infinite,
// which would turn every prediction into NaN.
void h5CheckFinite(const double* values, std::size_t count, hsize_t first, const std::vector<hsize_t>& dims,
                   const std::string& path)
{
  const double* bad = std::find_if_not(values, values + count, [](double v) { return std::isfinite(v); });
  if (bad == values + count)
    return;
  const int64_t flat = static_cast<int64_t>(first) + (bad - values);
  const std::string where = flatIndexToString(flat, std::vector<int64_t>(dims.begin(), dims.end()));
  throw std::invalid_argument("Reading HDF5 data failed, non-finite value under path: " + path + " (element " + where +
                              " is " + nonFiniteToString(*bad) + ")");
}

// h5ReadMatrix reads a data set of one or two dimensions into out (shape rows × cols) by blocks
// of rows through one reused buffer: the values never exist twice in full.
void h5ReadMatrix(hid_t dataSet, hid_t fileSpace, const std::vector<hsize_t>& dims, DoubleTensor& out,
                  const std::string& path)
{
  const hsize_t rows = dims[0];
  const hsize_t cols = dims.size() == 2 ? dims[1] : 1;
  // Blocks of about 2 MB stay in cache while they are spread over the tensor's columns.
  const hsize_t blockRows = std::max<hsize_t>(1, (hsize_t(1) << 18) / std::max<hsize_t>(cols, 1));
  std::vector<double> block(static_cast<std::size_t>(std::min(blockRows, rows) * cols));
  for (hsize_t r0 = 0; r0 < rows; r0 += blockRows) {
    const hsize_t height = std::min(blockRows, rows - r0);
    const hsize_t start[2] = {r0, 0};
    const hsize_t count[2] = {height, cols};
    if (H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0)
      h5Fail(path, "selecting rows");
    const hsize_t n = height * cols;
    const H5Id memSpace(H5Screate_simple(1, &n, nullptr), H5Sclose);
    if (!memSpace.valid() ||
        H5Dread(dataSet, H5T_NATIVE_DOUBLE, memSpace.get(), fileSpace, H5P_DEFAULT, block.data()) < 0)
      h5Fail(path, "reading values");
    h5CheckFinite(block.data(), static_cast<std::size_t>(n), r0 * cols, dims, path);
    // The tensor holds each column contiguously: fill it column by column.
    for (hsize_t j = 0; j < cols; ++j)
      for (hsize_t i = 0; i < height; ++i)
        out.at(static_cast<int>(r0 + i), static_cast<int>(j)) = block[i * cols + j];
  }
}

} // namespace

H5Parser::H5Parser(const std::string& fileName) : impl(std::make_unique<Impl>())
{
  // HDF5 opens the file by name: the regular-file reader first refuses a FIFO, a device or a
  // directory, which HDF5 would wait on or read without end, and by its first read a file that
  // cannot be read or has no end.
  FileUtils::openIfstream(fileName, std::ios::binary, std::ios::failbit | std::ios::badbit, MODEL_READ_LIMIT).peek();
  impl->source = fileName;
  const std::string failed = "Reading HDF5 from input file failed";
  try {
    h5OpenReadOnly(impl->file, fileName, fileName);
  } catch (const std::exception& e) {
    throw std::runtime_error(failed + ": " + e.what());
  } catch (...) {
    throw std::runtime_error(failed + ": " + fileName + ": unknown exception");
  }
}

H5Parser::H5Parser(std::istream& stream) : impl(std::make_unique<Impl>())
{
  // A stream of a named file: messages name that file.
  if (const auto* named = dynamic_cast<const FileInputStream*>(&stream))
    impl->source = named->getPath();
  // The HDF5 library reads the bytes in memory: no temporary file is written.
  const H5Image image = std::make_shared<const std::string>(FileUtils::readStream(stream));
  const std::string shown = impl->source.empty() ? "the stream" : impl->source;
  try {
    h5OpenReadOnly(impl->file, shown, shown, image);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Reading HDF5 from input stream failed: ") + e.what());
  } catch (...) {
    throw std::runtime_error("Reading HDF5 from input stream failed: " + shown + ": unknown exception");
  }
}

H5Parser::~H5Parser()
{
  try {
    impl->file.close();
  } catch (...) {
    // The file object releases its handle on destruction anyway.
  }
}

bool H5Parser::objectExists(const std::string& dataSetPath) const
{
  H5::Exception::dontPrint();
  const H5Id lapl = h5AccessProperties();
  const std::string path = impl->name(dataSetPath);
  return H5LinkResolver(impl->file.getId(), lapl.get(), dataSetPath, path).resolve().has_value();
}

void H5Parser::readData(const std::string& dataSetPath, DoubleTensor& out) const
{
  H5::Exception::dontPrint();
  const hid_t file = impl->file.getId();
  const H5Id dapl = h5AccessProperties();
  // Every message names the data set with its file.
  const std::string path = impl->name(dataSetPath);
  const std::optional<std::string> resolved = H5LinkResolver(file, dapl.get(), dataSetPath, path).resolve();
  if (!resolved)
    throw std::invalid_argument("Reading HDF5 data failed, missing object under path: " + path);
  H5O_info_t info;
  if (H5Oget_info_by_name2(file, resolved->c_str(), &info, H5O_INFO_BASIC, dapl.get()) < 0)
    h5Fail(path, "object information");
  if (info.type != H5O_TYPE_DATASET)
    throw std::runtime_error("Reading HDF5 data failed under path: " + path + ": not a data set (object type " +
                             std::to_string(info.type) + ")");
  const H5Id dataSet(H5Dopen2(file, resolved->c_str(), dapl.get()), H5Dclose);
  if (!dataSet.valid())
    h5Fail(path, "opening the data set");
  // Every check reads metadata only; the values are read last.
  const H5Id type(H5Dget_type(dataSet.get()), H5Tclose);
  if (!type.valid())
    h5Fail(path, "data type");
  h5CheckType(type.get(), path);
  const H5Id dcpl(H5Dget_create_plist(dataSet.get()), H5Pclose);
  if (!dcpl.valid())
    h5Fail(path, "creation properties");
  h5CheckSource(dcpl.get(), path);
  const H5Id space(H5Dget_space(dataSet.get()), H5Sclose);
  if (!space.valid())
    h5Fail(path, "data space");
  std::vector<hsize_t> dims;
  int64_t count = 0;
  const std::vector<int> shape = h5Shape(space.get(), path, dims, count);
  h5CheckStorage(dataSet.get(), dcpl.get(), space.get(), H5Tget_size(type.get()), count, path);

  DoubleTensor read(shape);
  if (dims.size() == 1 || dims.size() == 2) {
    h5ReadMatrix(dataSet.get(), space.get(), dims, read, path);
  } else {
    std::vector<double> values(static_cast<std::size_t>(count));
    if (H5Dread(dataSet.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
      h5Fail(path, "reading values");
    h5CheckFinite(values.data(), values.size(), 0, dims, path);
    read.init(values, false);
  }
  out = std::move(read);
}

void H5Parser::parseFC(const std::string& name, DoubleTensor& out) const { readData(name + "/kernel:0", out); }

void H5Parser::parseFilters(const std::string& name, DoubleTensor& out) const { readData(name + "/kernel:0", out); }

void H5Parser::parseBias(const std::string& name, DoubleTensor& out) const { readData(name + "/bias:0", out); }

} // namespace orvane
