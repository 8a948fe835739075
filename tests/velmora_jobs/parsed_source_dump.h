// parsed_source_dump.h: every field of a parsed text's blocks and segments as plain lines, one
// record per line, control and invalid bytes escaped, so that a golden file pins the parser's output
// whatever the JSON writer does with the same records.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/writer.h"
#include "platform/unicode.h"
#include "velmora_jobs/formats/source_format.h"

namespace velmora::jobs::testing_support {

// Turns a ParsedSource into text: dump_parsed_source appends the block lines and then the segment
// lines to one string, and the helpers append " key=value" pieces to it. Text fields go through
// dump_text, which quotes and escapes them, so a newline inside a value cannot split a record. A
// missing value is the bare word none, which differs from the quoted text "none". Key names and
// their order are part of the output, so changing either one changes every golden file made from
// it.
inline void dump_text(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded d = unicode::decode_next(text, pos);
    const auto c = static_cast<unsigned char>(text[pos]);
    if (d.valid && d.length > 1) {
      out += text.substr(pos, d.length);  // valid UTF-8 stays readable
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Control bytes and undecodable bytes are written one by one in hex, so a tab gives \x09 and
      // a stray byte FF gives \xFF.
      for (std::size_t i = 0; i < d.length; ++i) {
        char hex[8];
        // The cast keeps a negative char from widening to a value like FFFFFFE9, which would be
        // cut off in the buffer instead of printing E9.
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[pos + i]));
        out += hex;
      }
    }
    pos += d.length;
  }
  out += '"';
}

inline void dump_field(std::string& out, std::string_view key, std::string_view text) {
  out += ' ';
  out += key;
  out += '=';
  dump_text(out, text);
}

inline void dump_optional(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) return dump_field(out, key, std::string_view(*text));
  out += ' ';
  out += key;
  out += "=none";
}

// Plain integers convert to the optional implicitly, so required numbers and optional ones share
// this helper.
inline void dump_number(std::string& out, std::string_view key, std::optional<std::uint64_t> n) {
  out += ' ';
  out += key;
  out += '=';
  out += n ? std::to_string(*n) : "none";
}

inline std::string dump_parsed_source(const ParsedSource& parsed) {
  std::string out;
  for (const VelmoraBlock& b : parsed.blocks) {
    out += "block";
    dump_field(out, "id", b.id);
    dump_optional(out, "fileId", b.file_id);
    dump_field(out, "type", b.type);
    dump_field(out, "sourceText", b.source_text);
    dump_optional(out, "translatedText", b.translated_text);
    out += b.should_translate ? " shouldTranslate=true" : " shouldTranslate=false";
    dump_number(out, "order", b.order);
    dump_optional(out, "path", b.path);
    out += " style=";
    // Compact style keeps the JSON on the record's own line; a style that is the string "none"
    // still shows its quotes.
    out += b.style ? json::write_text(*b.style, json::Style::Compact) : "none";
    dump_field(out, "status", b.status);
    out += '\n';
  }
  for (const Segment& s : parsed.segments) {
    out += "segment";
    dump_field(out, "id", s.id);
    dump_field(out, "blockId", s.block_id);
    dump_optional(out, "fileId", s.file_id);
    dump_number(out, "order", s.order);
    dump_field(out, "sourceText", s.source_text);
    dump_optional(out, "translatedText", s.translated_text);
    dump_optional(out, "sourceLang", s.source_lang);
    dump_field(out, "targetLang", s.target_lang);
    dump_field(out, "kind", s.kind);
    out += s.preserve_whitespace ? " preserveWhitespace=true" : " preserveWhitespace=false";
    dump_field(out, "status", s.status);
    dump_number(out, "blockOrder", s.block_order);
    dump_number(out, "segmentIndexInBlock", s.segment_index_in_block);
    dump_optional(out, "error", s.error);
    // Only the number of history entries is dumped, so a change inside an entry does not show
    // here.
    dump_number(out, "history", s.translation_history.size());
    out += '\n';
  }
  return out;
}

}  // namespace velmora::jobs::testing_support
