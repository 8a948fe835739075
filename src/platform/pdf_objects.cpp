#include "platform/pdf_objects.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <vector>

namespace velmora::pdf_objects {

namespace {

std::unique_ptr<QPDF> parse(const std::filesystem::path& path) {
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  pdf->processFile(path.c_str());
  return pdf;
}

// A copy of `value` (from another document) that belongs to `out`: indirect objects through
// qpdf's foreign copy, which maps each object once, containers rebuilt around their elements.
QPDFObjectHandle copy_into(QPDF& out, QPDFObjectHandle value) {
  if (value.isIndirect()) return out.copyForeignObject(value);
  if (value.isArray()) {
    auto array = QPDFObjectHandle::newArray();
    for (int i = 0; i < value.getArrayNItems(); ++i) array.appendItem(copy_into(out, value.getArrayItem(i)));
    return array;
  }
  if (value.isDictionary()) {
    auto dict = QPDFObjectHandle::newDictionary();
    for (const auto& key : value.getKeys()) dict.replaceKey(key, copy_into(out, value.getKey(key)));
    return dict;
  }
  if (value.isStream()) return out.copyForeignObject(value);
  return value.shallowCopy();
}

}  // namespace

std::expected<std::uint32_t, std::string> count_pages(const std::filesystem::path& path) {
  try {
    auto pdf = parse(path);
    return static_cast<std::uint32_t>(QPDFPageDocumentHelper(*pdf).getAllPages().size());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

struct PdfMerger::State {
  struct Input {
    std::unique_ptr<QPDF> pdf;
    std::vector<QPDFPageObjectHelper> pages;
  };
  std::vector<Input> inputs;
  QPDF out;
  std::uint32_t added = 0;
};

PdfMerger::PdfMerger() : state_(std::make_unique<State>()) { state_->out.emptyPDF(); }
PdfMerger::~PdfMerger() = default;

std::expected<std::size_t, std::string> PdfMerger::open(const std::filesystem::path& path) {
  try {
    State::Input input;
    input.pdf = parse(path);
    input.pdf->pushInheritedAttributesToPage();
    input.pages = QPDFPageDocumentHelper(*input.pdf).getAllPages();
    state_->inputs.push_back(std::move(input));
    return state_->inputs.size() - 1;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::uint32_t PdfMerger::page_count(std::size_t document) const {
  return static_cast<std::uint32_t>(state_->inputs.at(document).pages.size());
}

std::expected<void, std::string> PdfMerger::add_page(std::size_t document, std::uint32_t page_number) {
  try {
    QPDFObjectHandle page = state_->inputs.at(document).pages.at(page_number - 1).getObjectHandle();
    if (!page.isDictionary()) return std::unexpected("page object is not a dictionary");
    // A foreign page is copied with everything it reaches except its old parent.
    QPDFPageDocumentHelper(state_->out).addPage(QPDFPageObjectHelper(page), false);
    ++state_->added;
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> PdfMerger::use_catalog_of(std::size_t document) {
  try {
    QPDFObjectHandle foreign = state_->inputs.at(document).pdf->getRoot();
    QPDFObjectHandle root = state_->out.getRoot();
    for (const auto& key : foreign.getKeys()) {
      if (key == "/Pages" || key == "/Outlines" || key == "/PageMode" || key == "/Type") continue;
      root.replaceKey(key, copy_into(state_->out, foreign.getKey(key)));
    }
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> PdfMerger::write(const std::filesystem::path& path) {
  try {
    QPDFWriter writer(state_->out, path.c_str());
    writer.setStaticID(false);
    writer.forcePDFVersion("1.5");
    // Object streams are what make qpdf write a cross-reference stream.
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setStreamDataMode(qpdf_s_preserve);
    writer.write();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::uint32_t PdfMerger::output_page_count() const { return state_->added; }

}  // namespace velmora::pdf_objects
