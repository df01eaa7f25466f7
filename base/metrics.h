// MetricRegistry: counters and histograms that threads count into without a lock, and readings
// taken when scraped, written out in the Prometheus text exposition format, version 0.0.4.
//
// Every thread that counts gets cells of its own at its first count on a registry (the one time
// it takes the registry's lock), which only that thread writes: a count is a relaxed load and
// store of its own cell, so threads neither contend nor wait. Scrape sums, under the lock, the
// cells of every thread that counts and those of the threads that ended, whose counts pass to
// the registry as they end: no count is lost when a thread ends. A scrape made while threads
// count sees each cell as it stood at some moment during the scrape.
//
// A family is declared with its name, help text, and labels, each with every value it takes; its
// series are the combinations of those values. Declare every family, from one thread, before the
// first count or scrape; a declaration after them throws std::logic_error, a programming error.
// Afterwards Add, Observe and Scrape are safe from any number of threads at once. A reading is a
// function that Scrape calls, outside the lock, for a value that another part keeps (the sessions
// of a pool, a pause): it must be safe to call from the scraping thread.
//
// The registry must outlive every count made on it; a thread that counted may end after it.
#ifndef FRIENDLINK_BASE_METRICS_H_
#define FRIENDLINK_BASE_METRICS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// A label of a family and every value it takes, in the order Scrape writes them.
struct MetricLabel {
  std::string name;
  std::vector<std::string> values;
};

class MetricRegistry {
 private:
  struct Core;
  struct Family;

 public:
  // The Content-Type of Scrape's text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Which series of a family Scrape writes: every one, or those counted at least once (for a
  // family of many combinations, such as a route and a status, of which few ever occur).
  enum class Shown { kAll, kCounted };

  // What a reading is to Prometheus.
  enum class ReadingType { kCounter, kGauge };

  // A family of counters. Copies are cheap and refer to the same family.
  class Counter {
   public:
    // Adds amount to the series whose label values are, for each label in the order declared,
    // the value at that index. An index beyond its label's values counts nothing.
    void Add(std::initializer_list<size_t> values = {}, uint64_t amount = 1) const;

   private:
    friend class MetricRegistry;
    Counter(Core* core, const Family* family) : core_(core), family_(family) {}
    Core* core_;
    const Family* family_;
  };

  // A family of histograms, whose buckets count the observations up to each bound.
  class Histogram {
   public:
    // Counts value, which must not be NaN, in the series of values as Counter::Add takes them.
    void Observe(std::initializer_list<size_t> values, double value) const;

   private:
    friend class MetricRegistry;
    Histogram(Core* core, const Family* family) : core_(core), family_(family) {}
    Core* core_;
    const Family* family_;
  };

  MetricRegistry();
  ~MetricRegistry();
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // Declares a family of counters; name should end in "_total".
  Counter AddCounter(std::string name, std::string help, std::vector<MetricLabel> labels = {},
                     Shown shown = Shown::kAll);
  // Declares a family of histograms with the upper bounds of its buckets, in ascending order;
  // a last bucket, "+Inf", takes every observation.
  Histogram AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                         std::vector<MetricLabel> labels = {}, Shown shown = Shown::kAll);
  // Declares a metric of one series, whose value read gives at each scrape, with labels of fixed
  // values (name, value).
  void AddReading(std::string name, std::string help, ReadingType type,
                  std::function<double()> read,
                  std::vector<std::pair<std::string, std::string>> labels = {});

  // Every family in the order declared, as the text exposition format has it: "# HELP" and
  // "# TYPE" lines, then one line per series. A family with no series to show is left out.
  std::string Scrape() const;

 private:
  struct ThreadCells;
  using Cell = std::atomic<uint64_t>;

  // The calling thread's cells on core, made and registered at its first count there.
  static Cell* CellsOf(Core& core);
  // The registry the calling thread counted on last, and its cells there: nearly always the only
  // one, found without a search.
  static thread_local const Core* last_core_;
  static thread_local Cell* last_cells_;
  // Adds family to the families, giving it its cells, unless counting or scraping has begun.
  const Family& Declare(std::unique_ptr<Family> family);

  const std::shared_ptr<Core> core_;
};

}  // namespace base

#endif  // FRIENDLINK_BASE_METRICS_H_
