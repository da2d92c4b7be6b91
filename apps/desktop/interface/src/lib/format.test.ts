import { describe, expect, it } from "vitest";

import { formatBytes, formatDate, formatDuration, methodBadgeClass, statusBadgeClass } from "./format";

describe("formatDate", () => {
  // The suite runs in America/New_York (vite.config.ts), five hours behind UTC in December.
  it.each([
    ["2024-12-14T20:05:00+00:00", "Dec 14, 3:05 PM"],
    ["2024-12-14T20:05:59.999+00:00", "Dec 14, 3:05 PM"],
    ["2024-12-15T04:30:00.123456789+00:00", "Dec 14, 11:30 PM"],
    ["2024-07-04T16:00:00+00:00", "Jul 4, 12:00 PM"],
    ["2025-01-01T05:07:00+00:00", "Jan 1, 12:07 AM"],
    ["2024-03-10T13:09:00Z", "Mar 10, 9:09 AM"],
  ])("%s gives %s", (input, text) => {
    expect(formatDate(input)).toBe(text);
  });

  it("takes a Date as well", () => {
    expect(formatDate(new Date(Date.UTC(2024, 11, 14, 20, 5)))).toBe("Dec 14, 3:05 PM");
  });

  it("uses a plain space before the period", () => {
    expect(formatDate("2024-12-14T20:05:00+00:00")).not.toMatch(/[\u202f\u00a0]/);
  });

  it("does not throw on text that is no date", () => {
    expect(formatDate("not a date")).toBe("Invalid Date");
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0ms"],
    [250, "250ms"],
    [999, "999ms"],
    [1000, "1.00s"],
    [1500, "1.50s"],
    [1234, "1.23s"],
    [61000, "61.00s"],
  ])("%d ms gives %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [500, "500 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1126, "1.1 KB"],
    [1048576, "1 MB"],
    [1572864, "1.5 MB"],
    [1073741824, "1 GB"],
    [5 * 1073741824 + 429496730, "5.4 GB"],
  ])("%d bytes gives %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    // Below 1 byte the step would be negative: it stays in B.
    [0.5, "0.5 B"],
    [0.04, "0 B"],
    // Past the largest unit it stays in GB.
    [1024 * 1073741824, "1024 GB"],
    [1536 * 1073741824, "1536 GB"],
    [2 ** 60, "1073741824 GB"],
  ])("%d bytes is clamped to %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it("stays defined for counts that are no number", () => {
    expect(formatBytes(Number.NaN)).toBe("0 B");
    expect(formatBytes(Number.POSITIVE_INFINITY)).toBe("0 B");
  });
});

describe("methodBadgeClass", () => {
  it.each([
    ["GET", "method-get"],
    ["get", "method-get"],
    ["Post", "method-post"],
    ["PUT", "method-put"],
    ["patch", "method-patch"],
    ["DELETE", "method-delete"],
    ["OPTIONS", "method-other"],
    ["HEAD", "method-other"],
    ["", "method-other"],
  ])("%s gives %s", (method, cls) => {
    expect(methodBadgeClass(method)).toBe(cls);
  });
});

describe("statusBadgeClass", () => {
  it.each([
    [200, "status-2xx"],
    [204, "status-2xx"],
    [299, "status-2xx"],
    [300, "status-3xx"],
    [304, "status-3xx"],
    [399, "status-3xx"],
    [400, "status-4xx"],
    [404, "status-4xx"],
    [499, "status-4xx"],
    [500, "status-5xx"],
    [503, "status-5xx"],
    [599, "status-5xx"],
    [101, "status-5xx"],
    [0, "status-5xx"],
    [199, "status-5xx"],
    [600, "status-5xx"],
  ])("%d gives %s", (status, cls) => {
    expect(statusBadgeClass(status)).toBe(cls);
  });
});
