/*
 * Loads one export into a MirelProject and gives access to its rows. read_mirel_project picks the
 * way in by file name: plain XML is read whole and parsed, while an archive goes through
 * read_archive, which inflates and parses one entry at a time. Either way parse_data_set builds a
 * Document and MirelProject::add files its top-level elements under their names. The nodes handed
 * out by roots and project_rows are handles into those Documents, so the project has to outlive
 * them.
 */
#include "loaders/mirel-xml/project.hpp"

#include <unistd.h>
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <zip.h>

#include "core/regular_file.hpp"

namespace korvidane::loaders::mirel {

namespace {

// What roots() refers to for a name no document had; returning a reference needs an object that
// outlives the call.
const std::vector<pugi::xml_node> kNoRoots;

bool ends_with_xml(std::string_view name) { return name.ends_with(".xml"); }

// Whole MiB, the remainder dropped: 67108864 gives "64 MiB", and a limit under 1 MiB would read "0
// MiB".
std::string mib(std::uint64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// A failed open leaves no archive to ask for its error, so the text is made from the bare code. It
// is copied before zip_error_fini, which may free the string.
std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// Discarding releases the archive without writing anything back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Takes over fd. Once zip_fdopen succeeds the descriptor belongs to libzip and goes with the
// archive; when it fails the descriptor is still ours, hence the close in that branch alone.
std::expected<ProjectPtr, std::string> read_archive(int fd, const ReadLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!archive) {
    ::close(fd);
    return std::unexpected(fmt::format("zip open: {}", zip_error_text(code)));
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return std::unexpected(fmt::format("zip open: {}", zip_strerror(archive.get())));
  if (static_cast<std::uint64_t>(count) > limits.max_entries)
    return std::unexpected(
        fmt::format("zip open: the archive holds {} entries, more than {}", count, limits.max_entries));

  auto project = std::make_shared<MirelProject>();
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw_name) return std::unexpected(fmt::format("zip entry {}: {}", i, zip_strerror(archive.get())));
    std::string name = raw_name;
    // Exact case, as for the path itself: "a.xml" is read, "A.XML" is passed over without being
    // inflated, though it still counted towards max_entries.
    if (!ends_with_xml(name)) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) return std::unexpected(fmt::format("zip entry {}: {}", i, zip_strerror(archive.get())));
    // The sizes in the archive's directory may lie: count what inflating gives.
    // The size it names (within the bound) is room asked for, not taken: pages
    // of it never written cost nothing, and the text is not copied as it grows.
    std::string bytes;
    if (zip_stat_t st; zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
                       (st.valid & ZIP_STAT_SIZE) != 0)
      bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, limits.max_entry_bytes)));
    char buf[1 << 16];
    for (;;) {
      zip_int64_t r = zip_fread(file.get(), buf, sizeof buf);
      if (r < 0) return std::unexpected(fmt::format("zip entry {} ({}): {}", i, name, zip_file_strerror(file.get())));
      if (r == 0) break;
      // Checked before the append, so bytes never grows past the limit. An entry of exactly
      // max_entry_bytes passes.
      if (bytes.size() + static_cast<std::uint64_t>(r) > limits.max_entry_bytes)
        return std::unexpected(
            fmt::format("zip entry {} ({}): larger than {} uncompressed", i, name, mib(limits.max_entry_bytes)));
      // Runs across entries, unlike bytes. With the default limits four entries of 64 MiB add up
      // to exactly 256 MiB and pass; the first chunk of a fifth fails the read.
      total += static_cast<std::uint64_t>(r);
      if (total > limits.max_total_bytes)
        return std::unexpected(fmt::format("zip entry {} ({}): the archive holds more than {} of XML", i, name,
                                           mib(limits.max_total_bytes)));
      bytes.append(buf, static_cast<std::size_t>(r));
    }
    auto doc = parse_data_set(std::move(bytes));
    if (!doc) return std::unexpected(fmt::format("zip entry {} ({}): {}", i, name, doc.error()));
    project->add(std::move(*doc));
  }
  // An archive with no ".xml" entry also gets here and gives a project without roots, not an
  // error.
  return project;
}

}  // namespace

const std::vector<pugi::xml_node>& MirelProject::roots(std::string_view data_set) const {
  auto it = by_name_.find(data_set);
  return it == by_name_.end() ? kNoRoots : it->second;
}

// The nodes stay valid through the final move because only the pointer moves, not the Document
// they point into. A document with two top-level elements has both filed.
void MirelProject::add(std::unique_ptr<Document> doc) {
  for (pugi::xml_node node : doc->doc.children()) {
    if (node.type() != pugi::node_element) continue;
    by_name_[node.name()].push_back(node);
    order_.push_back(node);
  }
  docs_.push_back(std::move(doc));
}

std::expected<std::unique_ptr<MirelProject::Document>, std::string> parse_data_set(std::string bytes) {
  auto doc = std::make_unique<MirelProject::Document>();
  // The bytes must be in their final place before parsing: the in-place parser writes into this
  // buffer and the nodes point into it, so moving the string afterwards could leave them dangling.
  doc->bytes = std::move(bytes);
  // parse_default leaves DOCTYPE out (no DTD is read) and expands only the
  // predefined entities and character references. A column's text is kept in
  // its element (parse_embed_pcdata) rather than in a node of its own: a data
  // set is mostly short columns, and a node takes 64 bytes, so the parsed
  // project takes about three times the XML instead of five.
  pugi::xml_parse_result result = doc->doc.load_buffer_inplace(
      doc->bytes.data(), doc->bytes.size(), pugi::parse_default | pugi::parse_embed_pcdata, pugi::encoding_auto);
  // Text without any element ends here too, since pugixml reports a missing document element as an
  // error.
  if (!result)
    return std::unexpected(fmt::format("not well-formed XML: {} at offset {}", result.description(),
                                       static_cast<long long>(result.offset)));
  return doc;
}

std::expected<ProjectPtr, std::string> read_mirel_project(const std::string& path, const ReadLimits& limits) {
  const bool xml = ends_with_xml(path);
  // An archive is not read whole: its entries are bounded as they are inflated.
  auto file = core::RegularFile::open(path, xml ? limits.max_entry_bytes : UINT64_MAX);
  if (!file) {
    if (file.error().kind == core::FileReadError::Kind::TooLarge)
      return std::unexpected(fmt::format("read {}: the XML file is larger than {}", path, mib(limits.max_entry_bytes)));
    return std::unexpected(fmt::format("read {}: {}", path, file.error().text()));
  }
  // From here read_archive is responsible for the descriptor, on failure as well.
  if (!xml) return read_archive(file->release(), limits);
  auto bytes = file->read_all();
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path, bytes.error().text()));
  auto doc = parse_data_set(std::move(*bytes));
  if (!doc) return std::unexpected(fmt::format("{}: {}", path, doc.error()));
  auto project = std::make_shared<MirelProject>();
  project->add(std::move(*doc));
  return project;
}

// Blank and missing columns both come back empty, so callers cannot tell them apart. Only spaces,
// tabs and line ends at the two ends are cut: " 12\n" gives "12", and inner spaces stay.
std::string xml_child_text(const pugi::xml_node& row, std::string_view column) {
  // pugixml wants a null-terminated name, which a string_view does not promise.
  pugi::xml_node child = row.child(std::string(column).c_str());
  if (!child) return {};
  std::string_view text = child.text().get();
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Rows of several documents with the same root name are joined, in reading order and then in
// document order.
std::vector<pugi::xml_node> project_rows(const MirelProject& project, std::string_view data_set, std::string_view row) {
  std::vector<pugi::xml_node> out;
  std::string name(row);
  for (const auto& root : project.roots(data_set))
    for (pugi::xml_node child : root.children(name.c_str())) out.push_back(child);
  return out;
}

}  // namespace korvidane::loaders::mirel
