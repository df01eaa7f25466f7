// The metric registry: its text for each kind of family, the escaping of labels and help, counts
// summed across threads, kept when their threads end, and the rule that families come first.
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <barrier>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::MetricLabel;
using base::MetricRegistry;

TEST(MetricRegistryTest, WritesEachKindOfFamily) {
  MetricRegistry registry;
  const MetricRegistry::Counter plain = registry.AddCounter("app_events_total", "Events.");
  const MetricRegistry::Counter outcomes = registry.AddCounter(
      "app_outcomes_total", "Outcomes by kind.", {{"outcome", {"won", "lost"}}});
  const MetricRegistry::Counter requests = registry.AddCounter(
      "app_requests_total", "Requests.",
      {{"route", {"/", "/x"}}, {"status", {"200", "404", "500"}}}, MetricRegistry::Shown::kCounted);
  registry.AddCounter("app_unseen_total", "Never counted.", {{"kind", {"a"}}},
                      MetricRegistry::Shown::kCounted);
  const MetricRegistry::Histogram durations =
      registry.AddHistogram("app_duration_seconds", "Durations.", {0.01, 0.5, 2},
                            {{"route", {"/", "/x"}}}, MetricRegistry::Shown::kCounted);
  registry.AddHistogram("app_size_bytes", "Sizes.", {10});
  registry.AddReading("app_build_info", "The build.", MetricRegistry::ReadingType::kGauge,
                      [] { return 1.0; }, {{"version", "1.2.3"}, {"commit", "abc"}});
  registry.AddReading("app_waits_total", "Waits.", MetricRegistry::ReadingType::kCounter,
                      [] { return 7.0; });
  registry.AddReading("app_pause_seconds", "Pause.", MetricRegistry::ReadingType::kGauge,
                      [] { return 0.25; });

  plain.Add();
  plain.Add({}, 4);
  outcomes.Add({1});
  requests.Add({1, 0});
  requests.Add({1, 0});
  requests.Add({0, 2});
  // Indices that name no series count nothing.
  requests.Add({2, 0});
  requests.Add({0, 3});
  requests.Add({0});
  durations.Observe({1}, 0.01);
  durations.Observe({1}, 0.02);
  durations.Observe({1}, 3);

  EXPECT_EQ(registry.Scrape(),
            "# HELP app_events_total Events.\n"
            "# TYPE app_events_total counter\n"
            "app_events_total 5\n"
            "# HELP app_outcomes_total Outcomes by kind.\n"
            "# TYPE app_outcomes_total counter\n"
            "app_outcomes_total{outcome=\"won\"} 0\n"
            "app_outcomes_total{outcome=\"lost\"} 1\n"
            "# HELP app_requests_total Requests.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/\",status=\"500\"} 1\n"
            "app_requests_total{route=\"/x\",status=\"200\"} 2\n"
            "# HELP app_duration_seconds Durations.\n"
            "# TYPE app_duration_seconds histogram\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"0.01\"} 1\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"0.5\"} 2\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"2\"} 2\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "app_duration_seconds_sum{route=\"/x\"} 3.03\n"
            "app_duration_seconds_count{route=\"/x\"} 3\n"
            "# HELP app_size_bytes Sizes.\n"
            "# TYPE app_size_bytes histogram\n"
            "app_size_bytes_bucket{le=\"10\"} 0\n"
            "app_size_bytes_bucket{le=\"+Inf\"} 0\n"
            "app_size_bytes_sum 0\n"
            "app_size_bytes_count 0\n"
            "# HELP app_build_info The build.\n"
            "# TYPE app_build_info gauge\n"
            "app_build_info{version=\"1.2.3\",commit=\"abc\"} 1\n"
            "# HELP app_waits_total Waits.\n"
            "# TYPE app_waits_total counter\n"
            "app_waits_total 7\n"
            "# HELP app_pause_seconds Pause.\n"
            "# TYPE app_pause_seconds gauge\n"
            "app_pause_seconds 0.25\n");
}

TEST(MetricRegistryTest, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string text;
    std::string label_value;  // as written between the quotes
    std::string help;         // as written after the name
  };
  const Case cases[] = {
      {"plain /{token}", "plain /{token}", "plain /{token}"},
      {"a \"quoted\" word", "a \\\"quoted\\\" word", "a \"quoted\" word"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MetricRegistry registry;
    registry.AddCounter("app_total", c.text, {{"name", {c.text}}}).Add({0});
    EXPECT_EQ(registry.Scrape(), "# HELP app_total " + c.help + "\n# TYPE app_total counter\n" +
                                     "app_total{name=\"" + c.label_value + "\"} 1\n");
  }
}

TEST(MetricRegistryTest, NumbersInTheFormPrometheusReads) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {-3, "-3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MetricRegistry registry;
    registry.AddReading("app_value", "A value.", MetricRegistry::ReadingType::kGauge,
                        [&c] { return c.value; });
    EXPECT_EQ(registry.Scrape(),
              "# HELP app_value A value.\n# TYPE app_value gauge\napp_value " + c.text + "\n");
  }
}

// The value of series, such as "app_total{kind=\"a\"}", in text.
uint64_t Value(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  EXPECT_NE(at, std::string::npos) << series << " in\n" << text;
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + series.size() + 2));
}

TEST(MetricRegistryTest, ManyThreadsAreSummedAndThoseThatEndedKeepTheirCounts) {
  constexpr int kThreads = 8;
  constexpr uint64_t kAdds = 100000;
  MetricRegistry registry;
  const MetricRegistry::Counter counter =
      registry.AddCounter("app_total", "Counts.", {{"kind", {"a", "b"}}});
  const MetricRegistry::Histogram histogram = registry.AddHistogram("app_seconds", "Times.", {1});

  // Every thread has counted, and the scrape is taken, before any of them ends.
  std::barrier counted(kThreads + 1);
  std::barrier scraped(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (uint64_t n = 0; n < kAdds; ++n) counter.Add({static_cast<size_t>(i % 2)});
      histogram.Observe({}, i);
      counted.arrive_and_wait();
      scraped.arrive_and_wait();
    });
  }
  // Counting in the scraping thread too, which lives on.
  counter.Add({0}, 5);
  counted.arrive_and_wait();
  const std::string while_running = registry.Scrape();
  scraped.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  const std::string after = registry.Scrape();

  for (const std::string& text : {while_running, after}) {
    EXPECT_EQ(Value(text, "app_total{kind=\"a\"}"), kThreads / 2 * kAdds + 5);
    EXPECT_EQ(Value(text, "app_total{kind=\"b\"}"), kThreads / 2 * kAdds);
    // Observations 0 and 1 fall in the first bucket, 2 to 7 above it; their sum is 28.
    EXPECT_EQ(Value(text, "app_seconds_bucket{le=\"1\"}"), 2u);
    EXPECT_EQ(Value(text, "app_seconds_bucket{le=\"+Inf\"}"), uint64_t{kThreads});
    EXPECT_EQ(Value(text, "app_seconds_sum"), 28u);
  }
}

TEST(MetricRegistryTest, AThreadOutlivesARegistryAndCountsOnTheNext) {
  auto first = std::make_unique<MetricRegistry>();
  MetricRegistry::Counter counter = first->AddCounter("app_total", "Counts.");
  // One thread counts on a registry, sees it go, and counts on one made after it, which may take
  // the place in memory of the first.
  std::barrier step(2);
  std::thread thread([&] {
    counter.Add();
    step.arrive_and_wait();
    step.arrive_and_wait();
    counter.Add({}, 2);
  });
  step.arrive_and_wait();
  first.reset();
  MetricRegistry second;
  counter = second.AddCounter("app_total", "Counts.");
  step.arrive_and_wait();
  thread.join();
  EXPECT_EQ(Value(second.Scrape(), "app_total"), 2u);
}

TEST(MetricRegistryTest, FamiliesAreDeclaredBeforeCountingOrScraping) {
  {
    MetricRegistry registry;
    registry.AddCounter("app_total", "Counts.").Add();
    EXPECT_THROW(registry.AddCounter("app_late_total", "Late."), std::logic_error);
  }
  {
    MetricRegistry registry;
    registry.Scrape();
    EXPECT_THROW(registry.AddReading("app_late", "Late.", MetricRegistry::ReadingType::kGauge,
                                     [] { return 0.0; }),
                 std::logic_error);
  }
}

}  // namespace
