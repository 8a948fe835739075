// The window's label decides the interface: the onboarding flow or the main one.
import { windowLabel } from "./bridge";
import { MainApp } from "./features/app/MainApp";
import { OnboardingApp } from "./features/onboarding/OnboardingApp";

export function App() {
  return windowLabel() === "onboarding" ? <OnboardingApp /> : <MainApp />;
}
