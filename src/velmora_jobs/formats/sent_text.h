// sent_text.h: what of a document's text reaches a model. Only prose travels: a paragraph, item,
// heading, cell or text line whose words are all code spans, versions, dates, numbers, HTML
// tags, addresses, links or images of such text, or punctuation is kept in its place and not
// sent. Inside a block that is sent, an HTML tag with attributes and a backslash line break stay
// out of the segments too: the export writes them back as read, between the translated pieces.
// Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::jobs {

// A bare "http://" or "https://" address with no white space, or one in "<...>", or an e-mail
// address in "<...>".
bool is_url_only(std::string_view trimmed);

// Nothing to translate in `text` (see above); false for blank text.
bool is_literal_only(std::string_view text);

// A line holding only punctuation and symbols: no letter, no digit ("-----", " .", "* * *").
bool is_punctuation_only(std::string_view line);

// The bytes of the HTML tag or comment that opens `s` ("<a href='x'>", "</b>", "<br/>",
// "<!-- x -->"), or 0. With `across_lines` its attributes may stand on several lines, as inside
// a paragraph; else the tag ends on its line.
std::size_t html_tag_length(std::string_view s, bool across_lines);

// Whether an HTML tag of that length carries attributes (the part a model must never see).
bool tag_has_attributes(std::string_view tag);

// Whether the stretch of a block between two of its segments (or before the first, after the
// last) is what the segmenter leaves out: white space, tags with attributes and backslash line
// breaks only, nothing else.
bool is_kept_between_segments(std::string_view gap);

}  // namespace velmora::jobs
