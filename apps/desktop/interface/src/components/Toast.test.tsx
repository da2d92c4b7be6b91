import { act, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ToastProvider, useToast } from "./Toast";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-01-01T12:00:00Z"));
});
afterEach(() => vi.useRealTimers());

function Harness() {
  const { showToast, dismissToast } = useToast();
  return (
    <>
      <button onClick={() => showToast("success", "Domain api.localhost created")}>ok</button>
      <button onClick={() => showToast("error", "Failed to create domain: port in use")}>fail</button>
      <button onClick={() => showToast("warning" as never, "odd type")}>odd</button>
      <button onClick={() => dismissToast(1)}>dismiss-first</button>
    </>
  );
}

const click = (name: string) => act(() => screen.getByRole("button", { name }).click());
// Exit animations keep a leaving toast in the tree for a moment.
const settle = () => act(() => vi.advanceTimersByTimeAsync(1_000));
const messages = () => [...document.querySelectorAll("[role=status] p, [role=alert] p")].map((p) => p.textContent);

describe("toasts", () => {
  it("each toast closes itself 4 000 ms after it appeared", async () => {
    render(<ToastProvider><Harness /></ToastProvider>);
    click("ok");
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    click("fail");
    expect(messages()).toEqual(["Domain api.localhost created", "Failed to create domain: port in use"]);
    await act(() => vi.advanceTimersByTimeAsync(1_999));
    expect(messages()).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    await settle();
    expect(messages()).toEqual(["Failed to create domain: port in use"]);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    await settle();
    expect(messages()).toEqual([]);
  });

  it("two toasts in the same millisecond stay apart: closing one keeps the other", async () => {
    render(<ToastProvider><Harness /></ToastProvider>);
    click("ok");
    click("fail");
    expect(Date.now()).toBe(new Date("2026-01-01T12:00:00Z").getTime());
    const closes = screen.getAllByRole("button", { name: "Close notification" });
    expect(closes).toHaveLength(2);
    act(() => closes[0].click());
    await settle();
    expect(messages()).toEqual(["Failed to create domain: port in use"]);
  });

  it("draws success in the primary colour and anything else as an error", () => {
    render(<ToastProvider><Harness /></ToastProvider>);
    click("ok");
    click("odd");
    expect(screen.getByRole("status").querySelector("p")).toHaveClass("text-text-primary");
    expect(screen.getByRole("alert").querySelector("p")).toHaveClass("text-error");
    expect(screen.getByRole("alert")).toHaveTextContent("odd type");
  });

  it("shows a message as text, never as markup", () => {
    function Markup() {
      const { showToast } = useToast();
      return <button onClick={() => showToast("error", "<img src=x onerror=alert(1)>")}>m</button>;
    }
    render(<ToastProvider><Markup /></ToastProvider>);
    click("m");
    expect(screen.getByRole("alert")).toHaveTextContent("<img src=x onerror=alert(1)>");
    expect(document.querySelector("img")).toBeNull();
  });

  it("useToast outside a provider throws", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useToast())).toThrow("useToast must be used within a ToastProvider");
    error.mockRestore();
  });
});
