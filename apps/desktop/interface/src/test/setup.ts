import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { afterEach } from "vitest";

// Animations finish at once: leaving elements go as soon as they are removed.
MotionGlobalConfig.skipAnimations = true;

afterEach(() => cleanup());
