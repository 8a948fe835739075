/*
 * Turns a command registry into one pretty-printed JSON text. The public function sorts pointers
 * to the rows and events, then writes four sections through a single writer. One record catalogue
 * is passed through the command rows and the event payloads, which collect the records they refer
 * to, and it is written out only afterwards, so both of those steps must come before the records
 * section.
 */
#include "commands/command_description.h"

#include <algorithm>
#include <vector>

#include "platform/json/writer.h"

namespace velmora::commands {
namespace {

// Besides writing the row, this passes the catalogue to the argument and result descriptions, so a
// row left out here could also drop records from the later section.
void write_row(json::Writer& w, const CommandRow& row, json::RecordCatalogue& records) {
  w.begin_object();
  w.key("name");
  w.string(row.name);
  w.key("mode");
  w.string(run_mode_text(row.mode));
  w.key("takesApp");
  w.boolean(row.takes_app);
  w.key("states");
  w.begin_array();
  for (const StateParam& state : row.states) {
    w.begin_object();
    w.key("type");
    w.string(state.key->type_name());
    w.key("name");
    w.string(state.name);
    w.end_object();
  }
  w.end_array();
  w.key("args");
  w.begin_array();
  for (const ArgSpec& arg : row.args) {
    w.begin_object();
    w.key("key");
    w.string(arg.key);
    w.key("kind");
    w.string(arg_kind_text(arg.kind));
    // A plain argument has no record function, so the key is left out rather than written as null.
    if (arg.record != nullptr) {
      w.key("record");
      w.string(arg.record(records));
    }
    w.end_object();
  }
  w.end_array();
  w.key("result");
  w.string(row.result.describe(records));
  w.end_object();
}

void write_record(json::Writer& w, const json::RecordDescription& record) {
  w.begin_object();
  w.key("name");
  w.string(record.name);
  w.key("fields");
  w.begin_array();
  for (const json::FieldDescription& field : record.fields) {
    w.begin_object();
    w.key("key");
    w.string(field.key);
    w.key("presence");
    w.string(json::presence_text(field.presence));
    w.key("type");
    w.string(field.type);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::string describe_command_surface(const CommandRegistry& registry) {
  std::vector<const CommandRow*> rows;
  for (const CommandRow& row : registry.rows()) rows.push_back(&row);
  // Pointers are sorted because the registry is const and its rows must stay where they are.
  std::ranges::sort(rows, {}, &CommandRow::name);
  std::vector<const EventSpec*> events;
  for (const EventSpec& event : registry.events()) events.push_back(&event);
  std::ranges::sort(events, {}, &EventSpec::name);

  json::RecordCatalogue records;
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("commands");
  w.begin_array();
  for (const CommandRow* row : rows) write_row(w, *row, records);
  w.end_array();
  // Payload types before the records, so their records are in the catalogue.
  std::vector<std::string> payloads;
  for (const EventSpec* event : events) payloads.push_back(event->payload.describe(records));
  w.key("records");
  w.begin_array();
  for (const auto& [name, record] : records.records()) write_record(w, record);
  w.end_array();
  w.key("events");
  w.begin_array();
  // Both vectors follow the same sorted order, so index i pairs an event with its own payload
  // text.
  for (std::size_t i = 0; i < events.size(); ++i) {
    w.begin_object();
    w.key("name");
    w.string(events[i]->name);
    w.key("alias");
    w.string(events[i]->alias);
    w.key("payload");
    w.string(payloads[i]);
    w.end_object();
  }
  w.end_array();
  w.key("errorCodes");
  w.begin_array();
  for (std::string_view code : kErrorCodeTexts) w.string(code);
  w.end_array();
  w.end_object();
  out += '\n';
  return out;
}

}  // namespace velmora::commands
