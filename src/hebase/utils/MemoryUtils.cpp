#include "hebase/utils/MemoryUtils.h"

#include "ckks/PolyPool.h"
#include "ckks/Scratch.h"
#include "hebase/utils/LargestFitting.h"
#include "hebase/utils/LoopIterationObserver.h"

#include <malloc.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <vector>

namespace orvane {

namespace {

// parseKibibytes reads an unsigned decimal count (of any unit) after leading blanks; -1 when there is none or it
// overflows.
int64_t parseKibibytes(std::istream& in)
{
  in >> std::ws;
  int64_t val = 0;
  bool any = false;
  for (int c = in.peek(); c != EOF && std::isdigit(c); c = in.peek()) {
    const int digit = in.get() - '0';
    if (val > (std::numeric_limits<int64_t>::max() - digit) / 10)
      return -1;
    val = val * 10 + digit;
    any = true;
  }
  return any ? val : -1;
}

int64_t readFieldOfFile(const char* path, const std::string& field)
{
  std::ifstream in(path);
  if (!in.is_open())
    return -1;
  return MemoryUtils::extractMemInfoField(in, field);
}

constexpr int64_t MEBIBYTE = 1024 * 1024;

// The data-segment limit as a room's source names it first.
constexpr const char* DATA_SEGMENT_LIMIT = "the data-segment limit (ulimit -d, RLIMIT_DATA)";

// The address space the C library reserves for the allocator arena of each thread (HEAP_MAX_SIZE,
// twice the largest mmap threshold on 64-bit systems).
constexpr int64_t ARENA_RESERVE_MEBIBYTES = 64;

// readStatusCount reads a count field of /proc/self/status ("Threads:"); -1 when missing.
int readStatusCount(const char* field)
{
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string name = field;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) {
      std::istringstream words(line.substr(name.size()));
      int count = -1;
      words >> count;
      return count;
    }
  return -1;
}

// stackSizeOfText reads OpenMP's stack size setting ("<n>[B|K|M|G]", kibibytes without a unit) in
// mebibytes, rounded up; -1 when it cannot be read.
int64_t stackSizeOfText(const char* text)
{
  if (text == nullptr)
    return -1;
  std::istringstream in(text);
  int64_t n = -1;
  if (!(in >> n) || n < 0)
    return -1;
  char unit = 'K';
  in >> unit;
  int64_t shift = 10;
  switch (std::toupper(static_cast<unsigned char>(unit))) {
  case 'B': shift = 0; break;
  case 'K': shift = 10; break;
  case 'M': shift = 20; break;
  case 'G': shift = 30; break;
  default: return -1;
  }
  if (n > (int64_t{1} << (62 - shift)))
    return -1;
  return ((n << shift) + MEBIBYTE - 1) / MEBIBYTE;
}

// threadStackMebibytes is the stack of an OpenMP worker thread: OMP_STACKSIZE (or GOMP_STACKSIZE),
// else the C library's default thread stack size, with its guard page.
int64_t threadStackMebibytes()
{
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const int64_t set = stackSizeOfText(std::getenv(name));
    if (set >= 0)
      return set + 1;
  }
  pthread_attr_t attr;
  std::size_t bytes = std::size_t(8) << 20;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return (static_cast<int64_t>(bytes) + MEBIBYTE - 1) / MEBIBYTE + 1;
}

// runThreadTouches is the thread-local datum each run thread touches when it is started.
thread_local volatile int runThreadTouches = 0;

// takeThreadLocalData has the calling thread take its thread-local data of this library and of the
// C++ runtime (the exception records std::uncaught_exceptions reads) and its allocator arena.
// Returns false when the thread has no arena: the C library reserves a new one by mapping twice its
// size for a moment (to align it), and where the limits leave no room for that it serves the thread
// by mapping each block apart (a small block then takes a page of its own) and tries again at the
// thread's next allocation, which reserves the arena once a run has freed the room.
bool takeThreadLocalData()
{
  runThreadTouches = runThreadTouches + std::uncaught_exceptions();
  auto* block = static_cast<volatile char*>(std::malloc(64));
  if (block == nullptr)
    return false;
  block[0] = 1;
  // A block mapped apart holds a page less its header; one of an arena a few bytes more than asked.
  const bool inArena = malloc_usable_size(const_cast<char*>(block)) < static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 2;
  std::free(const_cast<char*>(block));
  return inArena;
}

// threadsWithoutArena is how many of the OpenMP threads startRunThreads last started (or found
// running) have not reserved their allocator arena yet: they reserve it as the run allocates.
thread_local int threadsWithoutArena = 0;

// threadsThatFit is how many of the figures' threads to start the address-space and data limits
// leave room for, each taking what getThreadMebibytes counts of each limit: the count the room of a
// run counts them with.
int threadsThatFit(const MemoryFigures& figures)
{
  if (figures.threadsToStart <= 0)
    return 0;
  int res = figures.threadsToStart;
  const auto bound = [&res](int64_t limit, int64_t used, int64_t each) {
    if (limit < 0 || each <= 0)
      return;
    const int64_t room = limit - std::max<int64_t>(used, 0);
    res = static_cast<int>(std::min<int64_t>(res, std::max<int64_t>(room, 0) / each));
  };
  bound(figures.addressSpaceLimit, figures.mapped, MemoryUtils::getThreadMebibytes(MemoryLimit::ADDRESS_SPACE));
  bound(figures.dataLimit, figures.data, MemoryUtils::getThreadMebibytes(MemoryLimit::DATA_SEGMENT));
  return res;
}

// runThreadsStarted is the most OpenMP threads a parallel region of the calling thread has been
// known to run with (startRunThreads). The OpenMP runtime keeps a pool of threads per thread that
// opens parallel regions, so a worker thread (a thread-pool executor's, a web server's) starts
// threads of its own, whatever the main thread's pool holds.
thread_local int runThreadsStarted = 1;

// runningThreadsOfCaller is how many threads of the calling thread's next parallel region already
// run, itself included: those it is known to have started; for the process's main thread, every
// thread of the process if more (its pool, where a parallel region that does not record it started
// the threads).
int runningThreadsOfCaller()
{
  int running = runThreadsStarted;
  if (gettid() == getpid())
    running = std::max(running, readStatusCount("Threads:"));
  return std::max(running, 1);
}

// A cgroup limit at or above this many bytes means "no limit" (cgroup v1 writes the largest page
// multiple below 2^63 for it).
constexpr int64_t UNLIMITED_CGROUP_BYTES = int64_t(1) << 60;

std::string readWholeFile(const std::string& path)
{
  std::ifstream in(path);
  if (!in.is_open())
    return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// readByteCount reads the first number of a cgroup file in bytes; -1 when the file is missing,
// holds "max" or no number.
int64_t readByteCount(const std::string& path)
{
  std::istringstream in(readWholeFile(path));
  return parseKibibytes(in);
}

// readStatFields reads the "<field> <bytes>" lines of a cgroup's memory.stat.
std::map<std::string, int64_t> readStatFields(const std::string& path)
{
  std::istringstream in(readWholeFile(path));
  std::map<std::string, int64_t> res;
  std::string name;
  int64_t bytes = 0;
  while (in >> name >> bytes)
    res[name] = bytes;
  return res;
}

struct CgroupFiles
{
  const char* limit;
  // A second limit the group may hold: v2's memory.high file (above it the kernel throttles and
  // reclaims hard), v1's hierarchical_memory_limit field of memory.stat (the least limit of the
  // group and its ancestors, which a container cannot otherwise see).
  const char* highFile;
  const char* hierarchicalField;
  const char* usage;
  const char* stat;
  // The fields of memory.stat: file pages on the active and inactive lists, and those of them
  // dirty or under writeback, which the kernel cannot drop at once.
  const char* activeFile;
  const char* inactiveFile;
  const char* dirty;
  const char* writeback;
  const char* version;
};

const CgroupFiles CGROUP_V2{"memory.max",  "memory.high",   nullptr,      "memory.current", "memory.stat",
                            "active_file", "inactive_file", "file_dirty", "file_writeback", "v2"};
const CgroupFiles CGROUP_V1{"memory.limit_in_bytes",
                            nullptr,
                            "hierarchical_memory_limit",
                            "memory.usage_in_bytes",
                            "memory.stat",
                            "total_active_file",
                            "total_inactive_file",
                            "total_dirty",
                            "total_writeback",
                            "v1"};

// groupLimit is the least limit a group holds, in bytes, and sets name to where it was read; -1
// when the group has none.
int64_t groupLimit(const std::string& dir, const CgroupFiles& files, const std::map<std::string, int64_t>& stat,
                   std::string& name)
{
  int64_t least = -1;
  const auto consider = [&](int64_t limit, const std::string& from) {
    if (limit >= 0 && limit < UNLIMITED_CGROUP_BYTES && (least < 0 || limit < least)) {
      least = limit;
      name = from;
    }
  };
  consider(readByteCount(dir + "/" + files.limit), files.limit);
  if (files.highFile != nullptr)
    consider(readByteCount(dir + "/" + files.highFile), files.highFile);
  if (files.hierarchicalField != nullptr) {
    const auto it = stat.find(files.hierarchicalField);
    if (it != stat.end())
      consider(it->second, std::string(files.stat) + " " + files.hierarchicalField);
  }
  return least;
}

// reclaimableBytes is the page cache of a group that the kernel can reclaim to make room: its
// file pages, active and inactive, less the dirty ones and those under writeback.
int64_t reclaimableBytes(const std::map<std::string, int64_t>& stat, const CgroupFiles& files)
{
  const auto field = [&stat](const char* name) {
    const auto it = stat.find(name);
    return it == stat.end() ? int64_t{0} : std::max<int64_t>(it->second, 0);
  };
  return std::max<int64_t>(
      field(files.activeFile) + field(files.inactiveFile) - field(files.dirty) - field(files.writeback), 0);
}

// tightestGroup walks from the group's directory up to the hierarchy's root (a group named from
// another cgroup namespace is missing below the root, whose directory is then the group's own)
// and keeps the smallest limit less usage.
void tightestGroup(const std::string& root, const std::string& group, const CgroupFiles& files, int64_t& roomBytes,
                   std::string& source)
{
  std::string relative = group;
  while (true) {
    const std::string dir = relative.empty() || relative == "/" ? root : root + relative;
    const std::map<std::string, int64_t> stat = readStatFields(dir + "/" + files.stat);
    std::string limitName;
    const int64_t limit = groupLimit(dir, files, stat, limitName);
    if (limit >= 0) {
      const int64_t usage = std::max<int64_t>(readByteCount(dir + "/" + files.usage), 0);
      const int64_t inUse = std::max<int64_t>(usage - reclaimableBytes(stat, files), 0);
      const int64_t room = std::max<int64_t>(limit - inUse, 0);
      if (roomBytes < 0 || room < roomBytes) {
        roomBytes = room;
        source = std::string("the memory limit of cgroup ") + files.version + " " + dir + " (" + limitName + ") of " +
                 MemoryUtils::formatMebibytes(limit) + ", of which " + MemoryUtils::formatMebibytes(inUse) +
                 " are in use (the page cache the kernel can reclaim left out)";
      }
    }
    if (relative.empty() || relative == "/")
      return;
    const size_t slash = relative.find_last_of('/');
    relative = slash == std::string::npos ? "" : relative.substr(0, slash);
  }
}

int64_t rlimitMebibytes(int resource)
{
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return -1;
  return static_cast<int64_t>(limit.rlim_cur / MEBIBYTE);
}

} // namespace

int64_t MemoryUtils::getCgroupRoom(const std::string& procCgroup, const std::string& mountRoot, std::string& source)
{
  int64_t roomBytes = -1;
  std::istringstream lines(procCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "<id>:<controllers>:<path>"; the unified (v2) hierarchy has id 0 and no controllers.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos)
      continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (controllers.empty()) {
      for (const char* unified : {"", "/unified"})
        tightestGroup(mountRoot + unified, group, CGROUP_V2, roomBytes, source);
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ','))
      if (name == "memory")
        tightestGroup(mountRoot + "/memory", group, CGROUP_V1, roomBytes, source);
  }
  return roomBytes < 0 ? -1 : roomBytes / MEBIBYTE;
}

MemoryFigures MemoryUtils::readMemoryFigures()
{
  MemoryFigures figures;
  // The process's own figures first: reading the cgroup's files grows the heap by some hundred KiB
  // for a moment, which would read as taken from a room counted in whole MiB.
  const std::string status = readWholeFile("/proc/self/status");
  figures.available = getAvailableMemory();
  figures.cgroupRoom = getCgroupRoom(readWholeFile("/proc/self/cgroup"), "/sys/fs/cgroup", figures.cgroupSource);
  figures.addressSpaceLimit = rlimitMebibytes(RLIMIT_AS);
  figures.dataLimit = rlimitMebibytes(RLIMIT_DATA);
  std::istringstream forSize(status);
  figures.mapped = extractMemInfoField(forSize, "VmSize:");
  std::istringstream forData(status);
  figures.data = extractMemInfoField(forData, "VmData:");
  std::istringstream forResident(status);
  figures.resident = extractMemInfoField(forResident, "VmRSS:");
  return figures;
}

UsableMemory MemoryUtils::getUsableMemory()
{
  // Freed memory that the engine's pool and the allocator keep for reuse reads as taken: give it
  // back first (a run takes it again as it needs it).
  ckks::polyPoolRelease();
  malloc_trim(0);
  takeThreadLocalData();
  MemoryFigures figures = readMemoryFigures();
  addThreadCosts(figures);
  if (figures.threadsToStart == 0) {
    // Threads an earlier parallel region started may not have taken their arenas yet (their first
    // allocation does): they take them now, so that the figures count them.
    if (omp_get_max_threads() > 1) {
      startRunThreads();
      figures = readMemoryFigures();
      addThreadCosts(figures);
    }
    return getUsableMemory(figures);
  }
  // The threads start only where the limits leave them room; otherwise what they would take is
  // counted as taken.
  if (threadsThatFit(figures) < figures.threadsToStart) {
    UsableMemory res = getUsableMemory(figures);
    res.threadsNotStarted = figures.threadsToStart;
    return res;
  }
  startRunThreads();
  figures = readMemoryFigures();
  addThreadCosts(figures);
  return getUsableMemory(figures);
}

int64_t MemoryUtils::getMappedBytes()
{
  ckks::polyPoolRelease();
  malloc_trim(0);
  std::ifstream in("/proc/self/status");
  const std::string field = "VmSize:";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) {
      std::istringstream words(line.substr(field.size()));
      const int64_t kibibytes = parseKibibytes(words);
      return kibibytes < 0 || kibibytes > std::numeric_limits<int64_t>::max() / 1024 ? -1 : kibibytes * 1024;
    }
  return -1;
}

int64_t MemoryUtils::getReusableMappedBytes()
{
  return static_cast<int64_t>(ckks::scratchHeldBytes()) + std::max<int64_t>(getMainHeapFreeBytes(malloc_info), 0);
}

int64_t MemoryUtils::getMainHeapFreeBytes(const std::function<int(int, FILE*)>& writeReport)
{
  char* buffer = nullptr;
  std::size_t length = 0;
  FILE* out = open_memstream(&buffer, &length);
  if (out == nullptr)
    return -1;
  const int written = writeReport(0, out);
  std::fclose(out);
  const std::string report(buffer == nullptr ? "" : buffer, buffer == nullptr ? 0 : length);
  std::free(buffer);
  if (written != 0)
    return -1;
  // The first heap of the report is the main one; its totals of free blocks, fast and other (the
  // latter with the top of the heap), follow its list of sizes.
  const std::size_t heap = report.find("<heap nr=\"0\">");
  const std::size_t end = heap == std::string::npos ? heap : report.find("</heap>", heap);
  if (end == std::string::npos)
    return -1;
  int64_t res = 0;
  for (const char* type : {"fast", "rest"}) {
    const std::size_t total = report.find(std::string("<total type=\"") + type + "\"", heap);
    const std::size_t size = total >= end ? std::string::npos : report.find("size=\"", total);
    if (size == std::string::npos || size >= end)
      return -1;
    std::istringstream in(report.substr(size + 6, 24));
    const int64_t bytes = parseKibibytes(in);
    if (bytes < 0 || bytes > std::numeric_limits<int64_t>::max() - res)
      return -1;
    res += bytes;
  }
  return res;
}

int MemoryUtils::getThreadsWithoutArena() { return threadsWithoutArena; }

int64_t MemoryUtils::getThreadMebibytes(MemoryLimit limit)
{
  switch (limit) {
  case MemoryLimit::ADDRESS_SPACE: return threadStackMebibytes() + ARENA_RESERVE_MEBIBYTES;
  case MemoryLimit::DATA_SEGMENT: return threadStackMebibytes();
  default: return 0;
  }
}

void MemoryUtils::addThreadCosts(MemoryFigures& figures)
{
  figures.threadsToStart = std::max(omp_get_max_threads() - runningThreadsOfCaller(), 0);
  const int64_t mapped = getThreadMebibytes(MemoryLimit::ADDRESS_SPACE);
  const int64_t data = getThreadMebibytes(MemoryLimit::DATA_SEGMENT);
  figures.threadsMapped = figures.threadsToStart * mapped;
  // Running threads that could not reserve their arenas yet reserve them as the run allocates.
  if (figures.threadsToStart == 0)
    figures.threadsMapped = getThreadsWithoutArena() * ARENA_RESERVE_MEBIBYTES;
  figures.threadsData = figures.threadsToStart * data;
  const int others = std::max(omp_get_max_threads() - 1, 0);
  figures.otherThreadsMapped = others * mapped;
  figures.otherThreadsData = others * data;
}

void MemoryUtils::startRunThreads()
{
  // A thread's first touch of a loaded library's thread-local data allocates all of it (the C++
  // runtime's exception records among them: a thread that cannot have them ends the process at its
  // first exception), and its first allocation gives it an arena of its own: all now, while there
  // is room for them.
  int started = 1;
  int withoutArena = 0;
#pragma omp parallel reduction(+ : withoutArena)
  {
    // The calling thread's own arena is not among the threads' costs.
    if (!takeThreadLocalData() && omp_get_thread_num() != 0)
      withoutArena = 1;
#pragma omp master
    started = omp_get_num_threads();
  }
  runThreadsStarted = std::max(runThreadsStarted, started);
  threadsWithoutArena = withoutArena;
}

void MemoryUtils::requireRunThreads(int loopIterations)
{
  if (LoopIterationObserver* observer = LoopIterationObserver::current(); observer != nullptr)
    observer->unmarkedLoopBegins(loopIterations);
  const int wanted = omp_get_max_threads();
  if (omp_in_parallel() || wanted <= runThreadsStarted)
    return;
  MemoryFigures figures = readMemoryFigures();
  addThreadCosts(figures);
  const int fit = threadsThatFit(figures);
  if (fit < figures.threadsToStart) {
    const int most = wanted - figures.threadsToStart + fit;
    const bool mapped = figures.addressSpaceLimit >= 0 &&
                        figures.addressSpaceLimit - std::max<int64_t>(figures.mapped, 0) < figures.threadsMapped;
    const int64_t limit = mapped ? figures.addressSpaceLimit : figures.dataLimit;
    const int64_t used = std::max<int64_t>(mapped ? figures.mapped : figures.data, 0);
    std::ostringstream text;
    text << "Can't start the " << wanted << " OpenMP threads of this run: the " << figures.threadsToStart
         << " still to start need " << formatMebibytes((mapped ? figures.threadsMapped : figures.threadsData) << 20)
         << (mapped ? " of address space (their stacks, allocator arenas and thread-local data)"
                    : " of the data segment (their stacks and thread-local data)")
         << ", more than the " << formatMebibytes(std::max<int64_t>(limit - used, 0) << 20) << " that "
         << (mapped ? "the address-space limit (ulimit -v, RLIMIT_AS)" : DATA_SEGMENT_LIMIT) << " of "
         << formatMebibytes(limit << 20) << " leaves (" << formatMebibytes(used << 20)
         << (mapped ? " are mapped" : " are in use") << "): run with at most " << most
         << (most == 1 ? " thread" : " threads") << " (OMP_NUM_THREADS=" << most
         << "), or give the process more memory.";
    throw ThreadRoomError(text.str());
  }
  startRunThreads();
}

UsableMemory MemoryUtils::getUsableMemoryForThreads(const UsableMemory& usable, int threads)
{
  return usableMemoryForThreads(usable, threads, omp_get_max_threads());
}

UsableMemory MemoryUtils::usableMemoryForThreads(const UsableMemory& usable, int threads, int runThreads)
{
  if (threads >= runThreads || usable.oneThreadMappedMebibytes < 0)
    return usable;
  // Each thread besides the first takes what getThreadMebibytes counts of each limit: its stack and
  // arena of the address space, its stack of the data segment. The tightest limit for that many
  // threads gives the room; fewer threads never leave less room than the run's own. A run of that
  // many threads reads what is mapped afresh, rounded up to the MiB: its room may come out a MiB
  // short of this one, which READING_MEBIBYTES leaves for it.
  const int64_t others = std::max(threads - 1, 0);
  UsableMemory res = usable;
  int64_t room = -1;
  const auto consider = [&](int64_t alone, MemoryLimit limit, const std::string& source) {
    if (alone < 0)
      return;
    const int64_t left =
        std::max<int64_t>(alone - others * getThreadMebibytes(limit) - MemoryUtils::READING_MEBIBYTES, 0);
    if (room < 0 || left < room) {
      room = left;
      res.mappedSource = source;
      res.mappedLimit = limit;
    }
  };
  consider(usable.oneThreadAddressSpaceMebibytes, MemoryLimit::ADDRESS_SPACE, usable.addressSpaceSource);
  consider(usable.oneThreadDataMebibytes, MemoryLimit::DATA_SEGMENT, usable.dataSource);
  // A room made by hand names its one-thread room alone: that of its mapping limit.
  if (room < 0)
    consider(usable.oneThreadMappedMebibytes,
             usable.mappedLimit == MemoryLimit::NONE ? MemoryLimit::ADDRESS_SPACE : usable.mappedLimit,
             usable.mappedSource);
  if (room <= std::max<int64_t>(usable.mappedMebibytes, 0)) {
    room = std::max<int64_t>(usable.mappedMebibytes, 0);
    res.mappedSource = usable.mappedSource;
    res.mappedLimit = usable.mappedLimit;
  }
  res.mappedMebibytes = room;
  res.mappedSource = res.mappedSource + " (a run of " + std::to_string(threads) +
                     (threads == 1 ? " thread" : " threads") + " leaves " + formatMebibytes(res.mappedMebibytes << 20) +
                     ")";
  res.mebibytes = res.mappedMebibytes;
  res.source = res.mappedSource;
  res.limit = res.mappedLimit;
  if (res.residentMebibytes >= 0 && res.residentMebibytes < res.mappedMebibytes) {
    res.mebibytes = res.residentMebibytes;
    res.source = res.residentSource;
    res.limit = res.residentLimit;
  }
  return res;
}

void MemoryUtils::estimateForThreads(const UsableMemory& usable, int threads,
                                     const std::function<void(const UsableMemory&)>& estimate)
{
  const int runThreads = std::max(omp_get_max_threads(), 1);
  const UsableMemory room = usableMemoryForThreads(usable, threads, runThreads);
  // The count tried is the calling thread's while the estimate runs; the run's comes back, also
  // when the estimate throws.
  struct RestoreThreads
  {
    int threads;
    ~RestoreThreads() { omp_set_num_threads(threads); }
  } restore{runThreads};
  omp_set_num_threads(std::max(threads, 1));
  estimate(room);
}

int64_t MemoryUtils::getMebibytesShort(const UsableMemory& usable, const std::function<bool(const UsableMemory&)>& fits)
{
  if (fits(usable))
    return 0;
  if (usable.mebibytes < 0)
    return -1;
  // The room grown from the figures, not from the rooms read: a room that the figures exceed (threads
  // still to start that need more than the limit leaves) reads 0, and the growth must cover that too.
  const auto grown = [&usable](int64_t more) {
    MemoryFigures figures = usable.figures;
    for (int64_t* limit : {&figures.available, &figures.cgroupRoom, &figures.addressSpaceLimit, &figures.dataLimit})
      if (*limit >= 0)
        *limit += more;
    return getUsableMemory(figures);
  };
  return getLeastMebibytesThatFit([&](int64_t more) { return fits(grown(more)); }, int64_t{1} << 20);
}

int64_t MemoryUtils::getLeastMebibytesThatFit(const std::function<bool(int64_t)>& fitsWithMore, int64_t mostMebibytes)
{
  int64_t fitting = 1;
  for (; !fitsWithMore(fitting); fitting *= 2)
    if (fitting >= mostMebibytes)
      return -1;
  int64_t tooFew = fitting / 2;
  while (fitting - tooFew > 1) {
    const int64_t more = tooFew + (fitting - tooFew) / 2;
    (fitsWithMore(more) ? fitting : tooFew) = more;
  }
  return fitting;
}

int MemoryUtils::getMostThreadsThatFit(const UsableMemory& usable, const std::function<bool(const UsableMemory&)>& fits)
{
  const int wanted = std::max(omp_get_max_threads(), 1);
  const auto fitsWith = [&usable, &fits](int threads) {
    bool res = false;
    estimateForThreads(usable, threads, [&](const UsableMemory& room) { res = fits(room); });
    return res;
  };
  if (fitsWith(wanted))
    return wanted;
  // Fewer threads need less: bisection between none (fits) and the run's (does not).
  return largestFitting(0, wanted, fitsWith);
}

std::string MemoryUtils::getFewerThreadsAdvice(int threads)
{
  return "Run with at most " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
         " (OMP_NUM_THREADS=" + std::to_string(threads) + "), or give the process more memory";
}

std::string MemoryUtils::formatMebibytes(int64_t bytes)
{
  const double mib = static_cast<double>(bytes) / MEBIBYTE;
  std::ostringstream out;
  if (mib != 0 && std::abs(mib) < 0.01) {
    out.precision(2);
    out << mib;
    return out.str() + " MiB";
  }
  out << std::fixed;
  out.precision(std::abs(mib) < 10 ? 2 : 1);
  out << mib;
  std::string text = out.str();
  // Trailing zeros of the decimals say nothing: "64 MiB", "1.5 MiB".
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.')
    text.pop_back();
  return text + " MiB";
}

UsableMemory MemoryUtils::getUsableMemory(const MemoryFigures& figures)
{
  UsableMemory usable;
  usable.figures = figures;
  // Each kind keeps its smallest room; the smallest of both is the process's.
  const auto consider = [&usable](int64_t room, const std::string& source, MemoryLimit limit) {
    room = std::max<int64_t>(room, 0);
    const bool resident = limit == MemoryLimit::AVAILABLE_MEMORY || limit == MemoryLimit::CGROUP;
    int64_t& kindRoom = resident ? usable.residentMebibytes : usable.mappedMebibytes;
    std::string& kindSource = resident ? usable.residentSource : usable.mappedSource;
    MemoryLimit& kindLimit = resident ? usable.residentLimit : usable.mappedLimit;
    if (kindRoom < 0 || room < kindRoom) {
      kindRoom = room;
      kindSource = source;
      kindLimit = limit;
    }
    if (usable.mebibytes < 0 || room < usable.mebibytes) {
      usable.mebibytes = room;
      usable.source = source;
      usable.limit = limit;
    }
  };
  if (figures.available >= 0)
    consider(figures.available, "the available memory (MemAvailable of /proc/meminfo)", MemoryLimit::AVAILABLE_MEMORY);
  if (figures.cgroupRoom >= 0)
    consider(figures.cgroupRoom, figures.cgroupSource, MemoryLimit::CGROUP);
  // Threads still to start take their part as they start; threadParts names what they take of the
  // limit's room.
  const auto limitLessUse = [&consider, &figures, &usable](MemoryLimit kind, int64_t limit, int64_t used,
                                                           int64_t threads, int64_t others, const std::string& what,
                                                           const char* usedWord, const char* threadParts) {
    if (limit < 0)
      return;
    const int64_t inUse = std::max<int64_t>(used, 0);
    std::string source = what + " of " + formatMebibytes(limit * MEBIBYTE) + ", of which " +
                         formatMebibytes(inUse * MEBIBYTE) + " are " + usedWord;
    if (threads > 0 && figures.threadsToStart > 0)
      source += " and " + formatMebibytes(threads * MEBIBYTE) + " are needed by the " +
                std::to_string(figures.threadsToStart) + " OpenMP threads still to start (" + threadParts + ")";
    else if (threads > 0) {
      // Only the arenas of running threads are still to map.
      const int64_t arenas = threads / ARENA_RESERVE_MEBIBYTES;
      source +=
          " and " + formatMebibytes(threads * MEBIBYTE) + " are needed by the allocator arena" +
          (arenas == 1 ? " of an OpenMP thread that" : "s of " + std::to_string(arenas) + " OpenMP threads that") +
          " could not reserve " + (arenas == 1 ? "it" : "them") + " yet";
    }
    consider(limit - inUse - threads, source, kind);
    const int64_t alone = std::max<int64_t>(limit - inUse - threads + others, 0);
    if (usable.oneThreadMappedMebibytes < 0 || alone < usable.oneThreadMappedMebibytes)
      usable.oneThreadMappedMebibytes = alone;
    (kind == MemoryLimit::ADDRESS_SPACE ? usable.oneThreadAddressSpaceMebibytes : usable.oneThreadDataMebibytes) =
        alone;
    (kind == MemoryLimit::ADDRESS_SPACE ? usable.addressSpaceSource : usable.dataSource) = source;
  };
  limitLessUse(MemoryLimit::ADDRESS_SPACE, figures.addressSpaceLimit, figures.mapped, figures.threadsMapped,
               figures.otherThreadsMapped, "the address-space limit (ulimit -v, RLIMIT_AS)", "mapped",
               "their stacks and allocator arenas");
  limitLessUse(MemoryLimit::DATA_SEGMENT, figures.dataLimit, figures.data, figures.threadsData,
               figures.otherThreadsData, DATA_SEGMENT_LIMIT, "in use", "their stacks");
  return usable;
}

int64_t MemoryUtils::extractMemInfoField(std::istream& in, const std::string& field)
{
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first != field)
      continue;
    const int64_t kib = parseKibibytes(words);
    return kib < 0 ? -1 : kib / 1024;
  }
  return -1;
}

int64_t MemoryUtils::getAvailableMemory() { return readFieldOfFile("/proc/meminfo", "MemAvailable:"); }

int64_t MemoryUtils::getUsedRam() { return readFieldOfFile("/proc/self/status", "VmRSS:"); }

void MemoryUtils::printMemoryStatus(const std::string& title, std::ostream& out)
{
  out << "MEMORY";
  if (!title.empty())
    out << " " << title;
  // The fields are whole mebibytes, -1 when unknown.
  const auto figure = [](int64_t mebibytes) {
    return mebibytes < 0 ? std::string("unknown") : formatMebibytes(mebibytes * MEBIBYTE);
  };
  out << ": Used (RSS)=" << figure(getUsedRam()) << ","
      << " Free=" << figure(getAvailableMemory()) << ",";
  std::ifstream status("/proc/self/status");
  if (!status.is_open())
    throw std::invalid_argument("can't open /proc/self/status");
  out << " Total used (virtual)=" << figure(extractMemInfoField(status, "VmSize:")) << "." << std::endl;
}

} // namespace orvane
