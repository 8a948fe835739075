// The open text document's state: the job's bundle, the open file and its languages, the
// translation file of that file and target language (created on first use), the run that
// translates it, and the rows the segment list shows.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type {
  TranslationFileBundle,
  TranslationSegment,
  VelmoraJobBundle,
  VelmoraSourceFile,
} from "../../bridge/records";
import { refreshJobs, updateSummary } from "../../stores/jobsStore";
import { statusCounts } from "../../lib/segments";
import { selectTranslationFile, useSelection } from "../../stores/selectionStore";
import { useSettings } from "../../stores/settingsStore";
import { useUnfinishedRuns } from "../../stores/unfinishedRuns";
import { markLeft, recent, remember, rowsOf, unchangedSinceLeft } from "./recentDocuments";
import { useTranslationRun } from "./useTranslationRun";

function defaultFile(bundle: VelmoraJobBundle): VelmoraSourceFile {
  const d = bundle.document;
  return {
    id: "file-1",
    filename: d.filename,
    relativePath: d.filename,
    format: d.format,
    sourceLang: d.sourceLang,
    targetLang: d.targetLang,
    translationStatus: "untranslated",
    segmentCount: 0,
    completedSegments: 0,
    failedSegments: 0,
    translatingSegments: 0,
    blockIds: d.blocks.map((b) => b.id),
  };
}

export { forgetRecentDocuments } from "./recentDocuments";

export function useDocument(jobId: string, reloadKey: number) {
  const settings = useSettings();
  const selection = useSelection();
  const unfinishedRuns = useUnfinishedRuns();
  const [bundle, setBundleState] = useState<VelmoraJobBundle | null>(() => recent.get(jobId)?.bundle ?? null);
  // Every bundle taken in counts here: a read of the job that was asked for before another
  // bundle arrived (the answer to a save of the source) answers for an older job and is dropped.
  const bundles = useRef(0);
  const setBundle = useCallback((b: VelmoraJobBundle) => {
    bundles.current += 1;
    setBundleState(b);
  }, []);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [translation, setTranslation] = useState<TranslationFileBundle | null>(
    () => recent.get(jobId)?.translation ?? null,
  );
  const [translationError, setTranslationError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [editingSource, setEditingSource] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  // Taken once, when the view opens: the first read of the job and of its translation is skipped.
  const [unchanged] = useState(() => unchangedSinceLeft(jobId));
  const skipJobRead = useRef(unchanged);
  const keptTranslation = useRef(unchanged ? (recent.get(jobId)?.translation?.translationFile ?? null) : null);
  useEffect(
    () => () => {
      markLeft(jobId);
    },
    [jobId],
  );

  const reloadJob = useCallback(async () => {
    const asked = bundles.current;
    try {
      const b = await api.loadJob(jobId);
      if (bundles.current !== asked) return null;
      setBundle(b);
      setLoadError(null);
      updateSummary(b.job);
      return b;
    } catch (e) {
      if (bundles.current === asked) setLoadError(errorText(e));
      return null;
    }
  }, [jobId, setBundle]);

  // Each document has a view of its own (the page mounts one per job): a reload keeps what
  // shows until the core's answer replaces it.
  useEffect(() => {
    if (skipJobRead.current) {
      skipJobRead.current = false;
      return;
    }
    void reloadJob();
  }, [reloadKey, reloadJob]);

  useEffect(() => {
    if (bundle && !loadError) remember(jobId, bundle, translation);
  }, [jobId, bundle, translation, loadError]);

  const files = bundle ? (bundle.document.files.length ? bundle.document.files : [defaultFile(bundle)]) : [];
  const activeFileId = selection.activeFileIdByJobId[jobId];
  const file = files.find((f) => f.id === activeFileId) ?? files[0] ?? null;
  const fileId = file?.id ?? null;
  const sourceLang = file ? (file.sourceLang ?? bundle!.document.sourceLang) : null;
  const targetLang = file ? (file.targetLang ?? bundle!.document.targetLang) : settings.defaultTargetLang;
  const isPdf = bundle?.document.format === "pdf";

  // The translation file of the open file and target language, created on first use.
  useEffect(() => {
    if (!bundle || !fileId || isPdf) return;
    const kept = keptTranslation.current;
    keptTranslation.current = null;
    if (kept && kept.sourceFileId === fileId && kept.targetLang === targetLang) return;
    let stale = false;
    setTranslationError(null);
    api.ensureTranslationFile(jobId, fileId, targetLang).then(
      (t) => {
        if (stale) return;
        setTranslation(t);
        selectTranslationFile(jobId, fileId, t.translationFile.id);
      },
      (e) => !stale && setTranslationError(errorText(e)),
    );
    return () => {
      stale = true;
    };
  }, [bundle, fileId, targetLang, jobId, isPdf]);

  const runControl = useTranslationRun(jobId, async (snapshot) => {
    const tr = translation?.translationFile.id;
    // The rows leave the run's list for this copy in the same update that ends the run: until the
    // file is read again, the run's last list is the newest, the copy from before the run is not.
    if (tr && snapshot?.translationFileId === tr && snapshot.translationFile && snapshot.segments) {
      setTranslation({ translationFile: snapshot.translationFile, segments: snapshot.segments });
    }
    if (tr) {
      try {
        setTranslation(await api.loadTranslationFile(jobId, tr));
      } catch (e) {
        setTranslationError(errorText(e));
      }
    }
    await reloadJob();
    void refreshJobs();
  });
  const run = runControl.view;

  // Translations saved by hand while a run goes: the run's list takes them in only at its next
  // batch, and the run never replaces them, so they show over its list until it ends.
  const [runEdits, setRunEdits] = useState<ReadonlyMap<string, TranslationSegment>>(() => new Map());
  useEffect(() => {
    if (!run.active) setRunEdits((m) => (m.size ? new Map() : m));
  }, [run.active]);
  const noteRunEdits = useCallback((saved: TranslationSegment[]) => {
    setRunEdits((m) => {
      const next = new Map(m);
      for (const s of saved) next.set(s.sourceSegmentId, s);
      return next;
    });
  }, []);

  const liveTranslations: TranslationSegment[] = useMemo(
    () =>
      run.active && run.snapshot?.segments && run.translationFileId === translation?.translationFile.id
        ? runEdits.size
          ? run.snapshot.segments.map((s) => runEdits.get(s.sourceSegmentId) ?? s)
          : run.snapshot.segments
        : (translation?.segments ?? []),
    [run.active, run.snapshot, run.translationFileId, translation, runEdits],
  );

  const liveIds = useMemo(() => new Set(run.active ? run.requested : []), [run.active, run.requested]);
  const unfinished = unfinishedRuns[jobId];
  const cutOffIds = useMemo(
    () =>
      new Set(
        !run.active && unfinished && unfinished.translationFileId === translation?.translationFile.id
          ? unfinished.segmentIds
          : [],
      ),
    [run.active, unfinished, translation?.translationFile.id],
  );
  const rows = useMemo(
    () => (bundle && fileId ? rowsOf(bundle, fileId, liveTranslations, liveIds, cutOffIds) : []),
    [bundle, fileId, liveTranslations, liveIds, cutOffIds],
  );
  const counts = statusCounts(rows);
  const translatable = rows.filter((r) => r.segment && r.status !== "skipped").length;

  return {
    bundle,
    setBundle,
    loadError,
    reloadJob,
    files,
    file,
    sourceLang,
    targetLang,
    isPdf,
    translation,
    setTranslation,
    translationError,
    selected,
    setSelected,
    editingSource,
    setEditingSource,
    busy,
    setBusy,
    runControl,
    noteRunEdits,
    rows,
    counts,
    translatable,
  };
}

export type DocumentState = ReturnType<typeof useDocument>;
