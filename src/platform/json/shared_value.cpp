#include "platform/json/shared_value.h"

#include <ostream>

#include "platform/json/writer.h"

namespace velmora::json {

std::ostream& operator<<(std::ostream& out, const SharedValue& v) { return out << to_string(v.get()); }

}  // namespace velmora::json
