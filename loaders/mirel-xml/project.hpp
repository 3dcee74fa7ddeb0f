#pragma once
// A Mirel project export read into memory: one XML data set or a zip archive of
// data sets, with the readers of its rows and columns.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace korvidane::loaders::mirel {

// Bounds on what one export may bring into memory.
struct ReadLimits {
  std::size_t max_entries = 10'000;              // archive entries, XML or not
  std::uint64_t max_entry_bytes = 64ull << 20;   // one data set, uncompressed
  std::uint64_t max_total_bytes = 256ull << 20;  // every data set of an archive
};

// The root elements of every data set read, filed under their element name in
// the order the documents were read.
class MirelProject {
 public:
  // The root elements named `data_set`, in reading order.
  const std::vector<pugi::xml_node>& roots(std::string_view data_set) const;
  // Every root element in reading order.
  const std::vector<pugi::xml_node>& all_roots() const noexcept { return order_; }

  // One parsed data set; the document points into its own bytes.
  struct Document {
    std::string bytes;
    pugi::xml_document doc;
  };

  // Takes a parsed data set and files its top-level elements.
  void add(std::unique_ptr<Document> doc);

 private:
  std::vector<std::unique_ptr<Document>> docs_;
  std::map<std::string, std::vector<pugi::xml_node>, std::less<>> by_name_;
  std::vector<pugi::xml_node> order_;
};

using ProjectPtr = std::shared_ptr<const MirelProject>;

// Reads the export at `path`: a name ending in ".xml" (exact case) is one XML
// document, anything else a zip archive whose ".xml" entries are read in
// archive order. A data set that is not well-formed or cannot be read fails the
// whole read with its entry and the reader's error.
std::expected<ProjectPtr, std::string> read_mirel_project(const std::string& path, const ReadLimits& limits = {});

// Parses one data set held in memory; DOCTYPEs are skipped and entity
// references other than the five predefined ones are left as they stand.
// The error is the parser's description and the byte offset.
std::expected<std::unique_ptr<MirelProject::Document>, std::string> parse_data_set(std::string bytes);

// The trimmed text of the row's first child element named `column`; empty when
// the column is missing or holds no text.
std::string xml_child_text(const pugi::xml_node& row, std::string_view column);

// The child elements named `row` of every root element of `data_set`.
std::vector<pugi::xml_node> project_rows(const MirelProject& project, std::string_view data_set, std::string_view row);

}  // namespace korvidane::loaders::mirel
