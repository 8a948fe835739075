// pdf_pages_support.h: what the page tests share beyond pdf_test_support.h: PDFs whose pages
// carry a label of our choosing (optionally with MediaBox and Resources inherited from the page
// tree), and the PDF tools that read results back (pdftotext, qpdf).
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_test_support.h"

namespace velmora::pdf_pages::testing_support {

// `labels.size()` pages, page i showing labels[i]. With `inherited`, MediaBox and Resources sit
// on the page tree's root only, as many producers write them.
inline std::string make_labelled_pdf_bytes(const std::vector<std::string>& labels, bool inherited = false) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R /PageMode /UseOutlines /Lang (en) >>");
  std::string kids;
  for (std::size_t i = 0; i < labels.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  const std::string box_and_resources = "/MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(labels.size()) +
                    (inherited ? " " + box_and_resources : "") + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R " + (inherited ? std::string() : box_and_resources) +
                      " /Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content = "BT /F1 24 Tf 72 700 Td (" + labels[i] + ") Tj ET\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  return pdf_from_objects(objects);
}

inline void write_labelled_pdf(const std::filesystem::path& path, const std::vector<std::string>& labels,
                               bool inherited = false) {
  write_bytes(path, make_labelled_pdf_bytes(labels, inherited));
}

// The labels "<prefix> 1" .. "<prefix> n".
inline std::vector<std::string> numbered_labels(const std::string& prefix, int pages) {
  std::vector<std::string> labels;
  for (int i = 1; i <= pages; ++i) labels.push_back(prefix + " " + std::to_string(i));
  return labels;
}

// Standard output of a shell command; empty when it cannot run.
inline std::string command_output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

// `raw` with every run of white space made one blank, trimmed.
inline std::string collapsed_blanks(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
    if (blank) {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else {
      text += c;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The text of one page (from 1) as pdftotext reads it, white space collapsed and trimmed.
inline std::string page_text(const std::filesystem::path& pdf, int page) {
  return collapsed_blanks(command_output("pdftotext -q -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                         " '" + pdf.string() + "' - 2>/dev/null"));
}

// The text of every page, read in one pass, each as page_text gives it.
inline std::vector<std::string> page_texts(const std::filesystem::path& pdf) {
  const std::string raw = command_output("pdftotext -q '" + pdf.string() + "' - 2>/dev/null");
  std::vector<std::string> pages;
  std::size_t start = 0;
  // pdftotext ends every page with a form feed.
  for (std::size_t end = raw.find('\f'); end != std::string::npos; start = end + 1, end = raw.find('\f', start)) {
    pages.push_back(collapsed_blanks(std::string_view(raw).substr(start, end - start)));
  }
  return pages;
}

// The page count qpdf reads; -1 when it cannot.
inline int qpdf_page_count(const std::filesystem::path& pdf) {
  std::string out = command_output("qpdf --show-npages '" + pdf.string() + "' 2>/dev/null");
  return out.empty() ? -1 : std::stoi(out);
}

}  // namespace velmora::pdf_pages::testing_support
