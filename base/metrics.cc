#include "base/metrics.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace base {

namespace {

// The text of value as Prometheus reads it: the shortest decimal form that reads back the same,
// or "+Inf", "-Inf", "NaN".
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// Appends text with each of the characters in special written as a backslash and the
// character, and a line feed as "\n".
void AppendEscaped(std::string& out, std::string_view text, std::string_view special) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

void AppendLabel(std::string& out, std::string_view name, std::string_view value) {
  out += out.back() == '{' ? "" : ",";
  out.append(name).append("=\"");
  AppendEscaped(out, value, "\\\"");
  out.push_back('"');
}

double AsNumber(uint64_t bits) { return std::bit_cast<double>(bits); }
uint64_t AsBits(double number) { return std::bit_cast<uint64_t>(number); }

}  // namespace

// A declared family. Its series take cells first to first + series * width: for a counter one
// cell, for a histogram one per bucket, the "+Inf" bucket included, and the sum of its
// observations (a double's bits); a reading takes none.
struct MetricRegistry::Family {
  enum class Kind { kCounter, kHistogram, kReading };

  Kind kind;
  std::string name;
  std::string help;
  std::vector<MetricLabel> labels;
  Shown shown = Shown::kAll;
  std::vector<double> bounds;
  ReadingType reading_type = ReadingType::kGauge;
  std::function<double()> read;
  size_t first = 0;
  size_t series = 1;
  size_t width = 1;

  // The series of the label values at indices, or nothing when they name none.
  std::optional<size_t> SeriesOf(std::initializer_list<size_t> indices) const {
    if (indices.size() != labels.size()) return std::nullopt;
    size_t series_index = 0;
    const size_t* index = indices.begin();
    for (const MetricLabel& label : labels) {
      if (*index >= label.values.size()) return std::nullopt;
      series_index = series_index * label.values.size() + *index++;
    }
    return series_index;
  }

  // Whether the cell at offset within a series holds a double's bits.
  bool IsSum(size_t offset) const { return kind == Kind::kHistogram && offset + 1 == width; }

  // Appends "{" and the labels of series (the last label varying fastest), without the closing
  // "}".
  void AppendLabels(std::string& out, size_t series_index) const {
    out.push_back('{');
    std::vector<size_t> indices(labels.size());
    for (size_t i = labels.size(); i-- > 0;) {
      indices[i] = series_index % labels[i].values.size();
      series_index /= labels[i].values.size();
    }
    for (size_t i = 0; i < labels.size(); ++i) {
      AppendLabel(out, labels[i].name, labels[i].values[indices[i]]);
    }
  }

  // Appends a sample line: name and suffix, the labels of series and, unless empty, the label
  // le of a bucket, then value.
  void AppendSample(std::string& out, std::string_view suffix, size_t series_index,
                    std::string_view le, std::string_view value) const {
    out.append(name).append(suffix);
    AppendLabels(out, series_index);
    if (!le.empty()) AppendLabel(out, "le", le);
    if (out.back() == '{') {
      out.pop_back();
    } else {
      out.push_back('}');
    }
    out.append(" ").append(value).append("\n");
  }

  // Appends the "# HELP" and "# TYPE" lines.
  void AppendHead(std::string& out) const {
    out.append("# HELP ").append(name).append(" ");
    AppendEscaped(out, help, "\\");
    std::string_view type = "gauge";
    if (kind == Kind::kHistogram) type = "histogram";
    if (kind == Kind::kCounter || (kind == Kind::kReading && reading_type == ReadingType::kCounter))
      type = "counter";
    out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // Appends the family's lines for its cells' totals, the whole of every cell.
  void AppendText(std::string& out, const std::vector<uint64_t>& totals) const {
    std::string lines;
    if (kind == Kind::kReading) {
      AppendSample(lines, "", 0, "", Number(read()));
    }
    for (size_t s = 0; kind != Kind::kReading && s < series; ++s) {
      const uint64_t* cells = totals.data() + first + s * width;
      if (kind == Kind::kCounter) {
        if (shown == Shown::kAll || cells[0] != 0) {
          AppendSample(lines, "", s, "", std::to_string(cells[0]));
        }
        continue;
      }
      uint64_t count = 0;
      for (size_t bucket = 0; bucket <= bounds.size(); ++bucket) count += cells[bucket];
      if (shown == Shown::kCounted && count == 0) continue;
      uint64_t below = 0;
      for (size_t bucket = 0; bucket <= bounds.size(); ++bucket) {
        below += cells[bucket];
        const std::string le = bucket < bounds.size() ? Number(bounds[bucket]) : "+Inf";
        AppendSample(lines, "_bucket", s, le, std::to_string(below));
      }
      AppendSample(lines, "_sum", s, "", Number(AsNumber(cells[bounds.size() + 1])));
      AppendSample(lines, "_count", s, "", std::to_string(count));
    }
    if (lines.empty()) return;
    AppendHead(out);
    out += lines;
  }
};

// What the registry and the threads counting on it share; it lives as long as either.
struct MetricRegistry::Core : std::enable_shared_from_this<Core> {
  // Fixed once counting or scraping has begun.
  std::vector<std::unique_ptr<Family>> families;
  size_t cells = 0;
  // Set when the registry is destroyed: a thread may let go of its cells on it.
  std::atomic<bool> gone{false};

  std::mutex mutex;
  // Guarded by mutex: whether counting or scraping has begun, the cells of the threads that count
  // on this registry, and the totals of those that ended.
  bool begun = false;
  std::vector<const Cell*> counting;
  std::vector<uint64_t> ended;

  // Adds the cells at from to into, the sums of histograms as numbers. Call with mutex held.
  void Accumulate(std::vector<uint64_t>& into, const Cell* from) const {
    into.resize(cells);
    for (const std::unique_ptr<Family>& family : families) {
      for (size_t i = 0; i < family->series * family->width; ++i) {
        const size_t at = family->first + i;
        const uint64_t value = from[at].load(std::memory_order_relaxed);
        into[at] = family->IsSum(i % family->width) ? AsBits(AsNumber(into[at]) + AsNumber(value))
                                                    : into[at] + value;
      }
    }
  }

  // Takes over the counts of a thread that lets go of its cells.
  void Retire(const Cell* thread_cells) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase(counting, thread_cells);
    Accumulate(ended, thread_cells);
  }
};

// A thread's cells on each registry it counted on; they pass to their registries when the thread
// ends, or when it next meets a new registry after one of its registries was destroyed.
struct MetricRegistry::ThreadCells {
  struct Entry {
    std::shared_ptr<Core> core;
    std::unique_ptr<Cell[]> cells;
  };

  ThreadCells() = default;
  ThreadCells(const ThreadCells&) = delete;
  ThreadCells& operator=(const ThreadCells&) = delete;
  ~ThreadCells() {
    last_core_ = nullptr;
    last_cells_ = nullptr;
    for (Entry& entry : entries) entry.core->Retire(entry.cells.get());
  }

  std::vector<Entry> entries;
};

thread_local const MetricRegistry::Core* MetricRegistry::last_core_ = nullptr;
thread_local MetricRegistry::Cell* MetricRegistry::last_cells_ = nullptr;

MetricRegistry::Cell* MetricRegistry::CellsOf(Core& core) {
  if (last_core_ == &core) return last_cells_;

  static thread_local ThreadCells thread_cells;
  std::vector<ThreadCells::Entry>& entries = thread_cells.entries;
  std::erase_if(entries, [](const ThreadCells::Entry& entry) {
    if (!entry.core->gone.load(std::memory_order_relaxed)) return false;
    entry.core->Retire(entry.cells.get());
    return true;
  });
  auto found =
      std::find_if(entries.begin(), entries.end(),
                   [&core](const ThreadCells::Entry& entry) { return entry.core.get() == &core; });
  if (found == entries.end()) {
    ThreadCells::Entry entry{core.shared_from_this(), nullptr};
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      core.begun = true;
      entry.cells = std::make_unique<Cell[]>(core.cells);
      core.counting.push_back(entry.cells.get());
    }
    entries.push_back(std::move(entry));
    found = entries.end() - 1;
  }
  last_core_ = &core;
  last_cells_ = found->cells.get();
  return last_cells_;
}

void MetricRegistry::Counter::Add(std::initializer_list<size_t> values, uint64_t amount) const {
  const std::optional<size_t> series = family_->SeriesOf(values);
  if (!series) return;
  Cell& cell = CellsOf(*core_)[family_->first + *series];
  cell.store(cell.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

void MetricRegistry::Histogram::Observe(std::initializer_list<size_t> values, double value) const {
  const std::optional<size_t> series = family_->SeriesOf(values);
  if (!series) return;
  Cell* cells = CellsOf(*core_) + family_->first + *series * family_->width;
  const std::vector<double>& bounds = family_->bounds;
  Cell& bucket = cells[std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin()];
  bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Cell& sum = cells[bounds.size() + 1];
  sum.store(AsBits(AsNumber(sum.load(std::memory_order_relaxed)) + value),
            std::memory_order_relaxed);
}

MetricRegistry::MetricRegistry() : core_(std::make_shared<Core>()) {}

MetricRegistry::~MetricRegistry() { core_->gone.store(true, std::memory_order_relaxed); }

const MetricRegistry::Family& MetricRegistry::Declare(std::unique_ptr<Family> family) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->begun) {
    throw std::logic_error("metrics: " + family->name + " declared after counting began");
  }
  family->first = core_->cells;
  for (const MetricLabel& label : family->labels) family->series *= label.values.size();
  core_->cells += family->series * family->width;
  core_->families.push_back(std::move(family));
  return *core_->families.back();
}

MetricRegistry::Counter MetricRegistry::AddCounter(std::string name, std::string help,
                                                   std::vector<MetricLabel> labels, Shown shown) {
  auto family = std::make_unique<Family>();
  family->kind = Family::Kind::kCounter;
  family->name = std::move(name);
  family->help = std::move(help);
  family->labels = std::move(labels);
  family->shown = shown;
  return Counter(core_.get(), &Declare(std::move(family)));
}

MetricRegistry::Histogram MetricRegistry::AddHistogram(std::string name, std::string help,
                                                       std::vector<double> bounds,
                                                       std::vector<MetricLabel> labels,
                                                       Shown shown) {
  auto family = std::make_unique<Family>();
  family->kind = Family::Kind::kHistogram;
  family->name = std::move(name);
  family->help = std::move(help);
  family->labels = std::move(labels);
  family->shown = shown;
  family->width = bounds.size() + 2;
  family->bounds = std::move(bounds);
  return Histogram(core_.get(), &Declare(std::move(family)));
}

void MetricRegistry::AddReading(std::string name, std::string help, ReadingType type,
                                std::function<double()> read,
                                std::vector<std::pair<std::string, std::string>> labels) {
  auto family = std::make_unique<Family>();
  family->kind = Family::Kind::kReading;
  family->name = std::move(name);
  family->help = std::move(help);
  for (auto& [label, value] : labels) family->labels.push_back({std::move(label), {value}});
  family->reading_type = type;
  family->read = std::move(read);
  family->width = 0;
  Declare(std::move(family));
}

std::string MetricRegistry::Scrape() const {
  std::vector<uint64_t> totals;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->begun = true;
    totals = core_->ended;
    totals.resize(core_->cells);
    for (const Cell* cells : core_->counting) core_->Accumulate(totals, cells);
  }
  // The readings are taken without the lock: they take locks of their own.
  std::string text;
  for (const std::unique_ptr<Family>& family : core_->families) family->AppendText(text, totals);
  return text;
}

}  // namespace base
