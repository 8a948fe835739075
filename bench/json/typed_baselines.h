// typed_baselines.h: the fastest typed readers Debian packages, as baselines of bench_json.
//
// Each reads segments.json into the same std::vector<Segment> our reader fills (every field,
// unknown keys skipped), so the three reads do the same work; none of them checks what ours
// checks beyond well-formed JSON and UTF-8 (duplicate keys, required keys, exact messages).
// A baseline whose package is missing is left out (has_* false).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora_jobs/records/segment.h"

namespace bench_json {

bool has_simdjson();
bool has_rapidjson();
// The segments, or none when the text does not read.
std::optional<std::vector<velmora::jobs::Segment>> read_with_simdjson(const std::string& text);
std::optional<std::vector<velmora::jobs::Segment>> read_with_rapidjson(const std::string& text);

}  // namespace bench_json
