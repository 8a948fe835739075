#include "platform/pdf_objects.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Function.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sfnt_union.h"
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
  static constexpr std::string_view kTypes[] = {"/Page",           "/Pages",      "/Catalog", "/Annot", "/Outlines",
                                                "/StructTreeRoot", "/StructElem", "/OCG",     "/OCMD",  "/Sig"};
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
  } catch (const std::exception&) { return std::nullopt; }
  const sha256::Digest digest = hasher.finish();
  return std::string(digest.begin(), digest.end());
}

// Makes every group of equal indirect objects one object: streams equal in their stored bytes
// and their dictionary (Length aside), other objects equal once the objects they refer to are
// counted as equal. The page files of a translated document each carry a copy of the source's
// fonts, which this brings back to one. References are pointed at the first of each group; the
// writer leaves the others out, as nothing reaches them.
class EqualObjects {
 public:
  // Every indirect object, with the ones that must stay apart marked and each stream's digest.
  explicit EqualObjects(QPDF& pdf) : objects_(pdf.getAllObjects()) {
    for (std::size_t i = 0; i < objects_.size(); ++i) index_.emplace(objects_[i].getObjGen(), i);
    fixed_.resize(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      fixed_[i] = keeps_identity(objects_[i]);
      if (fixed_[i] || !objects_[i].isStream()) continue;
      if (auto digest = raw_stream_digest(objects_[i])) {
        digests_.emplace(i, std::move(*digest));
      } else {
        fixed_[i] = true;
      }
    }
    group_.resize(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) group_[i] = i;
  }

  // Each object's group, named by its first member. Two objects join when their descriptions,
  // written with the groups of what they refer to, agree; rounds repeat until no group grows
  // (objects reached through k references settle in round k).
  void join_equal() {
    for (bool changed = true; changed;) {
      changed = false;
      std::unordered_map<std::string, std::size_t> first_of;
      std::vector<std::size_t> next(objects_.size());
      for (std::size_t i = 0; i < objects_.size(); ++i) {
        next[i] = i;
        if (fixed_[i]) continue;
        std::string key;
        describe(objects_[i], key, true);
        if (auto digest = digests_.find(i); digest != digests_.end()) key += digest->second;
        next[i] = first_of.emplace(std::move(key), i).first->second;
        if (next[i] != group_[i]) changed = true;
      }
      group_ = std::move(next);
    }
  }

  // Points every reference held by a group's first member and by the trailer at the first
  // member of the referred object's group.
  void point_at_groups(QPDFObjectHandle trailer) const {
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      if (group_[i] == i) redirect(objects_[i]);
    }
    redirect(trailer);
  }

 private:
  void describe(QPDFObjectHandle value, std::string& out, bool top) const {
    if (!top && value.isIndirect()) {
      auto found = index_.find(value.getObjGen());
      out += found == index_.end() ? std::string("R?") : "R" + std::to_string(group_[found->second]);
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
        describe(value.getKey(key), out, false);
      }
      out += ">> ";
      return;
    }
    if (value.isArray()) {
      out += "[ ";
      for (int i = 0; i < value.getArrayNItems(); ++i) describe(value.getArrayItem(i), out, false);
      out += "] ";
      return;
    }
    out += value.isString() ? value.unparseBinary() : value.unparse();
    out += ' ';
  }

  // The first member of the group of the object `item` refers to, when that is another object.
  std::optional<QPDFObjectHandle> shared_target(QPDFObjectHandle item) const {
    if (!item.isIndirect()) return std::nullopt;
    auto found = index_.find(item.getObjGen());
    if (found == index_.end() || group_[found->second] == found->second) return std::nullopt;
    return objects_[group_[found->second]];
  }

  void redirect(QPDFObjectHandle value) const {
    if (value.isStream()) value = value.getDict();
    if (value.isDictionary()) {
      for (const std::string& key : value.getKeys()) {
        QPDFObjectHandle item = value.getKey(key);
        if (auto shared = shared_target(item)) {
          value.replaceKey(key, *shared);
        } else if (!item.isIndirect()) {
          redirect(item);
        }
      }
    } else if (value.isArray()) {
      for (int i = 0; i < value.getArrayNItems(); ++i) {
        QPDFObjectHandle item = value.getArrayItem(i);
        if (auto shared = shared_target(item)) {
          value.setArrayItem(i, *shared);
        } else if (!item.isIndirect()) {
          redirect(item);
        }
      }
    }
  }

  std::vector<QPDFObjectHandle> objects_;
  std::map<QPDFObjGen, std::size_t> index_;
  std::vector<bool> fixed_;  // objects kept apart: identity-bearing, or a stream that cannot be read
  std::unordered_map<std::size_t, std::string> digests_;  // a stream's stored bytes
  std::vector<std::size_t> group_;
};

void share_equal_objects(QPDF& pdf) {
  EqualObjects equal(pdf);
  equal.join_equal();
  equal.point_at_groups(pdf.getTrailer());
}

bool is_widget(QPDFObjectHandle annot) {
  return annot.isDictionary() && annot.getKey("/Subtype").isNameAndEquals("/Widget");
}

// Every annotation's /P names the output page that shows it. A widget moved onto a translated
// page still named the source page it came from, which would carry that page into the output.
void point_annotations_at_their_pages(QPDF& pdf) {
  for (QPDFPageObjectHelper& helper : QPDFPageDocumentHelper(pdf).getAllPages()) {
    QPDFObjectHandle page = helper.getObjectHandle();
    QPDFObjectHandle annots = page.getKey("/Annots");
    for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
      QPDFObjectHandle annot = annots.getArrayItem(i);
      if (annot.isDictionary() && annot.hasKey("/P")) annot.replaceKey("/P", page);
    }
  }
}

// A single-page file cannot reference another page's object, so the engine names a link's
// target page by its index in the document (from 0), which not every viewer reads. The
// output keeps the source's page order: the index becomes that output page. A link to a page
// the output does not have is left out.
void point_links_at_their_pages(QPDF& pdf) {
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  for (QPDFPageObjectHelper& helper : pages) {
    QPDFObjectHandle page = helper.getObjectHandle();
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    bool dropped = false;
    for (int i = 0; i < annots.getArrayNItems(); ++i) {
      QPDFObjectHandle annot = annots.getArrayItem(i);
      QPDFObjectHandle dest = annot.isDictionary() ? annot.getKey("/Dest") : QPDFObjectHandle::newNull();
      if (annot.isDictionary() && annot.getKey("/Subtype").isNameAndEquals("/Link") && dest.isArray() &&
          dest.getArrayNItems() > 0 && dest.getArrayItem(0).isInteger()) {
        const long long target = dest.getArrayItem(0).getIntValue();
        if (target < 0 || target >= static_cast<long long>(pages.size())) {
          dropped = true;
          continue;
        }
        QPDFObjectHandle resolved = dest.shallowCopy();
        resolved.setArrayItem(0, pages[static_cast<std::size_t>(target)].getObjectHandle());
        annot.replaceKey("/Dest", resolved);
      }
      kept.appendItem(annot);
    }
    if (!dropped) continue;
    if (kept.getArrayNItems() > 0) {
      page.replaceKey("/Annots", kept);
    } else {
      page.removeKey("/Annots");
    }
  }
}

// The descriptors of the engine's added fonts name their face under this key.
constexpr const char* kFaceMarkKey = "/VelmoraFace";

// The engine's per-page font dictionaries of one face differ only in which glyphs they list:
// their /W widths and /ToUnicode entries are the face's own for each glyph id. United, every
// page's dictionary of the face is the same and is written once. Where an entry is not in the
// engine's form (or two pages' widths of a glyph disagree) the pages keep their own.
std::optional<std::map<long long, QPDFObjectHandle>> widths_of(QPDFObjectHandle w,
                                                               std::map<long long, QPDFObjectHandle> into) {
  if (!w.isArray()) return std::nullopt;
  for (int i = 0; i + 1 < w.getArrayNItems(); i += 2) {
    QPDFObjectHandle first = w.getArrayItem(i), run = w.getArrayItem(i + 1);
    if (!first.isInteger() || !run.isArray()) return std::nullopt;
    for (int k = 0; k < run.getArrayNItems(); ++k) {
      QPDFObjectHandle width = run.getArrayItem(k);
      if (!width.isNumber()) return std::nullopt;
      auto [at, added] = into.emplace(first.getIntValue() + k, width);
      if (!added && at->second.getNumericValue() != width.getNumericValue()) return std::nullopt;
    }
  }
  if (w.getArrayNItems() % 2 != 0) return std::nullopt;
  return into;
}

QPDFObjectHandle widths_array(const std::map<long long, QPDFObjectHandle>& widths) {
  QPDFObjectHandle w = QPDFObjectHandle::newArray();
  QPDFObjectHandle run;
  long long next = -1;
  for (const auto& [gid, width] : widths) {
    if (gid != next) {
      w.appendItem(QPDFObjectHandle::newInteger(gid));
      w.appendItem(QPDFObjectHandle::newArray());
      run = w.getArrayItem(w.getArrayNItems() - 1);
    }
    run.appendItem(width);
    next = gid + 1;
  }
  return w;
}

// The engine's ToUnicode maps: "<gggg><uuuu...>" lines (UTF-16BE in hex, as it writes them)
// in bfchar blocks, nothing else.
bool read_to_unicode(std::string_view cmap, std::map<std::string, std::string>& into) {
  if (cmap.find("bfrange") != std::string_view::npos) return false;
  for (std::size_t block = cmap.find("beginbfchar"); block != std::string_view::npos;
       block = cmap.find("beginbfchar", block + 1)) {
    const std::size_t end = cmap.find("endbfchar", block);
    if (end == std::string_view::npos) return false;
    std::string_view body = cmap.substr(block + 11, end - block - 11);
    for (std::size_t at = body.find('<'); at != std::string_view::npos;) {
      const std::size_t code_end = body.find('>', at), text_at = body.find('<', code_end);
      const std::size_t text_end = text_at == std::string_view::npos ? text_at : body.find('>', text_at);
      if (code_end == std::string_view::npos || text_end == std::string_view::npos) return false;
      std::string code(body.substr(at + 1, code_end - at - 1)), text(body.substr(text_at + 1, text_end - text_at - 1));
      // A glyph that draws several characters maps to the first by code point, as on each page.
      auto [found, added] = into.emplace(code, text);
      if (!added && std::pair(text.size(), text) < std::pair(found->second.size(), found->second)) found->second = text;
      at = body.find('<', text_end);
    }
  }
  return true;
}

std::string to_unicode_cmap(const std::map<std::string, std::string>& entries) {
  std::string out =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "/CIDSystemInfo<</Registry(Adobe)/Ordering(UCS)/Supplement 0>> def\n"
      "/CMapName/Adobe-Identity-UCS def /CMapType 2 def\n"
      "1 begincodespacerange <0000><FFFF> endcodespacerange\n";
  auto it = entries.begin();
  while (it != entries.end()) {
    std::size_t n = 0;
    std::string lines;
    for (; it != entries.end() && n < 100; ++it, ++n) lines += "<" + it->first + "><" + it->second + ">\n";
    out += std::to_string(n) + " beginbfchar\n" + lines + "endbfchar\n";
  }
  out += "endcmap CMapName currentdict /CMap defineresource pop end end";
  return out;
}

// Gives every Type0 font of the engine's whose descriptor is one of `descriptors` one /W, one
// /ToUnicode and one pair of line metrics over all of them.
void unite_font_dictionaries(QPDF& pdf, const std::vector<QPDFObjectHandle>& descriptors) {
  std::set<QPDFObjGen> marked;
  for (QPDFObjectHandle d : descriptors) marked.insert(d.getObjGen());
  std::vector<QPDFObjectHandle> fonts;
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (!object.isDictionary() || !object.getKey("/Subtype").isNameAndEquals("/Type0")) continue;
    QPDFObjectHandle kids = object.getKey("/DescendantFonts");
    if (!kids.isArray() || kids.getArrayNItems() != 1) continue;
    QPDFObjectHandle descriptor = kids.getArrayItem(0).getKey("/FontDescriptor");
    if (descriptor.isIndirect() && marked.contains(descriptor.getObjGen())) fonts.push_back(object);
  }
  if (fonts.size() < 2) return;
  std::optional<std::map<long long, QPDFObjectHandle>> widths;
  widths.emplace();
  std::optional<std::map<std::string, std::string>> text;
  text.emplace();
  long long ascent = 0, descent = 0;
  for (QPDFObjectHandle font : fonts) {
    QPDFObjectHandle cid = font.getKey("/DescendantFonts").getArrayItem(0);
    if (widths) widths = widths_of(cid.getKey("/W"), std::move(*widths));
    QPDFObjectHandle map = font.getKey("/ToUnicode");
    if (text && map.isStream()) {
      try {
        std::shared_ptr<Buffer> data = map.getStreamData(qpdf_dl_generalized);
        if (!read_to_unicode(std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
                             *text)) {
          text.reset();
        }
      } catch (const std::exception&) { text.reset(); }
    } else {
      text.reset();
    }
    QPDFObjectHandle descriptor = cid.getKey("/FontDescriptor");
    if (descriptor.getKey("/Ascent").isInteger()) ascent = std::max(ascent, descriptor.getKey("/Ascent").getIntValue());
    if (descriptor.getKey("/Descent").isInteger())
      descent = std::min(descent, descriptor.getKey("/Descent").getIntValue());
  }
  QPDFObjectHandle united_map = text ? pdf.newStream(to_unicode_cmap(*text)) : QPDFObjectHandle::newNull();
  // One widths array for the face, which every font refers to: a copy per page of a long
  // document would hold hundreds of arrays of every glyph.
  QPDFObjectHandle united_widths = widths ? pdf.makeIndirectObject(widths_array(*widths)) : QPDFObjectHandle::newNull();
  for (QPDFObjectHandle font : fonts) {
    QPDFObjectHandle cid = font.getKey("/DescendantFonts").getArrayItem(0);
    if (widths) cid.replaceKey("/W", united_widths);
    if (text) font.replaceKey("/ToUnicode", united_map);
    QPDFObjectHandle descriptor = cid.getKey("/FontDescriptor");
    descriptor.replaceKey("/Ascent", QPDFObjectHandle::newInteger(ascent));
    descriptor.replaceKey("/Descent", QPDFObjectHandle::newInteger(descent));
    descriptor.replaceKey("/CapHeight", QPDFObjectHandle::newInteger(ascent));
  }
}

// Points every marked descriptor of one face at one united font program; the pages' own
// copies are then reached by nothing and not written. A face whose copies do not read as
// the engine's subsets is left as it is.
void unite_added_fonts(QPDF& pdf) {
  struct Face {
    std::vector<QPDFObjectHandle> descriptors;
    std::vector<QPDFObjectHandle> programs;
    std::set<QPDFObjGen> seen;
  };
  std::map<std::string, Face> faces;
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (!object.isDictionary() || !object.getKey("/Type").isNameAndEquals("/FontDescriptor")) continue;
    QPDFObjectHandle mark = object.getKey(kFaceMarkKey);
    QPDFObjectHandle program = object.getKey("/FontFile2");
    if (!mark.isName() || !program.isStream() || !program.isIndirect()) continue;
    Face& face = faces[mark.getName()];
    face.descriptors.push_back(object);
    if (face.seen.insert(program.getObjGen()).second) face.programs.push_back(program);
  }
  for (auto& [mark, face] : faces) {
    if (face.programs.size() < 2) continue;
    sfnt::Union united;
    bool usable = true;
    for (QPDFObjectHandle program : face.programs) {
      std::shared_ptr<Buffer> data;
      try {
        data = program.getStreamData(qpdf_dl_generalized);
      } catch (const std::exception&) {
        usable = false;
        break;
      }
      std::string_view bytes(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      std::optional<sfnt::Font> font = sfnt::read(bytes);
      if (!font || !united.add(*font)) {
        usable = false;
        break;
      }
    }
    if (!usable) continue;
    const std::string program_bytes = std::move(united).write();
    QPDFObjectHandle program = pdf.newStream(program_bytes);
    program.getDict().replaceKey("/Length1",
                                 QPDFObjectHandle::newInteger(static_cast<long long>(program_bytes.size())));
    for (QPDFObjectHandle descriptor : face.descriptors) descriptor.replaceKey("/FontFile2", program);
    unite_font_dictionaries(pdf, face.descriptors);
    // Nothing reaches the pages' own programs now (the writer leaves them out): their bytes
    // need not stay in memory while the merge goes on.
    for (QPDFObjectHandle old : face.programs) {
      old.replaceStreamData(std::string(), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    }
  }
}

}  // namespace

std::expected<std::uint32_t, std::string> count_pages(const std::filesystem::path& path) {
  try {
    auto pdf = parse(path);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*pdf).getAllPages();
    // A page the merge cannot take: the file would translate and only its export fail.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (!pages[i].getObjectHandle().isDictionary()) {
        return std::unexpected("page " + std::to_string(i + 1) + ": page object is not a dictionary");
      }
    }
    return static_cast<std::uint32_t>(pages.size());
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

namespace {

// Counts decoded bytes and refuses more once the limit is passed.
class CountingPipeline final : public Pipeline {
 public:
  CountingPipeline(std::uint64_t& counted, std::uint64_t limit)
      : Pipeline("velmora content size", nullptr), counted_(counted), limit_(limit) {}
  void write(unsigned char const*, size_t len) override {
    counted_ += len;
    if (counted_ > limit_) throw std::length_error("content over the limit");
  }
  void finish() override {}

 private:
  std::uint64_t& counted_;
  std::uint64_t limit_;
};

// Adds the decoded size of `stream` to `counted`; true once the total passes the limit.
bool count_stream(QPDFObjectHandle stream, std::uint64_t& counted, std::uint64_t limit) {
  CountingPipeline counter(counted, limit);
  try {
    stream.pipeStreamData(&counter, 0, qpdf_dl_generalized, true);
  } catch (const std::length_error&) {}
  return counted > limit;
}

// The page's content streams, then its form XObjects and theirs, each once.
bool page_content_over(QPDFPageObjectHelper page, std::uint64_t limit) {
  std::uint64_t counted = 0;
  std::set<QPDFObjGen> seen;
  for (QPDFObjectHandle stream : page.getPageContents()) {
    if (stream.isStream() && seen.insert(stream.getObjGen()).second && count_stream(stream, counted, limit))
      return true;
  }
  std::vector<QPDFObjectHandle> resources{page.getAttribute("/Resources", false)};
  while (!resources.empty()) {
    QPDFObjectHandle res = resources.back();
    resources.pop_back();
    if (!res.isDictionary()) continue;
    QPDFObjectHandle xobjects = res.getKey("/XObject");
    if (!xobjects.isDictionary()) continue;
    for (const std::string& key : xobjects.getKeys()) {
      QPDFObjectHandle x = xobjects.getKey(key);
      if (!x.isStream() || !x.getDict().getKey("/Subtype").isNameAndEquals("/Form")) continue;
      if (!seen.insert(x.getObjGen()).second) continue;
      if (count_stream(x, counted, limit)) return true;
      resources.push_back(x.getDict().getKey("/Resources"));
    }
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> pages_over_content_limit(
    const std::filesystem::path& path, const std::vector<std::uint32_t>& page_numbers, std::uint64_t limit_bytes) {
  try {
    auto pdf = parse(path);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*pdf).getAllPages();
    std::vector<std::uint32_t> over;
    for (std::uint32_t n : page_numbers) {
      if (n == 0 || n > pages.size()) continue;
      if (page_content_over(pages[n - 1], limit_bytes)) over.push_back(n);
    }
    return over;
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

namespace {

// "ABCDEF+Name": six capital letters and a plus.
bool subset_tagged(std::string_view name) {
  if (name.starts_with("/")) name.remove_prefix(1);
  if (name.size() <= 7 || name[6] != '+') return false;
  return std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool filtered(QPDFObjectHandle dict) {
  QPDFObjectHandle filter = dict.getKey("/Filter");
  return filter.isName() || (filter.isArray() && filter.getArrayNItems() > 0);
}

std::uint64_t stored_length(QPDFObjectHandle stream) {
  QPDFObjectHandle length = stream.getDict().getKey("/Length");
  if (length.isInteger() && length.getIntValue() >= 0) return static_cast<std::uint64_t>(length.getIntValue());
  return stream.getRawStreamData()->getSize();
}

}  // namespace

std::expected<std::uint64_t, std::string> settled_stream_bytes(const std::filesystem::path& path) {
  try {
    auto pdf = parse(path);
    // Every indirect object the trailer reaches, each once.
    std::vector<QPDFObjectHandle> reached;
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> todo{pdf->getTrailer()};
    while (!todo.empty()) {
      QPDFObjectHandle value = todo.back();
      todo.pop_back();
      if (value.isIndirect()) {
        if (!seen.insert(value.getObjGen()).second) continue;
        reached.push_back(value);
      }
      if (value.isStream()) value = value.getDict();
      if (value.isArray()) {
        for (QPDFObjectHandle item : value.getArrayAsVector()) todo.push_back(item);
      } else if (value.isDictionary()) {
        for (auto& [key, item] : value.getDictAsMap()) todo.push_back(item);
      }
    }
    // Font programs a subsetting rewrites.
    std::set<QPDFObjGen> shrinkable;
    for (QPDFObjectHandle object : reached) {
      if (!object.isDictionary()) continue;
      QPDFObjectHandle name = object.getKey("/FontName");
      if (name.isName() && subset_tagged(name.getName())) continue;
      QPDFObjectHandle truetype = object.getKey("/FontFile2");
      if (truetype.isStream()) shrinkable.insert(truetype.getObjGen());
      QPDFObjectHandle other = object.getKey("/FontFile3");
      if (other.isStream() && other.getDict().getKey("/Subtype").isNameAndEquals("/OpenType"))
        shrinkable.insert(other.getObjGen());
    }
    std::uint64_t settled = 0;
    // Streams by stored length; the bytes are compared only where lengths meet.
    std::map<std::uint64_t, std::vector<QPDFObjectHandle>> by_length;
    for (QPDFObjectHandle object : reached) {
      if (!object.isStream() || !filtered(object.getDict()) || shrinkable.contains(object.getObjGen())) continue;
      const std::uint64_t length = stored_length(object);
      std::vector<QPDFObjectHandle>& same_length = by_length[length];
      bool repeated = false;
      for (QPDFObjectHandle& earlier : same_length) {
        if (earlier.getDict().unparse() != object.getDict().unparse()) continue;
        auto a = earlier.getRawStreamData();
        auto b = object.getRawStreamData();
        if (a->getSize() == b->getSize() && std::equal(a->getBuffer(), a->getBuffer() + a->getSize(), b->getBuffer())) {
          repeated = true;
          break;
        }
      }
      if (repeated) continue;
      same_length.push_back(object);
      settled += length;
    }
    return settled;
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

// A link's destination as an array: written out, in a dictionary under /D, or named (a name in
// the catalog's /Dests, a string in its /Names /Dests tree). Null where it is none of these.
QPDFObjectHandle explicit_destination(QPDF& pdf, QPDFObjectHandle dest) {
  for (int step = 0; step < 3; ++step) {  // a name, then the dictionary it gives, then its array
    if (dest.isArray()) return dest;
    if (dest.isDictionary()) {
      dest = dest.getKey("/D");
      continue;
    }
    QPDFObjectHandle root = pdf.getRoot();
    if (dest.isName()) {
      QPDFObjectHandle dests = root.getKey("/Dests");
      dest = dests.isDictionary() ? dests.getKey(dest.getName()) : QPDFObjectHandle::newNull();
    } else if (dest.isString()) {
      QPDFObjectHandle names = root.getKey("/Names");
      QPDFObjectHandle tree = names.isDictionary() ? names.getKey("/Dests") : QPDFObjectHandle::newNull();
      QPDFObjectHandle found;
      if (!tree.isDictionary() || !QPDFNameTreeObjectHelper(tree, pdf, false).findObject(dest.getUTF8Value(), found)) {
        return QPDFObjectHandle::newNull();
      }
      dest = found;
    } else {
      return QPDFObjectHandle::newNull();
    }
  }
  return dest.isArray() ? dest : QPDFObjectHandle::newNull();
}

// qpdf's foreign copy of a page leaves out the other pages its links reach (each would be a
// second copy outside the page tree), so a link of a source page kept as it is would go nowhere.
// Its links name their target by index instead, written out (a named destination resolved, a
// GoTo action made a /Dest, as the engine's page files have them), which the write turns into
// the output's page. Links to what is not a page of the document stay as they are.
void name_link_targets_by_index(QPDF& pdf, const std::map<QPDFObjGen, int>& index_of, QPDFObjectHandle page) {
  QPDFObjectHandle annots = page.getKey("/Annots");
  for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
    QPDFObjectHandle annot = annots.getArrayItem(i);
    if (!annot.isDictionary() || !annot.getKey("/Subtype").isNameAndEquals("/Link")) continue;
    QPDFObjectHandle action = annot.getKey("/A");
    const bool goes_to = action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo");
    if (action.isDictionary() && !goes_to) continue;
    QPDFObjectHandle dest = explicit_destination(pdf, goes_to ? action.getKey("/D") : annot.getKey("/Dest"));
    if (dest.getArrayNItems() == 0 || !dest.getArrayItem(0).isIndirect()) continue;
    auto target = index_of.find(dest.getArrayItem(0).getObjGen());
    if (target == index_of.end()) continue;
    QPDFObjectHandle by_index = dest.shallowCopy();  // (other links and names may share it)
    by_index.setArrayItem(0, QPDFObjectHandle::newInteger(target->second));
    annot.replaceKey("/Dest", by_index);
    if (goes_to) annot.removeKey("/A");
  }
}

// Released page files between two unions of their fonts: each union rereads every glyph of the
// face so far, so not after every page.
constexpr std::uint32_t kUniteEvery = 32;

struct PdfMerger::State {
  struct Input {
    std::unique_ptr<QPDF> pdf;
    std::vector<QPDFPageObjectHelper> pages;
    std::vector<QPDFObjectHandle> copied;  // the output's copies of its added pages
    std::optional<std::map<QPDFObjGen, int>> links_by_index;  // its pages' indices, where asked
  };
  std::vector<Input> inputs;
  QPDF out;
  std::set<QPDFObjGen> materialized;  // output streams already holding their own bytes
  std::uint32_t released_since_unite = 0;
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
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

std::uint32_t PdfMerger::page_count(std::size_t document) const {
  return static_cast<std::uint32_t>(state_->inputs.at(document).pages.size());
}

std::expected<void, std::string> PdfMerger::add_page(std::size_t document, std::uint32_t page_number,
                                                     std::optional<PageRef> widgets_of) {
  try {
    QPDFObjectHandle page = state_->inputs.at(document).pages.at(page_number - 1).getObjectHandle();
    if (!page.isDictionary()) return std::unexpected("page object is not a dictionary");
    QPDFObjectHandle widget_page;
    if (widgets_of) {
      widget_page = state_->inputs.at(widgets_of->document).pages.at(widgets_of->page_number - 1).getObjectHandle();
    }
    State::Input& input = state_->inputs.at(document);
    if (input.links_by_index) name_link_targets_by_index(*input.pdf, *input.links_by_index, page);
    // A foreign page is copied with everything it reaches except its old parent.
    QPDFObjectHandle copied = state_->out.copyForeignObject(page);
    input.copied.push_back(copied);
    QPDFPageDocumentHelper(state_->out).addPage(QPDFPageObjectHelper(copied), false);
    if (widget_page.isDictionary()) {
      // The form's widgets, which are its fields or their kids, come from the page this one
      // replaces; widgets of the page's own file belong to no field of the document.
      QPDFObjectHandle annots = QPDFObjectHandle::newArray();
      QPDFObjectHandle own = copied.getKey("/Annots");
      for (int i = 0; own.isArray() && i < own.getArrayNItems(); ++i) {
        if (!is_widget(own.getArrayItem(i))) annots.appendItem(own.getArrayItem(i));
      }
      QPDFObjectHandle theirs = widget_page.getKey("/Annots");
      for (int i = 0; theirs.isArray() && i < theirs.getArrayNItems(); ++i) {
        QPDFObjectHandle annot = theirs.getArrayItem(i);
        if (is_widget(annot) && annot.isIndirect()) annots.appendItem(state_->out.copyForeignObject(annot));
      }
      if (annots.getArrayNItems() > 0) {
        copied.replaceKey("/Annots", annots);
      } else {
        copied.removeKey("/Annots");
      }
    }
    return {};
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

void PdfMerger::link_pages_by_index(std::size_t document) {
  State::Input& input = state_->inputs.at(document);
  input.links_by_index.emplace();
  for (std::size_t i = 0; i < input.pages.size(); ++i) {
    input.links_by_index->emplace(input.pages[i].getObjectHandle().getObjGen(), static_cast<int>(i));
  }
}

std::expected<void, std::string> PdfMerger::release(std::size_t document) {
  try {
    State::Input& input = state_->inputs.at(document);
    // Every output object the added pages reach (their tree parent aside), streams given their
    // stored bytes with the filters those bytes are in.
    std::vector<QPDFObjectHandle> todo = input.copied;
    std::set<QPDFObjGen> seen;
    while (!todo.empty()) {
      QPDFObjectHandle value = todo.back();
      todo.pop_back();
      if (value.isIndirect() && !seen.insert(value.getObjGen()).second) continue;
      if (value.isStream()) {
        QPDFObjectHandle dict = value.getDict();
        if (value.isIndirect() && state_->materialized.insert(value.getObjGen()).second) {
          value.replaceStreamData(value.getRawStreamData(), dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
        }
        todo.push_back(dict);
      } else if (value.isDictionary()) {
        for (const std::string& key : value.getKeys()) {
          if (key != "/Parent") todo.push_back(value.getKey(key));
        }
      } else if (value.isArray()) {
        for (int i = 0; i < value.getArrayNItems(); ++i) todo.push_back(value.getArrayItem(i));
      }
    }
    input.copied.clear();
    input.pages.clear();
    input.pdf.reset();
    // Uniting the engine's fonts as the pages come in drops each page's own program and widths,
    // which would otherwise all be held until the write.
    if (++state_->released_since_unite >= kUniteEvery) {
      unite_added_fonts(state_->out);
      state_->released_since_unite = 0;
    }
    return {};
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

std::expected<void, std::string> PdfMerger::use_form_of(std::size_t document) {
  try {
    QPDFObjectHandle form = state_->inputs.at(document).pdf->getRoot().getKey("/AcroForm");
    QPDFObjectHandle root = state_->out.getRoot();
    if (form.isDictionary()) {
      root.replaceKey("/AcroForm", copy_into(state_->out, form));
    } else {
      root.removeKey("/AcroForm");
    }
    return {};
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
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
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

namespace {

// Hands what the writer makes to the caller's sink.
class SinkPipeline final : public Pipeline {
 public:
  explicit SinkPipeline(const std::function<void(std::string_view)>& put)
      : Pipeline("velmora sink", nullptr), put_(put) {}
  void write(unsigned char const* data, size_t len) override {
    put_(std::string_view(reinterpret_cast<const char*>(data), len));
  }
  void finish() override {}

 private:
  const std::function<void(std::string_view)>& put_;
};

}  // namespace

std::expected<void, std::string> PdfMerger::write(const std::function<void(std::string_view)>& put) {
  try {
    point_annotations_at_their_pages(state_->out);
    point_links_at_their_pages(state_->out);
    unite_added_fonts(state_->out);
    share_equal_objects(state_->out);
    SinkPipeline sink(put);
    QPDFWriter writer(state_->out);
    writer.setOutputPipeline(&sink);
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
  } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
}

}  // namespace velmora::pdf_objects
