#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvane {

/// MainThreadId records the thread that loaded the library: the only thread
/// whose OrvaneTimer::push and OrvaneTimer::pop move the timing tree.
struct MainThreadId
{
  static const std::thread::id mainThreadId;
};

/// OrvaneTimer is the process-wide tree of named timing sections, and a scoped
/// timer that measures into a child of the current section.
///
/// The main thread enters and leaves sections with push and pop (ignored on
/// other threads and inside OpenMP parallel regions). A scoped OrvaneTimer may
/// run on any thread; its measures add up in one section marked "[MT] ".
/// Each section accumulates wall time (steady clock), its square, a count and
/// the process CPU time.
///
/// Process CPU time is read through a per-thread sample that is refreshed when
/// it is older than CPU_SAMPLE_INTERVAL_NS of wall time: the operating-system
/// clock is a system call, too slow to read twice per push/pop. A measure's CPU
/// figure is therefore exact to within that interval per running thread, and
/// unbiased over many measures.
class OrvaneTimer
{
public:
  /// Wall time for which a thread reuses its last process CPU-time sample.
  static constexpr int64_t CPU_SAMPLE_INTERVAL_NS = 50000;

  /// SectionInfo is one node of the timing tree.
  struct SectionInfo
  {
    /// Guards children (numbers are atomics).
    mutable std::mutex mutex;
    /// Name of the section; fixed once the section is linked.
    std::string name;
    /// Sum of the measured durations in microseconds.
    std::atomic<int64_t> total{0};
    /// Sum of their squares (a double: the square of one hour in microseconds overflows 64 bits).
    std::atomic<double> sumSquares{0.0};
    /// Number of measures.
    std::atomic<int64_t> count{0};
    /// Sum of the process CPU time of the measures in microseconds.
    std::atomic<int64_t> cpuTotal{0};
    /// True unless the section was entered by push; printed as "[MT] ".
    std::atomic<bool> multiThreaded{true};
    /// Steady-clock and process CPU time (nanoseconds) of the last push (main thread only).
    int64_t start = 0;
    int64_t startCpu = 0;
    /// Child sections by name.
    std::map<std::string, std::unique_ptr<SectionInfo>, std::less<>> children;
    /// The section whose child this is; null for the root.
    SectionInfo* parent = nullptr;

    SectionInfo() = default;
    explicit SectionInfo(std::string_view sectionName) : name(sectionName) {}
    SectionInfo(const SectionInfo&) = delete;
    SectionInfo& operator=(const SectionInfo&) = delete;

    /// Returns the child of that name, created and linked when missing.
    SectionInfo& getSubSection(std::string_view childName);

    /// Returns the descendant at a dotted path (empty path: this section).
    /// @param path   Dotted path below this section, "a.b" naming child b of child a.
    /// @param prefix Path walked so far, used in the error text.
    /// @throws std::invalid_argument "missing <part> in <prefix>" for a missing part.
    const SectionInfo& find(std::string_view path, const std::string& prefix) const;

    /// Returns the child of that name, else the first match of a depth-first
    /// search through the children in name order; null when none.
    const SectionInfo* findDescendent(std::string_view childName) const;

    /// Records one measure that started at the given steady-clock and CPU times (ns) and ends now.
    void addMeasure(int64_t startNs, int64_t startCpuNs);

    /// Records one measure of d microseconds wall time and c microseconds CPU time.
    void record(int64_t d, int64_t c);

    /// Adds the other's count, total, sumSquares and cpuTotal to this section's.
    void add(const SectionInfo& other);

    /// add, then merges the other's children recursively (copying missing subtrees).
    void addRecursive(const SectionInfo& other);

    /// Merges the leaves below this section into a map from name to section.
    void addToFlat(std::map<std::string, std::unique_ptr<SectionInfo>>& flat) const;

    /// Returns a copy of the name and numbers, without children or parent.
    std::unique_ptr<SectionInfo> copyLeaf() const;

    /// Returns a copy of the whole subtree, linked under newParent.
    std::unique_ptr<SectionInfo> copyTree(SectionInfo* newParent) const;

    /// Prints the line of this section, indented by depth.
    void printTopMeasureSummary(int depth, std::ostream& out) const;

    /// Prints this section's line when depth >= 0, then the children with depth + 1.
    void printMeasuresSummary(int depth, std::ostream& out) const;

    /// Prints the sections of a given name (all when empty), with unaccounted time.
    /// @param sectionName Name to print; empty prints every section.
    /// @param subtree     Print the whole subtree of a matching section.
    void printMeasureSummary(const std::string& sectionName, std::ostream& out, bool subtree, int depth) const;

  private:
    static constexpr int RECENT_CHILDREN = 4;
    // Recently looked-up children, read without locking.
    std::array<std::atomic<SectionInfo*>, RECENT_CHILDREN> recentChildren{};
    std::atomic<unsigned> nextRecentSlot{0};
  };

  /// The root section "all".
  static SectionInfo& top;
  /// The section the main thread is in.
  static std::atomic<SectionInfo*> current;

  /// Enters the child of that name of the current section (main thread, outside parallel regions).
  /// @throws std::runtime_error when the process CPU-time clock fails.
  static void push(std::string_view sectionName);

  /// Leaves the current section, recording one measure into it (main thread, outside parallel regions).
  /// @throws std::runtime_error "already at top. current name=all" at the root.
  static void pop();

  /// Pops n times (nothing for n <= 0).
  static void pop(int n);

  /// Returns the CPU time consumed by the whole process, in nanoseconds.
  /// @throws std::runtime_error "clock_gettime failed, errno=<n>" when the clock fails.
  static int64_t getProcessCPUTime();

  /// Returns the total (microseconds) of the section at a dotted path below the root.
  /// @throws std::invalid_argument "missing <part> in <path so far>" for a missing part.
  static int64_t getSum(const std::string& path);

  /// Prints the whole tree, indented.
  static void printMeasuresSummary(std::ostream& out = std::cout);

  /// Prints the sections of a given name found below the root.
  static void printMeasureSummary(const std::string& sectionName, std::ostream& out = std::cout, bool subtree = false,
                                  int depth = 0);

  /// Prints "Flat summary:" and the leaves of the tree merged by name.
  static void printMeasuresSummaryFlat(std::ostream& out = std::cout);

  /// Prints the main phases of a model run.
  static void printOverview(std::ostream& out = std::cout);

  /// Prints the path of the current section on standard output.
  static void printState(const std::string& label);

  /// Returns a duration as "s.mmm", or "m:ss.t" from 61 seconds on.
  /// @param micros Duration in microseconds.
  /// @param units  Append " secs" (or " mm:ss ( <s> secs)").
  static std::string getDurationAsString(int64_t micros, bool units = false);

  /// A timer that does not run.
  OrvaneTimer() = default;

  /// Starts measuring into the child labelled label of the current section.
  /// @throws std::runtime_error when the process CPU-time clock fails.
  explicit OrvaneTimer(std::string_view label);

  /// Stops the timer; a clock failure here records no CPU time.
  ~OrvaneTimer();

  OrvaneTimer(const OrvaneTimer&) = delete;
  OrvaneTimer& operator=(const OrvaneTimer&) = delete;

  /// Records the running measure (if any), then starts measuring into the
  /// child labelled label of the current section; current is not changed.
  /// @throws std::runtime_error when the process CPU-time clock fails.
  void restart(std::string_view label);

  /// Records the running measure (if any) and stops.
  /// @throws std::runtime_error when the process CPU-time clock fails.
  void stop();

  /// Returns whether the timer is running.
  bool isRunning() const { return running; }

private:
  int64_t startTime = 0;
  int64_t startCpu = 0;
  SectionInfo* section = nullptr;
  bool running = false;
};

} // namespace orvane
