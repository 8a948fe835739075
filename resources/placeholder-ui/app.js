// Placeholder front end: shows the window's label, asks the core for the onboarding decision
// and, in the onboarding window, finishes onboarding. The real front end replaces it.
const bridge = window.__VELMORA_BRIDGE__;
const label = bridge ? bridge.windowLabel : "(no bridge)";
document.getElementById("window-label").textContent = label;
document.getElementById("title").textContent = label === "onboarding" ? "Welcome to Velmora" : "Velmora";

function show(id, text) {
  document.getElementById(id).textContent = text;
}

async function refresh() {
  try {
    const decision = await bridge.invoke("get_onboarding_decision", {});
    show("decision", JSON.stringify(decision));
  } catch (error) {
    show("error", String(error));
  }
}

document.getElementById("titlebar").addEventListener("mousedown", (event) => {
  if (event.button === 0 && event.target.id !== "close") bridge.invoke("plugin:window|start_dragging", {}).catch(() => {});
});
document.getElementById("close").addEventListener("click", () => {
  bridge.invoke("plugin:process|exit", { code: 0 }).catch((error) => show("error", String(error)));
});

if (label === "onboarding") {
  const button = document.getElementById("complete");
  button.hidden = false;
  button.addEventListener("click", async () => {
    try {
      await bridge.invoke("complete_onboarding_and_open_main", { request: { skippedLocalInstall: true } });
    } catch (error) {
      show("error", String(error));
    }
  });
}
if (bridge) {
  bridge.listen("velmora-onboarding-completed", () => refresh());
  refresh();
}
