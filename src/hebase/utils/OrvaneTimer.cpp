/*
 * Keeps one tree of named timing sections and prints reports from it. push and pop move a shared
 * position down and up the tree, and pop records the measure; a scoped timer looks up a child of
 * that position and records into it without moving it. Both read nanoseconds, wall time from the
 * steady clock and CPU time from a per-thread sample, and add microseconds to atomic totals, so
 * recording takes no lock. Each push needs a matching pop. Walks over the tree lock a parent
 * before its children.
 */
#include "hebase/utils/OrvaneTimer.h"

#include <omp.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvane {

const std::thread::id MainThreadId::mainThreadId = std::this_thread::get_id();

// The root is never destroyed, so timers used by other static destructors stay valid.
OrvaneTimer::SectionInfo& OrvaneTimer::top = *new OrvaneTimer::SectionInfo("all");
// Must stay below top: statics of one file are initialised in order of definition, and this one
// takes top's address.
std::atomic<OrvaneTimer::SectionInfo*> OrvaneTimer::current{&OrvaneTimer::top};

namespace {

int64_t steadyNowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The last process CPU-time reading of this thread and the wall time it was taken at.
struct CpuSample
{
  int64_t wallNs = 0;
  int64_t cpuNs = 0;
  bool valid = false;
};

// One sample per thread, so reading and refreshing it needs no lock.
thread_local CpuSample cpuSample;

// sampledProcessCpuTime returns the process CPU time (ns), re-reading the clock
// when this thread's sample is older than CPU_SAMPLE_INTERVAL_NS at wall time nowNs.
int64_t sampledProcessCpuTime(int64_t nowNs)
{
  CpuSample& s = cpuSample;
  // A sample taken at wall time 1,000,000 ns serves calls up to 1,049,999 and is read anew at
  // 1,050,000.
  if (!s.valid || nowNs - s.wallNs >= OrvaneTimer::CPU_SAMPLE_INTERVAL_NS || nowNs < s.wallNs) {
    // The clock is read first because it may throw; the sample then keeps its old time and flag,
    // and the next call tries again.
    s.cpuNs = OrvaneTimer::getProcessCPUTime();
    s.wallNs = nowNs;
    s.valid = true;
  }
  return s.cpuNs;
}

// canMoveTree tells whether this call may move the main thread's position.
bool canMoveTree() { return std::this_thread::get_id() == MainThreadId::mainThreadId && omp_in_parallel() == 0; }

void printIndent(std::ostream& out, int depth)
{
  for (int i = 0; i < depth; ++i)
    out << "---";
  if (depth > 0)
    out << ' ';
}

} // namespace

// ---------------------------------------------------------------------------
// SectionInfo

OrvaneTimer::SectionInfo& OrvaneTimer::SectionInfo::getSubSection(std::string_view childName)
{
  // A hit takes no lock: the acquire load pairs with the release store below, so the node's name
  // is visible, and no method here erases a child, so the pointer stays valid.
  for (const auto& slot : recentChildren) {
    SectionInfo* c = slot.load(std::memory_order_acquire);
    if (c != nullptr && c->name == childName)
      return *c;
  }
  SectionInfo* child;
  {
    // Search and insertion share one lock, so two threads asking for the same new name get the
    // same node.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = children.find(childName);
    if (it == children.end()) {
      auto node = std::make_unique<SectionInfo>(childName);
      node->parent = this;
      child = node.get();
      children.emplace(std::string(childName), std::move(node));
    } else {
      child = it->second.get();
    }
  }
  // The counter fills the slots in turn: 0, 1, 2, 3, then 0 again. Threads that miss at the same
  // time may store one child twice, which only costs a slot.
  const unsigned slot = nextRecentSlot.fetch_add(1, std::memory_order_relaxed) % RECENT_CHILDREN;
  recentChildren[slot].store(child, std::memory_order_release);
  return *child;
}

const OrvaneTimer::SectionInfo& OrvaneTimer::SectionInfo::find(std::string_view path, const std::string& prefix) const
{
  if (path.empty())
    return *this;
  // "a.b" splits into head "a" and rest "b"; without a dot the whole path is the head and the
  // empty rest ends the recursion. A section whose own name holds a dot cannot be reached this
  // way.
  const std::size_t dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  const SectionInfo* child = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = children.find(head);
    if (it != children.end())
      child = it->second.get();
  }
  // The prefix grows by each part walked, so a missing b in "a.b" reads "missing b in a." when
  // called with an empty prefix.
  if (child == nullptr)
    throw std::invalid_argument("missing " + std::string(head) + " in " + prefix);
  return child->find(rest, prefix + std::string(head) + ".");
}

const OrvaneTimer::SectionInfo* OrvaneTimer::SectionInfo::findDescendent(std::string_view childName) const
{
  std::lock_guard<std::mutex> lock(mutex);
  auto it = children.find(childName);
  if (it != children.end())
    return it->second.get();
  // Direct children were tried first, so a near match wins over a deeper one that comes earlier in
  // name order.
  for (const auto& [childKey, child] : children) {
    if (const SectionInfo* res = child->findDescendent(childName))
      return res;
  }
  return nullptr;
}

void OrvaneTimer::SectionInfo::addMeasure(int64_t startNs, int64_t startCpuNs)
{
  const int64_t now = steadyNowNs();
  const int64_t cpu = sampledProcessCpuTime(now);
  // Integer division drops the remainder: 1,999 ns count as 1 microsecond.
  record((now - startNs) / 1000, (cpu - startCpuNs) / 1000);
}

void OrvaneTimer::SectionInfo::record(int64_t d, int64_t c)
{
  // A timer started on one thread and stopped on another may meet an older sample there, which
  // makes the CPU difference negative; it counts as none.
  if (c < 0)
    c = 0;
  // Relaxed order suffices for independent sums, but a report running at the same time may see
  // this measure in total and not yet in count.
  total.fetch_add(d, std::memory_order_relaxed);
  sumSquares.fetch_add(static_cast<double>(d) * static_cast<double>(d), std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
  cpuTotal.fetch_add(c, std::memory_order_relaxed);
}

// The multiThreaded mark is not merged: this section keeps its own.
void OrvaneTimer::SectionInfo::add(const SectionInfo& other)
{
  count.fetch_add(other.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
  total.fetch_add(other.total.load(std::memory_order_relaxed), std::memory_order_relaxed);
  sumSquares.fetch_add(other.sumSquares.load(std::memory_order_relaxed), std::memory_order_relaxed);
  cpuTotal.fetch_add(other.cpuTotal.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void OrvaneTimer::SectionInfo::addRecursive(const SectionInfo& other)
{
  add(other);
  // Snapshot the other's children first, so that its lock and ours are never held together
  // (other may be this section).
  std::vector<const SectionInfo*> otherChildren;
  {
    std::lock_guard<std::mutex> otherLock(other.mutex);
    for (const auto& [childName, otherChild] : other.children)
      otherChildren.push_back(otherChild.get());
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (const SectionInfo* otherChild : otherChildren) {
    const std::string& childName = otherChild->name;
    // A shared name merges, so a total of 3 here and 5 there gives 8; a missing name gets a copy
    // of the subtree, so each tree owns its own nodes.
    auto it = children.find(childName);
    if (it != children.end())
      it->second->addRecursive(*otherChild);
    else
      children.emplace(childName, otherChild->copyTree(this));
  }
}

void OrvaneTimer::SectionInfo::addToFlat(std::map<std::string, std::unique_ptr<SectionInfo>>& flat) const
{
  std::lock_guard<std::mutex> lock(mutex);
  // Only leaves reach the map, so time that a section spent outside its children does not appear
  // in the flat report.
  if (children.empty()) {
    // Leaves of the same name from different branches add up in one entry, which keeps the
    // multiThreaded mark of the first one found.
    auto it = flat.find(name);
    if (it != flat.end())
      it->second->add(*this);
    else
      flat.emplace(name, copyLeaf());
    return;
  }
  for (const auto& [childName, child] : children)
    child->addToFlat(flat);
}

std::unique_ptr<OrvaneTimer::SectionInfo> OrvaneTimer::SectionInfo::copyLeaf() const
{
  // The new node's start times and recent-children slots stay empty, so a copy never points into
  // the source tree.
  auto res = std::make_unique<SectionInfo>(name);
  res->total.store(total.load(std::memory_order_relaxed), std::memory_order_relaxed);
  res->sumSquares.store(sumSquares.load(std::memory_order_relaxed), std::memory_order_relaxed);
  res->count.store(count.load(std::memory_order_relaxed), std::memory_order_relaxed);
  res->cpuTotal.store(cpuTotal.load(std::memory_order_relaxed), std::memory_order_relaxed);
  res->multiThreaded.store(multiThreaded.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return res;
}

std::unique_ptr<OrvaneTimer::SectionInfo> OrvaneTimer::SectionInfo::copyTree(SectionInfo* newParent) const
{
  auto res = copyLeaf();
  res->parent = newParent;
  std::lock_guard<std::mutex> lock(mutex);
  // Each copied child gets the new node as its parent; that address stays valid when the returned
  // unique_ptr moves.
  for (const auto& [childName, child] : children)
    res->children.emplace(childName, child->copyTree(res.get()));
  return res;
}

void OrvaneTimer::SectionInfo::printTopMeasureSummary(int depth, std::ostream& out) const
{
  const int64_t tot = total.load(std::memory_order_relaxed);
  const int64_t cnt = count.load(std::memory_order_relaxed);
  const int64_t cpu = cpuTotal.load(std::memory_order_relaxed);
  // The line is built in a stream of its own, so the fixed format and precision set below do not
  // stay on the caller's stream.
  std::ostringstream line;
  printIndent(line, depth);
  if (multiThreaded.load(std::memory_order_relaxed))
    line << "[MT] ";
  line << name << "=" << getDurationAsString(tot) << " (secs)";
  if (cnt > 0) {
    const double mean = static_cast<double>(tot) / static_cast<double>(cnt);
    line << " ( " << getDurationAsString(static_cast<int64_t>(mean));
    if (cnt > 1) {
      // Variance is the mean of the squares less the square of the mean. Measures of 1,000 and
      // 3,000 microseconds give 5,000,000 - 4,000,000 = 1,000,000, a deviation of 1,000, printed
      // as "0.002+-0.001 X 2". Rounding can push the result just below zero, hence the test before
      // the root.
      const double var = sumSquares.load(std::memory_order_relaxed) / static_cast<double>(cnt) - mean * mean;
      const double sd = var > 0 ? std::sqrt(var) : 0.0;
      line << "+-" << getDurationAsString(static_cast<int64_t>(sd));
    }
    line << " X " << cnt << ")";
  } else {
    line << " (0)";
  }
  // A section with no wall time has no meaningful CPU ratio; it prints 0.
  const double ratio = tot > 0 ? static_cast<double>(cpu) / static_cast<double>(tot) * 100.0 : 0.0;
  // CPU time covers all threads of the process, so four threads busy throughout a section show
  // about 400%.
  line << "   [CPU: " << getDurationAsString(cpu) << ", " << std::fixed << std::setprecision(2) << ratio << "%]\n";
  out << line.str();
}

void OrvaneTimer::SectionInfo::printMeasuresSummary(int depth, std::ostream& out) const
{
  // The static report starts at depth -1, which leaves out the root's line and puts its children
  // at depth 0.
  if (depth >= 0)
    printTopMeasureSummary(depth, out);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [childName, child] : children)
    child->printMeasuresSummary(depth + 1, out);
}

void OrvaneTimer::SectionInfo::printMeasureSummary(const std::string& sectionName, std::ostream& out, bool subtree,
                                                   int depth) const
{
  const bool matches = sectionName.empty() || sectionName == name;
  std::string childName = sectionName;
  int childDepth = depth;
  // A match with subtree clears the name, so everything below matches and is indented one step
  // further. Otherwise the search goes on below with the same name and depth, even under a match.
  if (matches) {
    printTopMeasureSummary(depth, out);
    if (subtree) {
      childName.clear();
      childDepth = depth + 1;
    }
  }

  // What the direct children do not cover remains: a total of 10,000 less children of 6,000 and
  // 3,000 leaves 1,000 microseconds, printed as 0.001 after the children.
  int64_t unaccounted = total.load(std::memory_order_relaxed);
  bool anyMultiThreaded = multiThreaded.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [key, child] : children) {
      child->printMeasureSummary(childName, out, subtree, childDepth);
      unaccounted -= child->total.load(std::memory_order_relaxed);
      anyMultiThreaded = anyMultiThreaded || child->multiThreaded.load(std::memory_order_relaxed);
    }
  }
  // Measures from several threads can overlap in wall time, so the subtraction means nothing once
  // this section or a child is marked; remainders up to 100 microseconds are left out.
  if (!anyMultiThreaded && matches && unaccounted > 100) {
    std::ostringstream line;
    printIndent(line, depth);
    line << "Unaccounted=" << getDurationAsString(unaccounted) << " (secs)\n";
    out << line.str();
  }
}

// ---------------------------------------------------------------------------
// Tree operations of the main thread

void OrvaneTimer::push(std::string_view sectionName)
{
  if (!canMoveTree())
    return;
  SectionInfo* cur = current.load(std::memory_order_relaxed);
  SectionInfo& child = cur->getSubSection(sectionName);
  // The clocks are read after the lookup, so creating a section is not measured, and before the
  // position moves, so a clock failure leaves it where it was.
  const int64_t now = steadyNowNs();
  const int64_t cpu = sampledProcessCpuTime(now);
  // A section entered once by push loses its "[MT] " mark for good, since scoped timers do not set
  // it again.
  child.multiThreaded.store(false, std::memory_order_relaxed);
  // One start per node is enough: pushing the same name twice nests a second node below the first,
  // so a node is not entered again before its pop.
  child.start = now;
  child.startCpu = cpu;
  // The release store lets a scoped timer on another thread, which loads current with acquire, see
  // the finished node.
  current.store(&child, std::memory_order_release);
}

void OrvaneTimer::pop()
{
  if (!canMoveTree())
    return;
  SectionInfo* cur = current.load(std::memory_order_relaxed);
  if (cur->parent == nullptr)
    throw std::runtime_error("already at top. current name=" + cur->name);
  // Recorded before the move: if the clock fails, the position stays in this section and nothing
  // is added.
  cur->addMeasure(cur->start, cur->startCpu);
  current.store(cur->parent, std::memory_order_release);
}

void OrvaneTimer::pop(int n)
{
  // Reaching the root early throws, with the pops before it already recorded.
  for (int i = 0; i < n; ++i)
    pop();
}

int64_t OrvaneTimer::getProcessCPUTime()
{
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
    throw std::runtime_error("clock_gettime failed, errno=" + std::to_string(errno));
  // The cast comes before the multiplication, so the product is computed in 64 bits; 2 s and 5 ns
  // give 2,000,000,005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t OrvaneTimer::getSum(const std::string& path)
{
  // The path starts below the root, without "all", and a section still open counts only its
  // finished measures.
  return top.find(path, "").total.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Reports

void OrvaneTimer::printMeasuresSummary(std::ostream& out) { top.printMeasuresSummary(-1, out); }

void OrvaneTimer::printMeasureSummary(const std::string& sectionName, std::ostream& out, bool subtree, int depth)
{
  top.printMeasureSummary(sectionName, out, subtree, depth);
}

void OrvaneTimer::printMeasuresSummaryFlat(std::ostream& out)
{
  out << "Flat summary:\n";
  std::map<std::string, std::unique_ptr<SectionInfo>> flat;
  top.addToFlat(flat);
  for (const auto& [name, section] : flat)
    section->printMeasuresSummary(0, out);
}

void OrvaneTimer::printOverview(std::ostream& out)
{
  out << "Timing statistics overview:\n";
  // A phase that was never timed has no section and prints nothing; one found at several places
  // prints a line for each.
  for (const char* phase : {"context-init", "model-encrypt", "data-encrypt", "model-predict", "data-decrypt"})
    printMeasureSummary(phase, out, false, 0);
}

void OrvaneTimer::printState(const std::string& label)
{
  std::cout << "OrvaneTimer state: " << label << "\n";
  // Follows the parent links, so the innermost section comes first and "all" last.
  for (const SectionInfo* s = current.load(std::memory_order_acquire); s != nullptr; s = s->parent)
    std::cout << s->name << "\n";
}

std::string OrvaneTimer::getDurationAsString(int64_t micros, bool units)
{
  std::ostringstream res;
  res << std::setfill('0');
  // Minutes start at 61 seconds: 60,500,000 gives "60.500", while 125,400,000 gives 2 minutes and
  // 125 - 120 = 5 seconds, "2:05.4". Further digits are cut, not rounded.
  if (micros > 60999999) {
    const int64_t minutes = micros / 60000000;
    const int64_t seconds = micros / 1000000 - 60 * minutes;
    res << minutes << ":" << std::setw(2) << seconds << "." << std::setw(1) << (micros % 1000000) / 100000;
    if (units)
      res << " mm:ss ( " << micros / 1000000 << " secs)";
  } else {
    res << micros / 1000000 << "." << std::setw(3) << (micros % 1000000) / 1000;
    if (units)
      res << " secs";
  }
  return res.str();
}

// ---------------------------------------------------------------------------
// Scoped timer

OrvaneTimer::OrvaneTimer(std::string_view label) { restart(label); }

OrvaneTimer::~OrvaneTimer()
{
  if (!running)
    return;
  const int64_t now = steadyNowNs();
  // Preset to the start value, so a failed read below yields a CPU difference of zero.
  int64_t cpu = startCpu;
  try {
    cpu = sampledProcessCpuTime(now);
  } catch (...) {
    // A destructor cannot report the clock failure; the measure keeps its wall time.
  }
  section->record((now - startTime) / 1000, (cpu - startCpu) / 1000);
  running = false;
}

void OrvaneTimer::restart(std::string_view label)
{
  // The section is fixed here: the measure goes to it even if the main thread moves on before the
  // timer stops.
  SectionInfo& next = current.load(std::memory_order_acquire)->getSubSection(label);
  // One reading ends the old measure and starts the new one, so no time is lost between them. It
  // precedes all changes, so if it throws, the old measure keeps running.
  const int64_t now = steadyNowNs();
  const int64_t cpu = sampledProcessCpuTime(now);
  if (running)
    section->record((now - startTime) / 1000, (cpu - startCpu) / 1000);
  section = &next;
  startTime = now;
  startCpu = cpu;
  running = true;
}

void OrvaneTimer::stop()
{
  // A clock failure leaves running set, so the destructor can still record the measure.
  if (running) {
    const int64_t now = steadyNowNs();
    const int64_t cpu = sampledProcessCpuTime(now);
    section->record((now - startTime) / 1000, (cpu - startCpu) / 1000);
  }
  running = false;
}

} // namespace orvane
