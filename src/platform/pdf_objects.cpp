#include "platform/pdf_objects.h"

#include <qpdf/Pl_Function.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sha256.h"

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

// Objects a reader tells apart by their reference (pages and their tree, annotations, form
// fields, structure and optional-content entries): never shared, however equal they look.
bool keeps_identity(QPDFObjectHandle object) {
  QPDFObjectHandle dict = object.isStream() ? object.getDict() : object;
  if (!dict.isDictionary()) return false;
  for (const char* key : {"/Parent", "/Kids", "/Rect", "/FT", "/Pg"}) {
    if (dict.hasKey(key)) return true;
  }
  QPDFObjectHandle type = dict.getKey("/Type");
  if (!type.isName()) return false;
  static constexpr std::string_view kTypes[] = {"/Page", "/Pages", "/Catalog", "/Annot", "/Outlines",
                                                "/StructTreeRoot", "/StructElem", "/OCG", "/OCMD", "/Sig"};
  const std::string name = type.getName();
  for (std::string_view t : kTypes) {
    if (name == t) return true;
  }
  return false;
}

// The digest of a stream's bytes as stored (still filtered); none when they cannot be read
// whole, and such a stream is never shared.
std::optional<std::string> raw_stream_digest(QPDFObjectHandle stream) {
  sha256::Hasher hasher;
  Pl_Function sink("velmora-digest", nullptr, [&](unsigned char const* data, size_t size) {
    hasher.update(std::span<const std::uint8_t>(data, size));
  });
  try {
    bool filtered = false;
    if (!stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_none, /*suppress_warnings=*/true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const sha256::Digest digest = hasher.finish();
  return std::string(digest.begin(), digest.end());
}

// Makes every group of equal indirect objects one object: streams equal in their stored bytes
// and their dictionary (Length aside), other objects equal once the objects they refer to are
// counted as equal. The page files of a translated document each carry a copy of the source's
// fonts, which this brings back to one. References are pointed at the first of each group; the
// writer leaves the others out, as nothing reaches them.
void share_equal_objects(QPDF& pdf) {
  std::vector<QPDFObjectHandle> objects = pdf.getAllObjects();
  std::map<QPDFObjGen, std::size_t> index;
  for (std::size_t i = 0; i < objects.size(); ++i) index.emplace(objects[i].getObjGen(), i);
  std::vector<bool> fixed(objects.size());
  std::unordered_map<std::size_t, std::string> digests;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    fixed[i] = keeps_identity(objects[i]);
    if (fixed[i] || !objects[i].isStream()) continue;
    if (auto digest = raw_stream_digest(objects[i])) {
      digests.emplace(i, std::move(*digest));
    } else {
      fixed[i] = true;
    }
  }
  // Each object's group, named by its first member. Two objects join when their descriptions,
  // written with the groups of what they refer to, agree; rounds repeat until no group grows
  // (objects reached through k references settle in round k).
  std::vector<std::size_t> group(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) group[i] = i;
  auto describe = [&](auto&& self, QPDFObjectHandle value, std::string& out, bool top) -> void {
    if (!top && value.isIndirect()) {
      auto found = index.find(value.getObjGen());
      out += found == index.end() ? std::string("R?") : "R" + std::to_string(group[found->second]);
      out += ' ';
      return;
    }
    // A stream's Length follows from its bytes, which its digest stands for.
    const bool stream = value.isStream();
    if (stream) {
      out += "stream ";
      value = value.getDict();
    }
    if (value.isDictionary()) {
      out += "<< ";
      for (const std::string& key : value.getKeys()) {
        if (stream && key == "/Length") continue;
        out += QPDFObjectHandle::newName(key).unparse();
        out += ' ';
        self(self, value.getKey(key), out, false);
      }
      out += ">> ";
      return;
    }
    if (value.isArray()) {
      out += "[ ";
      for (int i = 0; i < value.getArrayNItems(); ++i) self(self, value.getArrayItem(i), out, false);
      out += "] ";
      return;
    }
    out += value.isString() ? value.unparseBinary() : value.unparse();
    out += ' ';
  };
  for (bool changed = true; changed;) {
    changed = false;
    std::unordered_map<std::string, std::size_t> first_of;
    std::vector<std::size_t> next(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      next[i] = i;
      if (fixed[i]) continue;
      std::string key;
      describe(describe, objects[i], key, true);
      if (auto digest = digests.find(i); digest != digests.end()) key += digest->second;
      next[i] = first_of.emplace(std::move(key), i).first->second;
      if (next[i] != group[i]) changed = true;
    }
    group = std::move(next);
  }

  auto redirect = [&](auto&& self, QPDFObjectHandle value) -> void {
    auto target = [&](QPDFObjectHandle item) -> std::optional<QPDFObjectHandle> {
      if (!item.isIndirect()) return std::nullopt;
      auto found = index.find(item.getObjGen());
      if (found == index.end() || group[found->second] == found->second) return std::nullopt;
      return objects[group[found->second]];
    };
    if (value.isStream()) value = value.getDict();
    if (value.isDictionary()) {
      for (const std::string& key : value.getKeys()) {
        QPDFObjectHandle item = value.getKey(key);
        if (auto shared = target(item)) {
          value.replaceKey(key, *shared);
        } else if (!item.isIndirect()) {
          self(self, item);
        }
      }
    } else if (value.isArray()) {
      for (int i = 0; i < value.getArrayNItems(); ++i) {
        QPDFObjectHandle item = value.getArrayItem(i);
        if (auto shared = target(item)) {
          value.setArrayItem(i, *shared);
        } else if (!item.isIndirect()) {
          self(self, item);
        }
      }
    }
  };
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (group[i] == i) redirect(redirect, objects[i]);
  }
  redirect(redirect, pdf.getTrailer());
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
    share_equal_objects(state_->out);
    QPDFWriter writer(state_->out, path.c_str());
    writer.setStaticID(false);
    writer.forcePDFVersion("1.5");
    // Object streams are what make qpdf write a cross-reference stream.
    writer.setObjectStreamMode(qpdf_o_generate);
    // Streams that came unfiltered (the engine's page contents) are deflated; filtered ones are
    // written as they are, not decoded.
    writer.setCompressStreams(true);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::uint32_t PdfMerger::output_page_count() const { return state_->added; }

}  // namespace velmora::pdf_objects
