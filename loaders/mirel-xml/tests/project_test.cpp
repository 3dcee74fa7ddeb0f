// Reading exports: XML files and zip archives, the rows and columns, machines,
// points and language texts; damaged data sets, bounds and entity tricks; the
// loaders' state across set_file.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "loaders/mirel-xml/loaders.hpp"
#include "loaders/mirel-xml/tests/export_fixture.hpp"
#include "tests/support/run.hpp"

namespace korvidane::loaders::mirel {
namespace {

using test::data_set;
using test::row;

// Gives the coroutine its own io_context for this call and returns its result. The loader tests
// call one loader through several such contexts in turn, so a loader's state has to live in the
// loader itself and not in an executor.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  return korvidane::testing::drain(io, std::move(op));
}

// Keeps the order in which project_rows delivers the rows, without sorting, so a test can check
// the reading order itself.
std::vector<std::string> designations(const MirelProject& p, std::string_view set, std::string_view element) {
  std::vector<std::string> out;
  for (const auto& r : project_rows(p, set, element)) out.push_back(xml_child_text(r, "Designation"));
  return out;
}

TEST(MirelProjectTest, ZipReadsXmlEntriesInOrderAndJoinsDataSets) {
  test::Scratch dir;
  auto part1 =
      data_set("Harth.Tessel.Sim.Config", row("Point", {{"Designation", "B"}, {"PLC", "X"}}) +
                                              row("Language", {{"Designation", "T"}, {"LanguageText", "one"}}));
  auto part2 = data_set("Harth.Tessel.Sim.Config", row("Point", {{"Designation", "A"}, {"PLC", "Y"}}));
  auto other = data_set("Harth.Tessel.Pnt.Config", row("Language", {{"Designation", "T"}, {"LanguageText", "two"}}));
  auto ignored = data_set("Harth.Tessel.Sim.Config", row("Point", {{"Designation", "IGNORED"}}));
  // "B.XML" must be passed over although it holds a valid data set, because the ending is matched
  // case-sensitively. "notes.txt" would fail as XML if it were parsed, and "dir/c.xml" shows that
  // entries in subfolders count.
  auto path = dir.zip("export.HarthSln", {{"a.xml", part1},
                                          {"B.XML", ignored},
                                          {"notes.txt", "not xml at all <"},
                                          {"dir/c.xml", part2},
                                          {"d.xml", other}});
  auto project = read_mirel_project(path);
  ASSERT_TRUE(project) << project.error();
  // Points from a.xml and dir/c.xml are joined under one data set name. "B" before "A" shows that
  // the rows keep the archive's order and are not sorted by name.
  EXPECT_EQ(designations(**project, "Harth.Tessel.Sim.Config", "Point"), (std::vector<std::string>{"B", "A"}));
  // An unknown data set gives an empty list, not an error.
  EXPECT_TRUE(project_rows(**project, "Unknown", "Point").empty());

  // Data sets in reading order: the later "T" wins, every time.
  auto texts = language_texts(**project);
  EXPECT_EQ(texts.at("T"), "two");
  // Both texts for "T" stay reachable under the key with the data set's name in front, so the
  // clash on the bare key loses neither of them.
  EXPECT_EQ(texts.at("Harth.Tessel.Sim.Config::T"), "one");
  EXPECT_EQ(texts.at("Harth.Tessel.Pnt.Config::T"), "two");
}

TEST(MirelProjectTest, MachinesAndPoints) {
  test::Scratch dir;
  auto project = read_mirel_project(dir.write("m.xml", test::modicon_config()));
  ASSERT_TRUE(project) << project.error();
  auto machines = list_machines(**project, kModiconConfig, "ModiconPLC");
  // PLC2 is still listed though its hostname is empty.
  EXPECT_EQ(machines, (std::vector<core::VarMachineDto>{{"PLC1", "10.0.0.5", {}}, {"PLC2", "", {}}}));
  // P2, which the last test reads through PLC2, must not appear among the points of PLC1.
  EXPECT_EQ(list_points(**project, kModiconConfig, "ModiconPoint", machines[0]),
            (std::vector<std::string>{"P1", "P7", "P8"}));

  auto sim = read_mirel_project(
      dir.write("s.xml", data_set("Harth.Tessel.Sim.Config", row("Point", {{"Designation", "b"}, {"PLC", "Q"}}) +
                                                                 row("Point", {{"Designation", "B"}}) +
                                                                 row("Point", {{"Designation", "B"}}))));
  ASSERT_TRUE(sim);
  // The data set has points but no PLC row. The result is then one machine "None" on localhost,
  // and the "Q" named by a point does not create a machine of its own.
  auto none = list_machines(**sim, kSimConfig, "PLC");
  EXPECT_EQ(none, (std::vector<core::VarMachineDto>{{"None", "localhost", {}}}));
  // Every point for "None", sorted byte-wise, duplicates kept.
  EXPECT_EQ(list_points(**sim, kSimConfig, "Point", none[0]), (std::vector<std::string>{"B", "B", "b"}));
}

TEST(MirelProjectTest, DoctypeIgnoredAndEntitiesLeftUnexpanded) {
  test::Scratch dir;
  // Each level repeats the one below ten times, so expanding lol9 would give 10 x 10 x 10 x 10 =
  // 10,000 copies of "lol", or 30,000 characters. The xxe entity names a local file, whose content
  // would turn up as the hostname if it were resolved.
  std::string laughs =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE lolz [\n"
      " <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
      " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      " <!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
      " <!ENTITY xxe SYSTEM \"file:///etc/hostname\">\n"
      "]>\n"
      "<Harth.Tessel.Sim.Config><PLC><Designation>&lol9;</Designation><IPAddressA>&xxe;</IPAddressA></PLC>"
      "<PLC><Designation>a&amp;b&#65;</Designation></PLC></Harth.Tessel.Sim.Config>";
  auto project = read_mirel_project(dir.write("lol.xml", laughs));
  ASSERT_TRUE(project) << project.error();
  auto machines = list_machines(**project, kSimConfig, "PLC");
  ASSERT_EQ(machines.size(), 2u);
  // The references come back as literal text, which shows that neither the nested entities nor the
  // external file was put in.
  EXPECT_EQ(machines[0].name, "&lol9;");
  EXPECT_EQ(machines[0].hostname, "&xxe;");
  EXPECT_EQ(machines[1].name, "a&bA");  // the predefined entities and character references only
}

TEST(MirelProjectTest, ReadErrorsNameTheFileOrEntry) {
  test::Scratch dir;
  auto good = data_set("Harth.Tessel.Sim.Config", row("Point", {{"Designation", "A"}}));
  // A stored entry whose data is damaged after the archive was written: its
  // checksum no longer matches.
  auto damaged =
      dir.zip("damaged.zip", {{"ok.xml", good, true}, {"bad.xml", "<X><Point>AAAAAAAAAAAA</Point></X>", true}});
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // The iterators read the stream's buffer directly and leave the stream's state good, so seekp
    // and write still work after reading to the end.
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // The run of letters can be found in the archive's bytes because the entry is stored without
    // compression.
    auto at = bytes.find("AAAAAAAAAAAA");
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at));
    // One "A" becomes "B": the length stays the same and the XML stays well-formed, so the
    // checksum is what has to catch it.
    f.write("B", 1);
  }
  struct Case {
    std::string path;
    std::string error_start;
  };
  // Entry numbers in the messages count from zero over the archive's entries, so the second entry
  // is "zip entry 1". Plain files are named by their path instead.
  const Case cases[] = {
      {dir.path("missing.xml"), "read " + dir.path("missing.xml") + ": No such file or directory"},
      {dir.path(""), "read " + dir.path("") + ": Is a directory"},
      {dir.write("plain.zip", "this is not an archive"), "zip open: Not a zip archive"},
      {damaged, "zip entry 1 (bad.xml): CRC error"},
      {dir.zip("broken.zip", {{"ok.xml", good}, {"b.xml", "<Root><Row></Root>"}}),
       "zip entry 1 (b.xml): not well-formed XML: "},
      {dir.write("broken.xml", "<Root><Row></Root>"), dir.path("broken.xml") + ": not well-formed XML: "},
  };
  for (const auto& c : cases) {
    auto r = read_mirel_project(c.path);
    ASSERT_FALSE(r) << c.path;
    // Compares the start of the message, since details of the XML problem follow after "not
    // well-formed XML: ".
    EXPECT_EQ(r.error().substr(0, c.error_start.size()), c.error_start) << r.error();
  }
}

TEST(MirelProjectTest, BoundsAreCheckedWhileInflating) {
  test::Scratch dir;
  // 65 MiB of one character deflates to a few kilobytes.
  auto bomb = dir.zip("bomb.zip", {{"bomb.xml", "<A>" + std::string(65u << 20, 'a') + "</A>"}});
  // No limits are passed, so the defaults apply: 65 MiB of text is over the 64 MiB allowed for one
  // entry.
  auto r = read_mirel_project(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zip entry 0 (bomb.xml): larger than 64 MiB uncompressed");

  // At most 3 entries, 1 MiB for one XML document and 2 MiB of XML in the whole archive.
  ReadLimits small{3, 1u << 20, 2u << 20};
  // With its tags a set is 1,048,560 + 7 = 1,048,567 bytes, just under the 1 MiB limit. Two of
  // them make 2,097,134 bytes, still under 2 MiB, so the third entry is the one that breaks the
  // total and not the limit for one document.
  std::string mib_set = "<A>" + std::string((1u << 20) - 16, 'a') + "</A>";
  auto total = dir.zip("total.zip", {{"1.xml", mib_set}, {"2.xml", mib_set}, {"3.xml", mib_set}});
  r = read_mirel_project(total, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zip entry 2 (3.xml): the archive holds more than 2 MiB of XML");

  // Entries that are not XML count towards the entry limit too: one XML file and three text files
  // make four.
  auto many = dir.zip("many.zip", {{"1.xml", "<A/>"}, {"2.txt", ""}, {"3.txt", ""}, {"4.txt", ""}});
  r = read_mirel_project(many, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zip open: the archive holds 4 entries, more than 3");

  // The limit for one document holds for a plain XML file as well; the tags push this one 7 bytes
  // over 1 MiB.
  auto big = dir.write("big.xml", "<A>" + std::string(1u << 20, 'a') + "</A>");
  r = read_mirel_project(big, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + big + ": the XML file is larger than 1 MiB");
}

TEST(MirelLoaderTest, NoFileThenProjectKeptAcrossAFailedSetFile) {
  MirelXmlModbusLoader modbus;
  MirelXmlSiemensLoader s7;
  EXPECT_EQ(run(modbus.get_machines()).error(), "no file loaded");
  EXPECT_EQ(run(s7.get_points({"None", "", {}})).error(), "no file loaded");
  EXPECT_EQ(run(s7.get_variables({"None", "", {}}, {})).error(), "no file loaded");
  // Settings are accepted before a file is loaded, and unknown keys are no error.
  EXPECT_TRUE(modbus.set_settings(core::JsonValue{{"anything", 1}}));

  test::Scratch dir;
  // Both loaders read the same archive, and each must find its own machines in it.
  auto first = dir.zip("export.zip", {{"m.xml", test::modicon_config()}, {"s.xml", test::sim_config()}});
  ASSERT_TRUE(modbus.set_file(first));
  ASSERT_TRUE(s7.set_file(first));
  EXPECT_EQ(run(s7.get_machines()).value(), (std::vector<core::VarMachineDto>{{"S7A", "192.168.0.7", {}}}));
  EXPECT_EQ(run(s7.get_points({"S7A", "", {}})).value(), (std::vector<std::string>{"P7", "P8", "P9"}));

  // The elements are left open, so parsing fails after modbus already holds a good project.
  auto broken = dir.write("broken.xml", "<Harth.Tessel.Modicon.Config><ModiconPLC>");
  auto failed = modbus.set_file(broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("not well-formed XML"), std::string::npos);
  // The project from export.zip must still answer after the failed set_file, with both machines
  // and their variables.
  auto machines = run(modbus.get_machines());
  ASSERT_TRUE(machines);
  EXPECT_EQ(machines->size(), 2u);
  auto vars = run(modbus.get_variables((*machines)[1], {"P2"}));
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->variables.size(), 2u);

  // A later good file replaces the project.
  ASSERT_TRUE(modbus.set_file(dir.write("empty.xml", data_set("Harth.Tessel.Modicon.Config", ""))));
  // A data set without rows loads without error. Getting "None" in place of PLC1 and PLC2 shows
  // that the earlier project is gone and not merged with the new one.
  EXPECT_EQ(run(modbus.get_machines()).value(), (std::vector<core::VarMachineDto>{{"None", "localhost", {}}}));
}

}  // namespace
}  // namespace korvidane::loaders::mirel
