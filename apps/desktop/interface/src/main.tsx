import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./App";
import { installLinkHandler } from "./lib/links";
import "./styles.css";

installLinkHandler();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
