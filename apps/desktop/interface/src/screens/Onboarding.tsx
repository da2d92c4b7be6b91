// The guided introduction over the frame; shown on the first start.
export function OnboardingOverlay() {
  return null;
}
