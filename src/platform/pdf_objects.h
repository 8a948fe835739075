// pdf_objects.h: the PDF object layer over qpdf: page counts, and merging chosen pages of
// several PDF files into one new PDF 1.5 file. No job knowledge; messages are the library's or
// the system's texts, which callers put behind their own fixed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::pdf_objects {

// The number of entries of the file's page tree, the whole file parsed. Fails with the
// library's text (which names the file) for a missing, unreadable or damaged file, and for a
// page entry that is not a dictionary (which no merge could take).
[[nodiscard]] std::expected<std::uint32_t, std::string> count_pages(const std::filesystem::path& path);

// The pages among `page_numbers` (from 1; numbers past the end are passed over) whose content,
// decoded, is larger than `limit_bytes`: the page's content streams and the form XObjects its
// resources name, each counted once. Decoding stops as soon as the limit is passed, so a small
// file that inflates to gigabytes is answered in a moment. Fails with the library's text.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> pages_over_content_limit(
    const std::filesystem::path& path, const std::vector<std::uint32_t>& page_numbers, std::uint64_t limit_bytes);

// The stored bytes of the streams reachable from the file's trailer that a rewrite which
// compresses unfiltered streams, subsets fonts and merges equal streams keeps as they are: the
// streams stored with a filter, less the programs of fonts in TrueType or OpenType form whose
// names do not mark them as subsets already ("ABCDEF+Name"), and less every stream equal in
// bytes and dictionary to one counted before. The file's size less this bounds what such a
// rewrite can take off it. Fails with the library's text.
[[nodiscard]] std::expected<std::uint64_t, std::string> settled_stream_bytes(const std::filesystem::path& path);

// Builds one new document from pages of opened files. Each file is parsed once however many of
// its pages are taken. Inherited page attributes (MediaBox, CropBox, Resources, Rotate) are
// pushed into every page before it is copied, so a page shows the same without its file's page
// tree. Not thread-safe; one merger per thread.
class PdfMerger {
 public:
  PdfMerger();
  ~PdfMerger();
  PdfMerger(const PdfMerger&) = delete;
  PdfMerger& operator=(const PdfMerger&) = delete;

  // Parses the file; the answer is its document number for the calls below.
  [[nodiscard]] std::expected<std::size_t, std::string> open(const std::filesystem::path& path);
  // The page count of an opened document.
  std::uint32_t page_count(std::size_t document) const;
  // Lets go of an opened document whose pages are added: the stored bytes of every stream its
  // added pages reach are taken into the output first (a copied stream otherwise reads them
  // from its file at the write), then the parsed file is freed. Keeps the memory of a merge of
  // hundreds of page files to what they add to the output. The document is not used again.
  [[nodiscard]] std::expected<void, std::string> release(std::size_t document);
  // The links of `document`'s pages, as they are added, name the pages they go to by their
  // index in it (see write()): for a document whose pages keep their order in the output (the
  // source), so a kept page's link reaches the page that replaced its target. Call once, before
  // its pages are added.
  void link_pages_by_index(std::size_t document);
  struct PageRef {
    std::size_t document = 0;
    std::uint32_t page_number = 0;  // from 1, REQUIRES <= page_count
  };
  // Appends page `page_number` (from 1, REQUIRES <= page_count) of `document` to the output.
  // With `widgets_of`, the page shows that page's widget annotations (the same objects as its
  // document's form fields) in place of its own widgets.
  [[nodiscard]] std::expected<void, std::string> add_page(std::size_t document, std::uint32_t page_number,
                                                          std::optional<PageRef> widgets_of = std::nullopt);
  // Takes the catalog entries of `document` into the output's catalog, except its page tree,
  // outlines and page mode (the output's own page tree replaces them).
  [[nodiscard]] std::expected<void, std::string> use_catalog_of(std::size_t document);
  // The output's interactive form becomes that of `document` (none when it has none). Call
  // after the pages are added, so its fields are the widgets the pages show.
  [[nodiscard]] std::expected<void, std::string> use_form_of(std::size_t document);
  // Writes the output as PDF 1.5 with object streams and a cross-reference stream, handing its
  // bytes to `put` in order as they are made (the caller's file replacement checks them). The font programs of one face
  // that the engine added to the page files (marked /VelmoraFace in their descriptors, glyph ids kept) become one
  // program with every page's glyphs. Equal objects taken from different files (a font program that every page file
  // carries, found by its bytes and its dictionary) are written once; pages, their tree, annotations, form fields and
  // structure entries keep objects of their own. Unfiltered streams are deflated; filtered ones are written as they
  // were. A link whose destination names its page by index (from 0, as the engine's page files do) gets that output
  // page; one past the output's pages is left out.
  [[nodiscard]] std::expected<void, std::string> write(const std::function<void(std::string_view)>& put);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::pdf_objects
