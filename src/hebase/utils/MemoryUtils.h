#pragma once

#include "hebase/utils/MemoryRefusal.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

namespace orvane {

/// MemoryLimit names the limit that gives a room of UsableMemory.
enum class MemoryLimit
{
  NONE,             ///< No limit could be read.
  AVAILABLE_MEMORY, ///< The machine's available memory (MemAvailable of /proc/meminfo).
  CGROUP,           ///< The memory limit of a cgroup of the process.
  ADDRESS_SPACE,    ///< The address-space limit (ulimit -v, RLIMIT_AS).
  DATA_SEGMENT,     ///< The data-segment limit (ulimit -d, RLIMIT_DATA).
};

/// MemoryFigures: the limits behind UsableMemory, in mebibytes, each -1 when unknown or unlimited.
struct MemoryFigures
{
  int64_t available = -1;         ///< MemAvailable of /proc/meminfo.
  int64_t cgroupRoom = -1;        ///< The tightest memory cgroup's limit less its usage.
  std::string cgroupSource;       ///< Which cgroup and figures gave cgroupRoom.
  int64_t addressSpaceLimit = -1; ///< RLIMIT_AS (ulimit -v).
  int64_t mapped = -1;            ///< VmSize of /proc/self/status.
  int64_t dataLimit = -1;         ///< RLIMIT_DATA (ulimit -d).
  int64_t data = -1;              ///< VmData of /proc/self/status.
  int64_t resident = -1;          ///< VmRSS of /proc/self/status.
  /// The OpenMP threads a run would still start, and what they would map (their stacks and
  /// allocator arenas) and take of the data segment (their stacks); 0 once they run.
  int threadsToStart = 0;
  int64_t threadsMapped = 0;
  int64_t threadsData = 0;
  /// The same for every thread of the run but the calling one, started or not.
  int64_t otherThreadsMapped = 0;
  int64_t otherThreadsData = 0;
};

/// UsableMemory: how much more memory this process may take, and the limit that says so.
///
/// The limits are of two kinds. The machine's available memory and the memory cgroups bound what is
/// resident: there the kernel reclaims or kills, so memory a run keeps for reuse counts. The
/// address-space and data-segment limits bound what is mapped: there a mapping that does not fit
/// fails, and a run that keeps freed memory for reuse can give it back and try again.
struct UsableMemory
{
  /// Mebibytes this process may still take, the smallest of both kinds; -1 when no limit could be
  /// read.
  int64_t mebibytes = -1;
  /// The limit that gave the figure, as a user can look it up, e.g. "the available memory
  /// (MemAvailable of /proc/meminfo)" or "the address-space limit (ulimit -v) of 4096 MiB, of
  /// which 812 MiB are mapped"; empty when mebibytes is -1.
  std::string source;
  /// The room of the limits on resident memory (MemAvailable, the cgroups) and its source; -1 and
  /// empty when none could be read.
  int64_t residentMebibytes = -1;
  std::string residentSource;
  /// The room of the limits on mappings (RLIMIT_AS, RLIMIT_DATA) and its source; -1 and empty when
  /// neither is set.
  int64_t mappedMebibytes = -1;
  std::string mappedSource;
  /// The OpenMP threads of a run that the limits left no room to start (getUsableMemory counts
  /// what they would take); a search that runs before the room is used should not start them.
  int threadsNotStarted = 0;
  /// The mapped room of a run of one thread: that of mappedMebibytes with what the run's other
  /// OpenMP threads map or would map (their stacks and arenas, started or not) left in; -1 when
  /// neither limit is set.
  int64_t oneThreadMappedMebibytes = -1;
  /// The same for each mapping limit apart, with the room's source under that limit: each thread
  /// takes a different part of each (getThreadMebibytes); -1 and empty where the limit is not set.
  int64_t oneThreadAddressSpaceMebibytes = -1;
  std::string addressSpaceSource;
  int64_t oneThreadDataMebibytes = -1;
  std::string dataSource;
  /// The limits that gave source, residentSource and mappedSource; NONE where those are empty.
  MemoryLimit limit = MemoryLimit::NONE;
  MemoryLimit residentLimit = MemoryLimit::NONE;
  MemoryLimit mappedLimit = MemoryLimit::NONE;
  /// The figures the rooms were read from (what this process holds of each limit); all -1 for a
  /// room made by hand.
  MemoryFigures figures;
};

/// ThreadRoomError is the refusal of requireRunThreads: a MemoryRefusal (a std::bad_alloc) whose
/// message names the threads and the fix.
class ThreadRoomError : public MemoryRefusal
{
public:
  using MemoryRefusal::MemoryRefusal;
};

/// MemoryUtils reads the process's memory figures from the operating system's
/// process files. Figures are in mebibytes, -1 when unavailable.
class MemoryUtils
{
public:
  /// A reading of what is mapped or in use is rounded to the MiB: two readings of the same process
  /// (at different thread counts, or before and after part of a run) may differ by up to one MiB
  /// beyond what was taken between them.
  static constexpr int64_t READING_MEBIBYTES = 1;

  /// Returns the number of kibibytes after the line whose first word is field, divided by 1024.
  /// @param in    Text in the form of /proc/meminfo or /proc/self/status.
  /// @param field Field name including its colon, e.g. "VmRSS:".
  /// @return The figure in mebibytes; -1 when the field is missing or its number cannot be read.
  static int64_t extractMemInfoField(std::istream& in, const std::string& field);

  /// Returns the field "MemAvailable:" of "/proc/meminfo"; -1 when unavailable.
  static int64_t getAvailableMemory();

  /// Returns what this process may still take: the smallest of the machine's available memory,
  /// the room its memory cgroups leave (cgroup v2 or v1: limit less usage, the tightest of the
  /// process's group and its ancestors), and the address-space and data limits less what is
  /// mapped; each kind's room apart too (resident, mapped). mebibytes is -1 when none of them could
  /// be read. The freed memory that the engine's
  /// pool and the allocator keep for reuse is given back first (it would read as taken). The
  /// OpenMP threads a run of the calling thread uses are started first (startRunThreads), so that
  /// their stacks, thread-local data and allocator arenas are already mapped, and counted, when
  /// the figures are read; when the address-space or data limit leaves no room for them
  /// (addThreadCosts), they are not started (a thread the C library cannot create or give its
  /// thread-local data ends the process) and what they would take is counted instead.
  static UsableMemory getUsableMemory();

  /// Returns the bytes this process maps (VmSize of /proc/self/status), to the KiB, once the freed
  /// memory that the engine's pool and the allocator keep for reuse is given back, as getUsableMemory
  /// reads it; -1 when it cannot be read. Two readings tell what a step left mapped between them
  /// besides the further threads' arenas, which grow within the address space reserved for them.
  static int64_t getMappedBytes();

  /// Returns the bytes mapped now that a run takes again without mapping more: the engine's
  /// per-thread work buffers (kept until the threads end) and the free blocks of the allocator's
  /// main heap (a heap gives back only its top, so an earlier run's freed blocks stay mapped). The
  /// free blocks of the other threads' arenas are left out: what they hold differs from run to run
  /// with the share of earlier work each thread took (1.04 to 1.44 MiB free in a thread that did its
  /// share, 0.1 in one that did none), and an arena grows within the 64 MiB the address space
  /// already counts for it; a caller prices them alike for every thread.
  static int64_t getReusableMappedBytes();

  /// Returns the bytes that the allocator's main heap holds free, fast blocks and others with its
  /// top, as the report of writeReport (malloc_info's form, called with options 0) names them for
  /// its first heap; -1 when the report cannot be written or read.
  static int64_t getMainHeapFreeBytes(const std::function<int(int, FILE*)>& writeReport);

  /// Returns the mebibytes each OpenMP thread besides the first takes of the room that limit bounds:
  /// of the address space its stack and the allocator arena the C library reserves for it, of the
  /// data segment its stack (the arena's reservation is mapped without access, which that limit
  /// does not count); 0 for the resident limits. Its thread-local data and the first heap of its
  /// arena fit in the MiB the stack is rounded up by (a started thread took 8.14 MiB of the data
  /// segment and 72 MiB of address space with stacks of 8 MiB). The room a run is given and the
  /// check that starts its threads count the threads so.
  static int64_t getThreadMebibytes(MemoryLimit limit);

  /// Returns how many of the OpenMP threads that startRunThreads last started (or found running)
  /// for the calling thread have no allocator arena of their own yet, the calling thread left out;
  /// 0 before it ran. Each such thread reserves its arena as the run allocates: the room
  /// getUsableMemory reads counts the 64 MiB each keeps as still to be mapped.
  static int getThreadsWithoutArena();

  /// Adds to figures the OpenMP threads of the calling thread's next parallel region that are not
  /// running yet (omp_get_max_threads() less those its own pool is known to run: each thread that
  /// opens parallel regions has a pool of its own; for the main thread, less every thread of the
  /// process where more): each maps its stack
  /// (OMP_STACKSIZE, else the C library's default thread stack size) and an allocator arena (the
  /// 64 MiB the C library reserves for each thread's arena), and takes its stack of the data
  /// segment.
  static void addThreadCosts(MemoryFigures& figures);

  /// Starts the OpenMP threads of the calling thread's next parallel region (omp_get_max_threads())
  /// and has each take its thread-local data and its allocator arena. A thread that the C library
  /// cannot create or give its thread-local data under a memory limit ends the process; started
  /// before the room is read, the threads take theirs while there is room, and what they hold is
  /// mapped when the room is read.
  static void startRunThreads();

  /// Makes sure the OpenMP threads of the calling thread's next parallel region run before it
  /// starts: a thread the C library cannot create, or give its thread-local data, under an
  /// address-space or data limit ends the process. Starts them (startRunThreads) when the limits
  /// leave them room; costs one thread-local read once they run, and nothing inside a parallel region.
  /// Tells the calling thread's LoopIterationObserver, where one is installed, that a parallel loop of
  /// loopIterations iterations begins (-1: a loop that does not say, which may keep every thread busy).
  /// @throws ThreadRoomError (a std::bad_alloc) "Can't start the <n> OpenMP threads of this run:
  ///         ... run with at most <k> threads (OMP_NUM_THREADS=<k>), or give the process more
  ///         memory." when the limits leave no room for them.
  static void requireRunThreads(int loopIterations = -1);

  /// Returns the room of a run of threads OpenMP threads: usable with its mapped room replaced by
  /// that of a run of one thread (oneThreadMappedMebibytes) less the stack, allocator arena and
  /// thread-local data of each of the other threads - 1; the room as read for the run's own thread
  /// count (omp_get_max_threads()) or more, and where no mapping limit is set.
  static UsableMemory getUsableMemoryForThreads(const UsableMemory& usable, int threads);

  /// Returns the most OpenMP threads, from 1 to omp_get_max_threads(), for which fits holds in the
  /// room of a run of that many (getUsableMemoryForThreads); 0 when even one thread does not fit.
  /// While fits runs, the calling thread's OpenMP thread count is the count tried, so an estimate
  /// that counts the threads in flight counts those. fits must not shrink as threads go down.
  static int getMostThreadsThatFit(const UsableMemory& usable, const std::function<bool(const UsableMemory&)>& fits);

  /// Returns the fewest mebibytes by which every limit that usable was read from (its figures: the
  /// available memory, the cgroups' room, ulimit -v and ulimit -d) would have to grow for fits to
  /// hold in the room so grown, as the figure of "give the process about <n> MiB more memory": 0
  /// when it holds already, -1 when no limit was read or no growth up to 1 TiB would do. fits must
  /// not fail as the room grows.
  static int64_t getMebibytesShort(const UsableMemory& usable, const std::function<bool(const UsableMemory&)>& fits);

  /// Returns the fewest mebibytes more, from 1 to mostMebibytes, for which fitsWithMore holds (a
  /// doubling, then a bisection); -1 when even mostMebibytes do not. fitsWithMore(0) is taken as
  /// false, and fitsWithMore must hold for every count above one for which it holds.
  static int64_t getLeastMebibytesThatFit(const std::function<bool(int64_t)>& fitsWithMore, int64_t mostMebibytes);

  /// Calls estimate with the room of a run of threads OpenMP threads (getUsableMemoryForThreads)
  /// while the calling thread's OpenMP thread count is threads, so that an estimate that counts the
  /// threads in flight counts those; the run's count comes back afterwards, also when estimate
  /// throws.
  static void estimateForThreads(const UsableMemory& usable, int threads,
                                 const std::function<void(const UsableMemory&)>& estimate);

  /// Returns the advice of a refusal that fewer threads lift: "Run with at most <k> threads
  /// (OMP_NUM_THREADS=<k>), or give the process more memory" ("one thread" for k = 1).
  static std::string getFewerThreadsAdvice(int threads);

private:
  // usableMemoryForThreads is getUsableMemoryForThreads for a run of runThreads threads.
  static UsableMemory usableMemoryForThreads(const UsableMemory& usable, int threads, int runThreads);

public:
  /// Returns bytes in mebibytes as every memory figure of a message is written: "<n> MiB", n with
  /// one decimal from 10 MiB on, two below, trailing zeros dropped ("4096 MiB", "183.7 MiB",
  /// "0.95 MiB"), and two significant digits below 0.01 MiB ("0.00095 MiB").
  static std::string formatMebibytes(int64_t bytes);

  /// Returns the smallest of the given figures as getUsableMemory() does (0 when a limit is
  /// already exceeded), what threads still to start would map and take counted as in use; the
  /// resident room from available and cgroupRoom, the mapped room from the two limits.
  static UsableMemory getUsableMemory(const MemoryFigures& figures);

  /// Reads the figures of getUsableMemory() from /proc and /sys/fs/cgroup and the process's limits.
  static MemoryFigures readMemoryFigures();

  /// Returns the room, in mebibytes, that the memory cgroups of a process leave: the smallest
  /// limit less usage over its group and the group's ancestors (a group's limit: the least of v2's
  /// memory.max and memory.high, of v1's memory.limit_in_bytes and the hierarchical_memory_limit
  /// of its memory.stat), the usage without the page cache
  /// the kernel can reclaim (active and inactive file pages less those dirty or under writeback;
  /// memory.stat of v2, its total_ fields in v1); -1 when no group has a limit.
  /// @param procCgroup The text of /proc/<pid>/cgroup.
  /// @param mountRoot  Where the cgroup hierarchies are mounted, normally "/sys/fs/cgroup".
  /// @param source     Set to the group and figures that gave the room.
  static int64_t getCgroupRoom(const std::string& procCgroup, const std::string& mountRoot, std::string& source);

  /// Returns the resident set size, field "VmRSS:" of "/proc/self/status"; -1 when unavailable.
  static int64_t getUsedRam();

  /// Prints "MEMORY <title>: Used (RSS)=<n> MiB, Free=<n> MiB, Total used (virtual)=<n> MiB." and a
  /// newline, each figure through formatMebibytes ("unknown" where it cannot be read).
  /// @param title Title; omitted (with its blank) when empty.
  /// @throws std::invalid_argument "can't open /proc/self/status" when the virtual size cannot be read;
  ///         the first part of the line has been written by then.
  static void printMemoryStatus(const std::string& title, std::ostream& out);
};

} // namespace orvane
