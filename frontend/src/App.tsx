// The window's label decides the interface: the onboarding flow or the main one.
import { useEffect } from "react";
import { windowLabel } from "./bridge";
import { MainApp } from "./features/app/MainApp";
import { pinDocumentScroll } from "./features/app/pinDocument";
import { OnboardingApp } from "./features/onboarding/OnboardingApp";

export function App() {
  useEffect(() => pinDocumentScroll(), []);
  return windowLabel() === "onboarding" ? <OnboardingApp /> : <MainApp />;
}
