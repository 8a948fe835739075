// pdf_test_support.h: PDF files made at test time: a writer of small valid PDFs with a text line
// on every page, and qpdf for the encrypted ones.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdf_pages/pdf_import.h"

namespace velmora::pdf_pages::testing_support {

// A PDF file of the given objects (numbered from 1, object 1 the catalog) after `header`, with
// its cross-reference table.
inline std::string pdf_from_objects(const std::vector<std::string>& objects, std::string header = "%PDF-1.4\n") {
  std::string out = std::move(header);
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    std::string n = std::to_string(off);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A valid PDF of `pages` US-letter pages (612 x 792 points, or `media_box`), each showing
// "Page <n>" in Helvetica. `extra_padding` bytes of a comment make the file larger without
// changing it.
inline std::string make_pdf_bytes(int pages, std::size_t extra_padding = 0,
                                  const std::string& media_box = "0 0 612 792") {
  std::vector<std::string> objects;  // objects 1..N, without the "n 0 obj" framing
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box +
                      "] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content =
        "BT /F1 36 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET\n0 0 1 rg 72 72 200 100 re f\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  if (extra_padding > 0) header += "%" + std::string(extra_padding, 'x') + "\n";
  return pdf_from_objects(objects, std::move(header));
}

// `inflated` bytes of drawing operators, deflated: a small stream that decodes to a lot.
inline std::string deflated_drawing(std::uint64_t inflated) {
  const std::string line = "0 0 m 1 1 l S\n";
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string out;
  char buffer[1 << 16];
  for (std::uint64_t fed = 0; fed < inflated; fed += chunk.size()) {
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(chunk.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  int done = Z_OK;
  while (done != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    done = deflate(&z, Z_FINISH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void write_pdf(const std::filesystem::path& path, int pages, std::size_t extra_padding = 0) {
  write_bytes(path, make_pdf_bytes(pages, extra_padding));
}

// A copy of `plain` that needs the user password "secret" (AES-256, via qpdf). False when qpdf
// is missing or fails.
inline bool write_encrypted_pdf(const std::filesystem::path& plain, const std::filesystem::path& out) {
  std::string command =
      "qpdf --encrypt secret owner 256 -- '" + plain.string() + "' '" + out.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(out);
}

// Looks like a PDF at the start but holds no readable object.
inline std::string damaged_pdf_bytes() { return "%PDF-1.7\n%garbage that is not a PDF body\n1 0 obj <<\n"; }

// A real manual from a Debian documentation package (shared-mime-info, in scripts/setup): 17
// pages, its objects in object streams behind a cross-reference stream.
inline const std::filesystem::path kRealManualPdf = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
inline constexpr int kRealManualPages = 17;

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first `keep` bytes of `pdf`, as a download or copy cut off part way leaves it.
inline std::string truncated_pdf_bytes(const std::string& pdf, std::size_t keep) { return pdf.substr(0, keep); }

// `pdf` with its last "startxref" offset moved by `delta`, so the cross-reference section is
// not where the file says.
inline std::string misplaced_xref_pdf_bytes(const std::string& pdf, long delta) {
  const std::size_t at = pdf.rfind("startxref");
  if (at == std::string::npos) return pdf;
  const long offset = std::stol(pdf.substr(at + 9));
  return pdf.substr(0, at) + "startxref\n" + std::to_string(offset + delta) + "\n%%EOF\n";
}

// Rewrites `in` with a classic cross-reference table (no object or cross-reference streams).
inline bool write_classic_xref_pdf(const std::filesystem::path& in, const std::filesystem::path& out) {
  std::string command = "qpdf --object-streams=disable '" + in.string() + "' '" + out.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(out);
}

// The store's PDF hooks as the program builds them, without a run slot.
inline const jobs::PdfJobHooks* pdf_hooks() {
  static const jobs::PdfJobHooks hooks = make_pdf_job_hooks(nullptr);
  return &hooks;
}

}  // namespace velmora::pdf_pages::testing_support
