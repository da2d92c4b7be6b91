import "@testing-library/jest-dom/vitest";
import { notifyManager } from "@tanstack/react-query";
import { cleanup } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { afterEach } from "vitest";

// Animations finish at once: leaving elements go as soon as they are removed.
MotionGlobalConfig.skipAnimations = true;

// The cache tells its components of a change at once (the page does so on the next turn), so an
// event delivered inside act() is on the screen when act() returns, as a component's own state is.
notifyManager.setScheduler((notify) => notify());

afterEach(() => cleanup());
