import "@fontsource/libre-baskerville/latin-400.css";
import "@fontsource/libre-baskerville/latin-500.css";
import "@fontsource/libre-baskerville/latin-600.css";
import "@fontsource/libre-baskerville/latin-700.css";
import "@fontsource/lora/latin-400.css";
import "@fontsource/lora/latin-500.css";
import "@fontsource/lora/latin-600.css";
import "@fontsource/lora/latin-700.css";
import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
