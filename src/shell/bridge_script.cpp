/*
 * Builds the JavaScript that links a page to the shell: a bridge object installed in the page, and
 * a call that feeds one event to it. In the page, listen registers through invoke and files the
 * handler under the id that comes back; the emit call later runs the handlers filed for its event.
 * A handler that throws is logged and the next one still runs.
 */
#include "shell/bridge_script.h"

#include "platform/json/writer.h"

namespace velmora::shell {

// The script returns early when the bridge already exists, so a second injection keeps the
// registered listeners. The key stays in the closure and is not a property of the frozen object.
std::string bridge_script(std::string_view label, std::string_view invoke_key) {
  std::string label_json, key_json;
  json::append_escaped(label_json, label);
  json::append_escaped(key_json, invoke_key);
  std::string s = R"JS((() => {
  if (location.protocol !== "velmora:" || window.__VELMORA_BRIDGE__) return;
  const label = )JS" +
                  label_json + R"JS(;
  const key = )JS" +
                  key_json + R"JS(;
  const listeners = new Map();
  async function invoke(command, args) {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ key, command, args: args === undefined ? {} : args }),
    });
    const type = response.headers.get("Content-Type") || "";
    // A command's failure is its {code, message, detail?}; a refused invocation is plain text.
    if (!response.ok) throw type.startsWith("application/json") ? JSON.parse(await response.text()) : await response.text();
    if (type.startsWith("application/octet-stream")) return await response.arrayBuffer();
    return JSON.parse(await response.text());
  }
  async function listen(event, handler) {
    const id = await invoke("plugin:event|listen", { event });
    listeners.set(id, { event, handler });
    return () => {
      if (!listeners.delete(id)) return;
      invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    };
  }
  function emit(event, payload) {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try { entry.handler(payload); } catch (error) { console.error(error); }
    }
  }
  Object.defineProperty(window, "__VELMORA_BRIDGE__", {
    value: Object.freeze({ invoke, listen, windowLabel: label, label, __emit: emit }),
    writable: false, configurable: false,
  });
})();)JS";
  return s;
}

// The payload is pasted in as it stands, so it must already be valid JSON; only the event name is
// escaped here. The leading test makes the call do nothing in a page without the bridge.
std::string emit_script(std::string_view event, std::string_view payload_json) {
  std::string event_json;
  json::append_escaped(event_json, event);
  return "window.__VELMORA_BRIDGE__ && window.__VELMORA_BRIDGE__.__emit(" + event_json + ", " +
         std::string(payload_json) + ");";
}

}  // namespace velmora::shell
