#include "platform/json/record_description.h"

namespace velmora::json {

std::string_view presence_text(Presence presence) {
  switch (presence) {
    case Presence::Required: return "required";
    case Presence::Optional: return "optional";
    case Presence::Defaulted: return "defaulted";
    case Presence::OptionalDefaulted: return "optional_defaulted";
    case Presence::WhenSet: return "when_set";
  }
  return {};
}

std::string list_of_text(const std::string& element) {
  if (element.ends_with(" or null")) return "list of (" + element + ")";
  return "list of " + element;
}

std::string one_of_text(const std::vector<std::string_view>& values) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += '|';
    out += values[i];
  }
  return out;
}

}  // namespace velmora::json
