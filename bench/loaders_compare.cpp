// Loading a generated Mirel export with N points (default 50,000): a zip of the
// Modicon data set (every point with an input, two outputs and a parameter
// block), the point-type data set with one 12-parameter block algorithm, and a
// language data set. The load runs in a child process so that its peak RSS is
// its own (the program runs itself with --load): set_file, get_machines, get_points and get_variables of every point.
// Beside it, Python's zipfile and ElementTree read the same archive and walk the
// point rows, in one run; the ratio is ours over Python's.
//
//   loaders_compare [POINTS]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <zip.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "loaders/mirel-xml/loaders.hpp"

namespace mirel = korvidane::loaders::mirel;
using Clock = std::chrono::steady_clock;

namespace {

std::string col(const char* k, const std::string& v) { return fmt::format("<{0}>{1}</{0}>", k, v); }

void generate(const std::string& path, int points) {
  std::string modicon = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Harth.Tessel.Modicon.Config>\n";
  for (int plc = 0; plc < 10; ++plc)
    modicon += "<ModiconPLC>" + col("Designation", fmt::format("PLC{}", plc)) +
               col("IPAddressA", fmt::format("10.0.0.{}", plc + 1)) + "</ModiconPLC>\n";
  std::string entities;
  for (int i = 0; i < points; ++i) {
    std::string name = fmt::format("PT{:06}", i);
    int reg = (i * 7) % 60000 + 1;
    modicon += "<ModiconPoint>" + col("Designation", name) + col("PLC", fmt::format("PLC{}", i % 10)) +
               col("InputType", "HOLDINGREGMSW16") + col("InpAddr", fmt::format("%MW{}", reg)) +
               col("OutputType1", "HOLDINGREGMSW32") + col("OutAddr1", std::to_string(reg + 1)) +
               col("OutputType2", "HRVALANAREAL") + col("OutAddr2", std::to_string(reg + 3)) +
               col("ParameterType", i % 10 == 0 ? "HRPARAMBLOCK" : "HOLDINGREGMSW16") +
               col("PrmAddr", std::to_string(reg + 5)) + "</ModiconPoint>\n";
    if (i % 10 == 0) entities += "<Entity>" + col("Designation", name) + col("PointTypeId", "PID_T") + "</Entity>\n";
  }
  modicon += "</Harth.Tessel.Modicon.Config>\n";
  std::string pnt = "<?xml version=\"1.0\"?>\n<Harth.Tessel.Pnt.Config>\n" + entities + "<PointType>" +
                    col("Designation", "PID_T") + col("BlockAlgId", "PID3") + "</PointType>\n" + "<BlockAlgo>" +
                    col("Name", "PID") + col("Version", "3");
  for (int p = 0; p < 12; ++p)
    pnt += "<BlockAlgoParameter>" + col("ParameterKey", fmt::format("K{}", p)) +
           col("ParameterNameId", fmt::format("TXT{}", p)) + col("Type", "1") + col("Size", "32") +
           "<BlockAlgoAddress>" + col("IoSystem", "Modicon") + col("ReadOffset", std::to_string(2 * p)) +
           "</BlockAlgoAddress></BlockAlgoParameter>";
  pnt += "</BlockAlgo>\n</Harth.Tessel.Pnt.Config>\n";
  std::string lang = "<?xml version=\"1.0\"?>\n<Harth.Tessel.Lang>\n";
  for (int p = 0; p < 12; ++p)
    lang +=
        "<Language>" + col("Designation", fmt::format("TXT{}", p)) + col("LanguageText", "Parameter") + "</Language>\n";
  lang += "</Harth.Tessel.Lang>\n";

  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) std::exit(1);
  for (auto* entry : {&modicon, &pnt, &lang}) {
    const char* name = entry == &modicon ? "modicon.xml" : entry == &pnt ? "pnt.xml" : "lang.xml";
    zip_file_add(z, name, zip_source_buffer(z, entry->data(), entry->size(), 0), 0);
  }
  if (zip_close(z) != 0) std::exit(1);
  std::printf("export: %d points, %.1f MiB of XML, %.1f MiB zipped\n", points,
              (modicon.size() + pnt.size() + lang.size()) / 1048576.0, std::filesystem::file_size(path) / 1048576.0);
}

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

// The child: the whole import as the front end drives it; exits 0 when the
// expected number of variables came back.
int load(const std::string& path, int points) {
  mirel::MirelXmlModbusLoader loader;
  auto t0 = Clock::now();
  if (auto r = loader.set_file(path); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  auto t1 = Clock::now();
  auto machines = run(loader.get_machines()).value();
  std::vector<std::string> all;
  for (const auto& m : machines) {
    auto p = run(loader.get_points(m)).value();
    all.insert(all.end(), p.begin(), p.end());
  }
  auto t2 = Clock::now();
  auto vars = run(loader.get_variables(machines.front(), all)).value();
  auto t3 = Clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::size_t expected = static_cast<std::size_t>(points) * 4 + static_cast<std::size_t>((points + 9) / 10) * 11;
  std::printf("korvidane: set_file %.0f ms, machines and points %.0f ms, variables %.0f ms (%zu), total %.0f ms\n",
              ms(t0, t1), ms(t1, t2), ms(t2, t3), vars.variables.size(), ms(t0, t3));
  std::fflush(stdout);
  return vars.variables.size() == expected ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The loading child, started afresh so that its RSS holds nothing of the generator.
  if (argc == 4 && std::string(argv[1]) == "--load") return load(argv[2], std::atoi(argv[3]));
  int points = argc > 1 ? std::atoi(argv[1]) : 50000;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kv-loaders-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "export.zip").string();
  generate(path, points);

  auto t0 = Clock::now();
  std::fflush(stdout);
  std::string count = std::to_string(points);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", argv[0], "--load", path.c_str(), count.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("korvidane: %.3f s in all, peak RSS %.1f MiB%s\n", ours, usage.ru_maxrss / 1024.0,
              ok ? "" : " (FAILED: wrong number of variables)");

  std::string script = fmt::format(
      "/usr/bin/python3 -c \"import zipfile,xml.etree.ElementTree as ET\n"
      "z=zipfile.ZipFile('{}')\n"
      "n=0\n"
      "for i in z.infolist():\n"
      "  r=ET.fromstring(z.read(i))\n"
      "  for p in r.iter('ModiconPoint'):\n"
      "    n+=len(p.findtext('InpAddr') or '')\n"
      "print(n)\" > /dev/null",
      path);
  auto p0 = Clock::now();
  int rc = std::system(script.c_str());
  double python = std::chrono::duration<double>(Clock::now() - p0).count();
  if (rc == 0)
    std::printf("python3 zipfile+ElementTree over the same rows: %.3f s; ratio korvidane/python %.2f\n", python,
                ours / python);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
