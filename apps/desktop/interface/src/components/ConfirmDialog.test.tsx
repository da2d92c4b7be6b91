import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";

import { ConfirmDialog, type ConfirmVariant } from "./ConfirmDialog";

function show(variant: ConfirmVariant | undefined, isLoading = false) {
  const onClose = vi.fn();
  const onConfirm = vi.fn();
  render(
    <ConfirmDialog
      title="Kill Process"
      subtitle="node (PID 4242)"
      description="Stop the process listening on port 3000?"
      confirmLabel="Kill Process"
      variant={variant}
      onClose={onClose}
      onConfirm={onConfirm}
      isLoading={isLoading}
    />,
  );
  return { onClose, onConfirm };
}

describe("ConfirmDialog", () => {
  it.each([
    [undefined, "bg-surface-2", "gradient-stripe", null, "Processing..."],
    ["default", "bg-surface-2", "gradient-stripe", null, "Processing..."],
    ["danger", "bg-error-bg", "bg-error", "lucide-trash", "Removing..."],
    ["kill", "bg-error-bg", "bg-error", "lucide-skull", "Killing..."],
  ] as const)("variant %s: tile %s, button %s, icon %s, busy text %s", (variant, tile, button, icon, busy) => {
    show(variant);
    expect(screen.getByRole("dialog", { name: "Kill Process" })).toHaveTextContent("node (PID 4242)");
    expect(screen.getByTestId("confirm-icon-tile")).toHaveClass(tile);
    const confirm = screen.getByRole("button", { name: "Kill Process" });
    expect(confirm).toHaveClass(button);
    const iconClass = confirm.querySelector("svg")?.getAttribute("class") ?? "";
    if (icon) expect(iconClass).toContain(icon);
    else expect(iconClass).toBe("");
    cleanup();

    show(variant, true);
    expect(screen.getByRole("button", { name: busy })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Cancel" })).toBeDisabled();
  });

  it("the backdrop closes it, a click inside does not, and neither while it is busy", async () => {
    const idle = show("danger");
    await userEvent.click(screen.getByText("Stop the process listening on port 3000?"));
    expect(idle.onClose).not.toHaveBeenCalled();
    await userEvent.click(screen.getByTestId("confirm-backdrop"));
    expect(idle.onClose).toHaveBeenCalledTimes(1);
    await userEvent.click(screen.getByRole("button", { name: "Kill Process" }));
    expect(idle.onConfirm).toHaveBeenCalledTimes(1);
    cleanup();

    const busy = show("danger", true);
    await userEvent.click(screen.getByTestId("confirm-backdrop"));
    expect(busy.onClose).not.toHaveBeenCalled();
  });
});
