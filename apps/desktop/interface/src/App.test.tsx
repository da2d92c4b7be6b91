import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { App } from "./App";

describe("App", () => {
  it("shows the product name on the main screen", () => {
    render(<App />);
    expect(screen.getByRole("heading", { name: "PondWisp" })).toBeInTheDocument();
    expect(screen.getByText("Local domain publishing and tunneling")).toBeInTheDocument();
  });
});
