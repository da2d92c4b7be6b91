// The guided introduction over the frame; shown until it is finished or skipped once.
import { ArrowLeft, ArrowRight, Cloud, Globe, Network, Rocket, ShieldCheck, Sparkles, Webhook, X, type LucideIcon } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import { useState } from "react";

import logo from "../assets/icon.png";

export const ONBOARDING_KEY = "pondwisp_onboarding_completed";

interface Step {
  id: string;
  title: string;
  description: string;
  icon: LucideIcon;
  color: string;
  tile: string;
}

export const onboardingSteps: readonly Step[] = [
  {
    id: "welcome",
    title: "Welcome to PondWisp",
    description:
      "Your all-in-one local development toolkit. Create custom .localhost domains, expose services with tunnels, and capture webhooks from one beautiful app.",
    icon: Sparkles,
    color: "var(--stripe)",
    tile: "var(--stripe-50)",
  },
  {
    id: "domains",
    title: "Local Domains",
    description:
      "Create custom .localhost domains that route to your local services. No more remembering port numbers. Access your apps via myapp.localhost with optional HTTPS.",
    icon: Globe,
    color: "rgb(37 99 235)",
    tile: "rgb(239 246 255)",
  },
  {
    id: "tunnels",
    title: "Public Tunnels",
    description:
      "Expose your local services to the internet instantly. Share your work with clients, test integrations, or demo your app with a secure public URL.",
    icon: Cloud,
    color: "rgb(147 51 234)",
    tile: "rgb(250 245 255)",
  },
  {
    id: "webhooks",
    title: "Webhook Testing",
    description:
      "Capture and inspect incoming webhooks in real time. Debug payment callbacks, OAuth flows, and third party integrations with a beautiful request inspector.",
    icon: Webhook,
    color: "rgb(234 88 12)",
    tile: "rgb(255 247 237)",
  },
  {
    id: "ports",
    title: "Port Manager",
    description:
      "See what processes are running on any port and kill them instantly. Save your frequently used ports to favorites for quick monitoring and management.",
    icon: Network,
    color: "rgb(8 145 178)",
    tile: "rgb(236 254 255)",
  },
  {
    id: "certificates",
    title: "Auto SSL Certificates",
    description:
      "Automatically generated SSL certificates for all your local domains. Develop with HTTPS enabled, just like production. No manual setup required.",
    icon: ShieldCheck,
    color: "rgb(5 150 105)",
    tile: "rgb(236 253 245)",
  },
  {
    id: "ready",
    title: "You're All Set!",
    description:
      "Start by creating your first domain, then explore tunnels and webhooks. Trust the local certificate authority on the Certificates screen for HTTPS, and turn on launch at startup in Settings whenever you like.",
    icon: Rocket,
    color: "var(--stripe)",
    tile: "var(--stripe-50)",
  },
];

const LAST = onboardingSteps.length - 1;

/** Absent or empty means the introduction has not been completed. */
export function shouldShowOnboarding(storage: Pick<Storage, "getItem"> = localStorage): boolean {
  const value = storage.getItem(ONBOARDING_KEY);
  return value === null || value === "";
}

export function OnboardingOverlay() {
  // Storage that cannot be read counts as a completed introduction.
  const [visible, setVisible] = useState(() => {
    try {
      return shouldShowOnboarding();
    } catch {
      return false;
    }
  });
  const [step, setStep] = useState(0);

  const complete = () => {
    try {
      localStorage.setItem(ONBOARDING_KEY, "true");
    } catch (e) {
      console.error("Failed to store the onboarding flag:", e);
    }
    setVisible(false);
  };
  const next = () => (step < LAST ? setStep(step + 1) : complete());
  const back = () => step > 0 && setStep(step - 1);
  const current = onboardingSteps[step];
  const Icon = current.icon;

  return (
    <AnimatePresence>
      {visible && (
        <motion.div
          key="onboarding"
          className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60 p-6 backdrop-blur-md"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          data-testid="onboarding"
        >
          <motion.div
            role="dialog"
            aria-modal="true"
            aria-labelledby="onboarding-title"
            className="relative w-full max-w-[32rem] rounded-[1.5rem] bg-white p-8 shadow-2xl"
            initial={{ opacity: 0, scale: 0.9, y: 20 }}
            animate={{ opacity: 1, scale: 1, y: 0 }}
            transition={{ type: "spring", duration: 0.5 }}
          >
            {step !== LAST && (
              <button
                type="button"
                onClick={complete}
                aria-label="Skip"
                className="absolute top-4 right-4 rounded-lg p-1.5 text-text-tertiary transition-colors hover:bg-surface-2 hover:text-text-secondary"
              >
                <X size={18} aria-hidden="true" />
              </button>
            )}

            <div className="flex h-16 justify-center">
              {step === 0 ? (
                <motion.img
                  key="logo"
                  src={logo}
                  alt="PondWisp"
                  className="h-16 w-16 rounded-[1rem] shadow-lg"
                  initial={{ y: -10, opacity: 0 }}
                  animate={{ y: 0, opacity: 1 }}
                  draggable={false}
                />
              ) : (
                <motion.div
                  key={current.id}
                  className="flex h-16 w-16 items-center justify-center rounded-[1rem]"
                  style={{ background: current.tile, color: current.color }}
                  initial={{ scale: 0.8 }}
                  animate={{ scale: 1 }}
                  transition={{ duration: 0.3 }}
                  data-testid="onboarding-icon"
                >
                  <Icon size={28} aria-hidden="true" />
                </motion.div>
              )}
            </div>

            <div className="mt-6 min-h-[8.5rem] text-center">
              <AnimatePresence mode="wait" initial={false}>
                <motion.div
                  key={current.id}
                  initial={{ opacity: 0, x: 20 }}
                  animate={{ opacity: 1, x: 0 }}
                  exit={{ opacity: 0, x: -20 }}
                  transition={{ duration: 0.3 }}
                >
                  <h2 id="onboarding-title" className="text-2xl font-bold tracking-tight text-text-primary">
                    {current.title}
                  </h2>
                  <p className="mt-3 text-[14px] leading-relaxed text-text-secondary">{current.description}</p>
                </motion.div>
              </AnimatePresence>
            </div>

            <div className="mt-6 flex justify-center gap-2" role="tablist" aria-label="Steps">
              {onboardingSteps.map((s, i) => (
                <button
                  key={s.id}
                  type="button"
                  role="tab"
                  aria-selected={i === step}
                  aria-label={`Step ${i + 1}: ${s.title}`}
                  onClick={() => setStep(i)}
                  className={`h-2 rounded-full transition-all duration-300 ${
                    i === step ? "w-6 bg-stripe" : i < step ? "w-2 bg-stripe/50" : "w-2 bg-surface-3"
                  }`}
                />
              ))}
            </div>

            <div className="mt-8 flex gap-3">
              {step > 0 && (
                <button
                  type="button"
                  onClick={back}
                  className="flex h-12 flex-1 items-center justify-center gap-2 rounded-full border border-border-medium text-[14px] font-medium text-text-primary transition-colors hover:bg-surface-2"
                >
                  <ArrowLeft size={16} aria-hidden="true" />
                  Back
                </button>
              )}
              <button
                type="button"
                onClick={next}
                className="gradient-stripe flex h-12 flex-1 items-center justify-center gap-2 rounded-full text-[14px] font-semibold text-white shadow-md transition-opacity hover:opacity-90"
              >
                {step === LAST ? (
                  <>
                    <Rocket size={16} aria-hidden="true" />
                    Get Started
                  </>
                ) : (
                  <>
                    Next
                    <ArrowRight size={16} aria-hidden="true" />
                  </>
                )}
              </button>
            </div>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
