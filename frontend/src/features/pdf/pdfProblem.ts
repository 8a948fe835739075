// An error of the PDF view in place, with the step that helps next.
export type ProblemAction = "retry" | "settings" | "repair" | "install" | "start" | "remote";

export interface Problem {
  text: string;
  next: string;
  actions: ProblemAction[];
}
