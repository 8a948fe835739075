// An error of the PDF view in place, with the step that helps next.
import type { SettingsSection } from "./hashRoute";

export type ProblemAction =
  | "retry"
  | "settings"
  | "repair"
  | "install"
  | "start"
  | "remote"
  // Another job's run holds the one PDF slot: pause it (`otherJobId`) or stop a run this page
  // does not follow.
  | "pause-other"
  | "stop-other";

export interface Problem {
  text: string;
  next: string;
  actions: ProblemAction[];
  // The settings section the failure carries from where it was made.
  fix?: SettingsSection | null;
  otherJobId?: string;
}
