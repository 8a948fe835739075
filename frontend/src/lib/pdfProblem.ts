// An error of the PDF view in place, with the step that helps next.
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
  otherJobId?: string;
}
