// Loads generated logs of each main reading with the log parser, and the same files
// with `grep -c` and `lnav`, each in a child process of its own so that its peak RSS
// is its own; then times queries over a store of two million entries.
//
//   log_compare [megabytes]     the size of each generated file (default 200)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/file_parser.hpp"
#include "log/log_store.hpp"

namespace fs = std::filesystem;
using namespace korvidane::log;
using Clock = std::chrono::steady_clock;

namespace {

// An xorshift generator with a fixed start value, so every writer makes the same data on each run.
// The state must not be zero: shifts and xors of zero give zero forever.
struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s);
  }
};

// Wraps at 86,400,000 ms, one day. For example, 36,610,005 gives 10:10:10.005.
std::string time_of_day(std::uint64_t ms) {
  ms %= 86'400'000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

// Driver traffic: reads and writes of 200 variables, a few plain lines.
void write_traffic(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  Rng rng;
  std::string buf;
  std::size_t total = 0;
  std::uint64_t t = 8 * 3'600'000;
  // total grows only when buf is written out, so the loop ends right after such a write and the
  // file is at most about 1 MiB over the asked size.
  while (total < bytes) {
    t += rng.next() % 7;
    std::uint32_t r = rng.next();
    std::uint32_t v = r % 200;
    // About one line in fifty is plain text without "->", so grep's count for this file covers
    // only the variable lines.
    if (r % 50 == 0) {
      buf += fmt::format("{} Poll cycle {} took {} ms\n", time_of_day(t), r % 100000, r % 40);
    } else {
      // A single draw r sets the direction, the variable and both values; about one in nine of
      // these lines gets "IO<-".
      buf += fmt::format("{} {} Motor{:03}.Speed: {} -> {}\n", time_of_day(t), r % 9 == 0 ? "IO<-" : "IO->", v,
                         (r >> 8) % 3000, (r >> 12) % 3000);
    }
    if (buf.size() > (1 << 20)) {
      total += buf.size();
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

// Timestamp blocks of a service log, with an exception block now and then.
void write_blocks(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  Rng rng;
  std::string buf;
  std::size_t total = 0;
  std::uint64_t t = 0;
  while (total < bytes) {
    // Steps of 0 to 4999 ms. The date in the text is fixed and time_of_day wraps, so a long file
    // goes through the same day again.
    t += rng.next() % 5000;
    std::uint32_t r = rng.next();
    buf += fmt::format("----------------------------------------\nTimestamp: 2024-03-15 {}\n", time_of_day(t));
    // About one block in twenty describes an exception. Both kinds have one "Timestamp:" line,
    // which is what grep counts.
    if (r % 20 == 0) {
      buf += fmt::format(
          "Message: Request failed\nAn exception of type 'System.TimeoutException' occurred\n"
          "Type : System.TimeoutException, mscorlib, Version=4.0.0.0\nMessage : Station {} did not answer\n",
          r % 64);
    } else {
      buf += fmt::format("Category: Service\nPriority: {}\nMessage: Order {} moved to station {}\nMachine: HOST{}\n",
                         r % 5, r % 1000000, r % 64, r % 8);
    }
    if (buf.size() > (1 << 20)) {
      total += buf.size();
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

// A trend export: tags with many value entries each.
void write_trend(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  Rng rng;
  std::string buf = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TrendExport>\n";
  std::size_t total = 0;
  int tag = 0;
  // A tag is written whole, with its 5000 entries, so the loop stops only between tags and the
  // last one can take the file past the asked size.
  while (total < bytes) {
    buf += fmt::format("  <TagData>\n    <Designation>Line1.Tag{:04}</Designation>\n    <valueEntries>\n", tag++);
    // Each tag starts again at midnight. With 5000 steps of at most 999 ms it ends by 01:23:15, so
    // the times of a tag never wrap.
    std::uint64_t t = 0;
    for (int i = 0; i < 5000; ++i) {
      t += 100 + rng.next() % 900;
      buf += fmt::format("      <ValueEntry><Time>2024-03-15T{}</Time><Value>{}.{}</Value></ValueEntry>\n",
                         time_of_day(t), rng.next() % 1000, rng.next() % 10);
    }
    buf += "    </valueEntries>\n  </TagData>\n";
    total += buf.size();
    out << buf;
    buf.clear();
  }
  out << "</TrendExport>\n";
}

struct Run {
  // Wall time from before the fork until the child is reaped, so process start-up counts for every
  // tool.
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the child
  long peak_rss_kb = 0;
  int status = 0;
  std::string output;
};

// Runs argv in a child, its output captured; the child's own peak RSS comes from wait4.
Run run_child(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  auto start = Clock::now();
  pid_t pid = ::fork();
  // The child's stdout goes into the pipe and its stderr stays the parent's. If execvp fails,
  // _exit leaves without flushing the stdio buffers copied from the parent, whose text could
  // otherwise come out twice.
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // read reports the end only when every write end is closed, so the parent closes its own above.
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  // Waiting comes after reading, since a child that fills the pipe would block and never exit.
  // wait4 reports this child alone; RUSAGE_CHILDREN would mix in the ones before.
  struct rusage ru {};
  ::wait4(pid, &r.status, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_rss_kb = ru.ru_maxrss;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  r.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  return r;
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// The child side: loads one file and prints "<entries> <seconds>".
int load_one(const std::string& path) {
  auto start = Clock::now();
  auto source = load_log_file(path, 2);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!source) {
    // Goes to stderr, not into the pipe, so main's sscanf finds nothing and its entry count stays
    // 0.
    std::fprintf(stderr, "%s\n", source.error().c_str());
    return 1;
  }
  // main reads this line with sscanf, so the two formats must change together.
  std::printf("%zu %.6f\n", source->size(), s);
  return 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void queries() {
  constexpr std::size_t kEntries = 2'000'000;
  std::string text;
  // A line is at most 47 bytes, so 48 for each entry avoids any reallocation.
  text.reserve(kEntries * 48);
  Rng rng;
  for (std::size_t i = 0; i < kEntries; ++i) {
    std::uint32_t r = rng.next();
    // Entry i is at i * 10 ms; the last is at 19,999,990 ms, 05:33:19.990, well before the
    // midnight wrap.
    text +=
        fmt::format("{} IO-> Motor{:03}.Speed: {} -> {}\n", time_of_day(i * 10), r % 200, r % 3000, (r >> 12) % 3000);
  }
  LogStore store;
  store.add_source(LogSource::parse(std::move(text), "bench_query_log.log", 2).value());
  std::printf("\nqueries over %zu entries (best of 5)\n", store.find_source(2)->size());
  struct Q {
    const char* what;
    LogQuery query;
  };
  std::vector<Q> qs;
  qs.push_back({"newest page of 100, no filter", LogQuery{}});
  qs.back().query.limit = 100;
  qs.push_back({"time window in the middle (1000 entries)", LogQuery{}});
  // 10,000,000 ms is entry 1,000,000 and 10,009,990 ms is entry 1,000,999: 1000 entries with both
  // ends in.
  qs.back().query.fromMs = 10'000'000;
  qs.back().query.toMs = 10'009'990;
  qs.push_back({"variable, page of 100 from offset 5000", LogQuery{}});
  qs.back().query.variable = "Motor117.Speed";
  qs.back().query.limit = 100;
  // One variable of 200 has about 10,000 of the entries, so offset 5000 is near the middle.
  qs.back().query.offset = 5000;
  qs.push_back({"text search with no match (full scan)", LogQuery{}});
  qs.back().query.textContains = "PUMP";
  qs.back().query.limit = 100;
  qs.push_back({"text search with a few matches (full scan)", LogQuery{}});
  // The first value keeps the motor number modulo 200, as both come from r: 2917 % 200 is 117, so
  // this text can occur.
  qs.back().query.textContains = "motor117.speed: 2917 -> 29";
  qs.back().query.limit = 100;
  qs.push_back({"types ioWrite, marks only (full scan)", LogQuery{}});
  qs.back().query.types = std::vector<LogEntryType>{LogEntryType::IoWrite};
  qs.back().query.marksOnly = true;
  for (auto& q : qs) {
    double best = 1e9;
    std::size_t n = 0;
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      n = store.query(2, q.query).size();
      best = std::min(best, ms_since(start));
    }
    std::printf("  %-45s %8.2f ms  (%zu entries)\n", q.what, best, n);
  }
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto v = store.value_at_time(2, "Motor017.Speed", 15'000'000);
    best = std::min(best, ms_since(start));
    (void)v;
  }
  std::printf("  %-45s %8.2f ms\n", "value at a time", best);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the setup below: a loading child generates no files and starts no children of
  // its own.
  if (argc == 3 && std::string(argv[1]) == "--load") return load_one(argv[2]);
  std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const std::size_t bytes = mb << 20;
  fs::path dir = fs::temp_directory_path() / fmt::format("kv-log-bench-{}", ::getpid());
  fs::create_directories(dir);
  struct File {
    const char* reading;
    fs::path path;
    void (*write)(const fs::path&, std::size_t);
    const char* grep_pattern;
  };
  std::vector<File> files = {
      {"driver traffic", dir / "plant_2024_03_15.log", write_traffic, "->"},
      {"timestamp blocks", dir / "service.log", write_blocks, "Timestamp:"},
      {"trend XML", dir / "trend.xml", write_trend, "<ValueEntry>"},
  };
  const bool lnav = have("lnav");
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::printf("loading a generated log of each reading, %zu MB each; one core each\n\n", mb);
  std::printf("%-17s %8s %10s %9s %9s %9s %7s %10s %9s %9s %9s %9s\n", "reading", "MB", "entries", "kv MB/s", "kv CPU",
              "kv RSS", "xfile", "grep MB/s", "kv/grep", "lnav MB/s", "lnav RSS", "kv/lnav");
  for (const auto& f : files) {
    f.write(f.path, bytes);
    const double size_mb = static_cast<double>(fs::file_size(f.path)) / (1 << 20);
    run_child({"cat", f.path.string()});  // the page cache holds the file for every reader
    Run grep = run_child({"grep", "-c", "-e", f.grep_pattern, f.path.string()});
    Run kv = run_child({self, "--load", f.path.string()});
    std::size_t entries = 0;
    double parse_seconds = 0;
    std::sscanf(kv.output.c_str(), "%zu %lf", &entries, &parse_seconds);
    // Uses the child's whole wall time, not the parse time it prints, so that start-up weighs on
    // it as on grep and lnav.
    const double kv_rate = size_mb / kv.seconds;
    const double grep_rate = size_mb / grep.seconds;
    std::string lnav_rate = "-", lnav_rss = "-", lnav_ratio = "-";
    if (lnav) {
      // Headless: index the file and count its lines.
      // lnav keeps its configuration under HOME: a folder of the run's own.
      Run l = run_child(
          {"env", "HOME=" + dir.string(), "lnav", "-n", "-q", "-c", ";SELECT count(*) FROM all_logs", f.path.string()});
      lnav_rate = fmt::format("{:.1f}", size_mb / l.seconds);
      lnav_rss = fmt::format("{:.0f}MB", l.peak_rss_kb / 1024.0);
      lnav_ratio = fmt::format("{:.2f}", kv_rate / (size_mb / l.seconds));
    }
    std::printf("%-17s %8.1f %10zu %9.1f %9.1f %7.0fMB %7.2f %10.1f %9.2f %9s %9s %9s\n", f.reading, size_mb, entries,
                kv_rate, size_mb / kv.cpu_seconds, kv.peak_rss_kb / 1024.0, kv.peak_rss_kb / 1024.0 / size_mb,
                grep_rate, kv_rate / grep_rate, lnav_rate.c_str(), lnav_rss.c_str(), lnav_ratio.c_str());
    // Only one generated file is on disk at a time.
    fs::remove(f.path);
  }
  std::printf(
      "(kv MB/s: the whole load of the file, read and parsed, in its own process, by the clock; kv CPU: the same "
      "in MB per second of its CPU time, what one core of its own gives on a busy machine; "
      "xfile: peak RSS over the file size)\n");
  if (!lnav) std::printf("lnav is not installed: scripts/setup installs it\n");
  fs::remove_all(dir);
  // Runs after the child measurements, so the store of two million entries is not in this process
  // while they are made.
  queries();
  return 0;
}
