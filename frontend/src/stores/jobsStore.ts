// The job list, shared by the sidebar, the document views and the settings page.
import * as api from "../bridge/commands";
import { errorText } from "../bridge";
import type { VelmoraJobBundle, VelmoraJobSummary } from "../bridge/records";
import { pathName } from "../lib/format";
import { selectionStore, selectJob } from "./selectionStore";
import { settingsStore } from "./settingsStore";
import { createStore, useStore } from "./store";

export interface JobsState {
  jobs: VelmoraJobSummary[];
  loaded: boolean;
  busy: string | null; // what the list is doing now, for the user
  error: string | null;
  // Bumped whenever a job's content changed outside the document view (an import, a rename).
  revision: number;
}

const store = createStore<JobsState>({ jobs: [], loaded: false, busy: null, error: null, revision: 0 });
const set = (patch: Partial<JobsState>) => store.update((state) => ({ ...state, ...patch }));
const nextRevision = () => store.get().revision + 1;

export const jobsStore = {
  get: store.get,
  subscribe: store.subscribe,
  reset() {
    set({ jobs: [], loaded: false, busy: null, error: null, revision: nextRevision() });
    duplicateStore.set(null);
  },
  // After the local data were cleared the list is known to be empty: the sidebar says so and
  // what to do next.
  cleared() {
    set({ jobs: [], loaded: true, busy: null, error: null, revision: nextRevision() });
  },
};

export function useJobs(): JobsState {
  return useStore(store);
}

// Newest first by the time of the last change; the core's order breaks ties.
export function newestFirst(jobs: readonly VelmoraJobSummary[]): VelmoraJobSummary[] {
  return jobs
    .map((job, index) => ({ job, index }))
    .sort((a, b) =>
      a.job.updatedAt === b.job.updatedAt ? a.index - b.index : a.job.updatedAt < b.job.updatedAt ? 1 : -1,
    )
    .map((e) => e.job);
}

async function withBusy<T>(label: string, work: () => Promise<T>): Promise<T | null> {
  set({ busy: label, error: null });
  try {
    return await work();
  } catch (e) {
    set({ error: errorText(e) });
    return null;
  } finally {
    set({ busy: null });
  }
}

export function replaceJobs(jobs: VelmoraJobSummary[]) {
  set({ jobs: newestFirst(jobs), loaded: true });
}

export async function refreshJobs(): Promise<VelmoraJobSummary[] | null> {
  const jobs = await withBusy("正在读取文档列表…", api.listJobs);
  if (jobs) replaceJobs(jobs);
  return jobs;
}

// A refresh while runs go on: no busy line, and a failed read keeps the list as it is.
export async function refreshJobsQuietly() {
  try {
    replaceJobs(await api.listJobs());
  } catch {
    // the next refresh tries again
  }
}

// A first start, or a start after the local data were cleared, lands on the welcome
// document so the next step is obvious.
export async function loadJobsOrWelcome() {
  const jobs = await refreshJobs();
  if (!jobs) return;
  const active = selectionStore.get().activeJobId;
  if (jobs.length === 0) {
    await openWelcomeDocument();
  } else if (!active || !jobs.some((j) => j.id === active)) {
    selectJob(newestFirst(jobs)[0].id);
  }
}

// The default target language applies to new jobs, which the core creates for zh-CN.
async function applyDefaultTarget(bundle: VelmoraJobBundle): Promise<VelmoraJobBundle> {
  const target = settingsStore.get().defaultTargetLang;
  const doc = bundle.document;
  if (doc.format === "pdf" || target === doc.targetLang || doc.id === "document-job-welcome") return bundle;
  let current = bundle;
  for (const file of doc.files) {
    current = await api.updateFileLanguages(bundle.job.id, file.id, file.sourceLang ?? doc.sourceLang, target);
  }
  return current;
}

async function landOn(bundle: VelmoraJobBundle | null, withDefaultTarget: boolean) {
  if (!bundle) return null;
  let result = bundle;
  if (withDefaultTarget) {
    try {
      result = await applyDefaultTarget(bundle);
    } catch (e) {
      set({ error: errorText(e) });
    }
  }
  await refreshJobs();
  selectJob(result.job.id);
  set({ revision: nextRevision() });
  return result;
}

export async function openWelcomeDocument() {
  return landOn(await withBusy("正在创建欢迎文档…", api.createWelcomeDocument), false);
}

export async function createBlank(filename: string) {
  return landOn(await withBusy("正在新建文档…", () => api.createBlankDocument(filename)), true);
}

// A file already in the list, imported again: the person says whether to open the document
// there, import a second copy beside it, or do nothing.
export type DuplicateChoice = "open" | "both" | "cancel";
export interface DuplicateImport {
  path: string;
  job: VelmoraJobSummary;
  answer: (choice: DuplicateChoice) => void;
}
const duplicateStore = createStore<DuplicateImport | null>(null);
export const useDuplicateImport = () => useStore(duplicateStore);

function askAboutDuplicate(path: string, job: VelmoraJobSummary): Promise<DuplicateChoice> {
  return new Promise((resolve) =>
    duplicateStore.set({
      path,
      job,
      answer: (choice) => {
        duplicateStore.set(null);
        resolve(choice);
      },
    }),
  );
}

// Whether a document is open afterwards (an imported one or one already in the list).
export async function importPaths(paths: string[]): Promise<boolean> {
  let last: VelmoraJobBundle | null = null;
  let opened: string | null = null;
  for (const path of paths) {
    const existing = store.get().jobs.find((j) => j.sourcePath === path);
    if (existing) {
      const choice = await askAboutDuplicate(path, existing);
      if (choice === "cancel") continue;
      if (choice === "open") {
        opened = existing.id;
        continue;
      }
    }
    const bundle = await withBusy(`正在导入 ${pathName(path)}…`, () => api.importDocument(path));
    if (bundle) last = bundle;
  }
  if (last) return (await landOn(last, true)) !== null;
  if (opened) selectJob(opened);
  return opened !== null;
}

export async function importByDialog() {
  const path = await withBusy("正在打开文件选择器…", api.pickImportPath);
  if (path) return importPaths([path]);
  return null;
}

export async function importFolderByDialog() {
  const path = await withBusy("正在打开文件夹选择器…", api.pickImportDirectory);
  if (!path) return null;
  return landOn(await withBusy(`正在导入文件夹 ${pathName(path)}…`, () => api.importProject(path)), true);
}

export async function renameJobTo(jobId: string, name: string) {
  const jobs = await withBusy("正在重命名…", () => api.renameJob(jobId, name));
  if (jobs) {
    replaceJobs(jobs);
    set({ revision: nextRevision() });
  }
}

export async function deleteJobById(jobId: string): Promise<string | null> {
  const result = await withBusy("正在删除…", () => api.deleteJob(jobId));
  if (!result) return null;
  replaceJobs(result.jobs);
  if (selectionStore.get().activeJobId === jobId) {
    selectJob(result.jobs.length ? newestFirst(result.jobs)[0].id : null);
  }
  return result.warning ?? "";
}

export function setJobsError(error: string | null) {
  set({ error });
}

// A job's summary changed (a run, an export): take the new one into the list.
export function updateSummary(job: VelmoraJobSummary) {
  const others = store.get().jobs.filter((j) => j.id !== job.id);
  set({ jobs: newestFirst([job, ...others]) });
}
