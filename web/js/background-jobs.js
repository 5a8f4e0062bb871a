// Progress texts, the time-left estimator and the polling of the pre-generation and EXIF jobs.

export const POLL_MS = 500;
export const DONE_DISPLAY_MS = 6000;
export const MAX_IDLE_POLLS = 10;

// Idle time where the engine offers it; WebKitGTK has no idle callbacks, so the timer is the usual path.
export function whenIdle(fn, { idleTimeout = 1200, fallbackMs = 250, scope = globalThis } = {}) {
    if (typeof scope.requestIdleCallback === "function") return scope.requestIdleCallback(fn, { timeout: idleTimeout });
    return (scope.setTimeout ?? setTimeout)(fn, fallbackMs);
}

export function createEtaEstimator(now = () => Date.now(), windowMs = 30_000, minSpanMs = 5000) {
    const samples = [];
    return function update(current, total) {
        const t = now();
        samples.push([t, current]);
        while (samples.length > 2 && t - samples[1][0] >= windowMs) samples.shift();
        const [t0, c0] = samples[0];
        const elapsed = t - t0;
        const progress = current - c0;
        if (elapsed < minSpanMs || progress <= 0 || current >= total) return null;
        return Math.round(((total - current) * elapsed) / progress / 1000);
    };
}

export function formatTimeLeft(s, tr) {
    if (s < 60) return tr("noch < 1 Min.", "< 1 min left");
    if (s < 3600) {
        const m = Math.round(s / 60);
        return tr(`noch ≈ ${m} Min.`, `≈ ${m} min left`);
    }
    const h = Math.floor(s / 3600);
    const m = Math.round((s - h * 3600) / 60);
    return tr(`noch ≈ ${h} Std. ${m} Min.`, `≈ ${h} h ${m} min left`);
}

export function kindLabel(kind, tr) {
    switch (kind) {
        case "image":
            return tr("Foto", "photo");
        case "raw":
            return tr("RAW-Foto", "RAW photo");
        case "video":
            return tr("Video", "video");
        case "pdf":
            return tr("PDF", "PDF");
        case "office":
            return tr("Office-Dokument", "Office document");
        default:
            return tr("Datei", "file");
    }
}

const activeSeconds = (file) => Math.floor(Number(file?.elapsedMs ?? file?.elapsed_ms ?? 0) / 1000);

export function detailLine({ eta, estimating, active = [], failed = 0 }, tr) {
    const parts = [];
    if (eta != null) parts.push(formatTimeLeft(eta, tr));
    else if (estimating) parts.push(tr("Restzeit wird geschätzt …", "Estimating time left…"));
    const first = active[0];
    if (first && Number(first.elapsedMs ?? first.elapsed_ms ?? 0) >= 3000) {
        const label = kindLabel(first.kind, tr);
        const s = activeSeconds(first);
        parts.push(tr(`${label} seit ${s} s`, `${label} for ${s} s`));
    }
    if (failed > 0) parts.push(tr(`${failed} Fehler`, failed === 1 ? `${failed} error` : `${failed} errors`));
    return parts.join(" · ");
}

const percentOf = (c, t) => (t > 0 ? Math.round((c / t) * 100) : 0);

export function searchingPill(tr) {
    return {
        text: tr("Suche Dateien…", "Finding files…"),
        title: tr(
            "Dateien für den Vorschau-Cache werden gesucht. Die App bleibt nutzbar.",
            "Looking for files for the preview cache. The app stays usable.",
        ),
        percent: null,
        state: "running",
    };
}

export function pregenerationPill(progress, eta, tr) {
    const c = Number(progress.current) || 0;
    const t = Number(progress.total) || 0;
    if (t <= 0) return searchingPill(tr);
    const p = percentOf(c, t);
    const active = Array.isArray(progress.active) ? progress.active : [];
    const lines = [tr(`Vorschaubilder werden erzeugt — ${p} %. Die App bleibt nutzbar.`, `Creating previews — ${p}%. The app stays usable.`)];
    if (active.length > 0) {
        const list = active
            .map((f) => `${f.name ?? f.path ?? ""} (${kindLabel(f.kind, tr)}, ${activeSeconds(f)} s)`)
            .join(", ");
        lines.push(tr(`In Arbeit: ${list}`, `In progress: ${list}`));
    }
    lines.push(tr("Fotos kommen zuerst, langsame Dokumente zuletzt.", "Photos come first, slow documents last."));
    return {
        text: tr(`Vorschauen ${c} / ${t}`, `Previews ${c} / ${t}`),
        detail: detailLine({ eta, estimating: eta == null, active, failed: Number(progress.failed) || 0 }, tr),
        title: lines.join("\n"),
        percent: p,
        state: "running",
    };
}

export function pausedPill(progress, tr) {
    const c = Number(progress?.current) || 0;
    const t = Number(progress?.total) || 0;
    const n = t > 0 ? ` (${c} / ${t})` : "";
    return {
        text: tr("Vorschauen pausiert – Speicherlimit", "Previews paused – storage limit"),
        title: tr(
            `Das Limit des Vorschau-Caches ist erreicht${n}. Sichtbare Bilder erhalten weiterhin Vorschauen. Limit und Aufräumen: Einstellungen → Vorschau-Cache.`,
            `The preview cache limit is reached${n}. Visible images still get previews. Limit and cleanup: Settings → Preview cache.`,
        ),
        percent: percentOf(c, t),
        state: "paused",
    };
}

export function exifPill(c, t, eta, tr) {
    const p = percentOf(c, t);
    return {
        text: tr(`Aufnahmedaten ${c} / ${t}`, `Capture data ${c} / ${t}`),
        detail: detailLine({ eta, estimating: eta == null }, tr),
        title: tr(
            `Aufnahmedatum, Ort und Kamera werden gelesen — ${p} %. Die Galerie ist schon nutzbar; danach wird einmal nach Aufnahmedatum sortiert.`,
            `Reading capture date, place and camera — ${p}%. The gallery is already usable; it is re-sorted by capture date once afterwards.`,
        ),
        percent: p,
        state: "running",
    };
}

// Background jobs. deps: invoke, inShell(), libraryFolder(), pill {show(spec), done(text, detail), hide()},
// rescan(folder) -> Promise<boolean> (the EXIF follow-up scan, which schedules the pre-generation when it ran),
// setTimer/clearTimer, idle(fn, ms), now, tr, warn.
export function createBackgroundJobs(deps) {
    const tr = deps.tr;
    let pregenGeneration = 0;
    let pregenTimer = null;
    let exifGeneration = 0;
    let exifTimer = null;

    const stopPregenPolling = () => {
        if (pregenTimer !== null) deps.clearTimer(pregenTimer);
        pregenTimer = null;
    };
    const stopExifPolling = () => {
        if (exifTimer !== null) deps.clearTimer(exifTimer);
        exifTimer = null;
    };

    // A cancel shows its done pill at once; the native answer only matters for the console.
    function cancelled(text, command, warning) {
        deps.pill.done(text, tr("Erneutes Öffnen des Ordners setzt fort.", "Opening the folder again continues."));
        Promise.resolve(deps.invoke(command, {})).catch((error) => deps.warn(warning, error));
    }

    function cancelPregeneration() {
        pregenGeneration += 1;
        stopPregenPolling();
        cancelled(tr("Vorschauen abgebrochen", "Previews cancelled"), "cancel_thumbnail_preparation", "⚠️ Vorschauen konnten nicht abgebrochen werden:");
    }

    function startPregeneration(folder) {
        const generation = ++pregenGeneration;
        const current = () => generation === pregenGeneration;
        stopPregenPolling();
        // Once the start call has answered, the window's job status is this job's.
        let accepted = false;
        Promise.resolve(deps.invoke("pregenerate_thumbnails", { basePath: folder, maxSize: 512 })).then(() => {
            accepted = true;
        }, (error) => {
            if (!current()) return;
            deps.warn("⚠️ Thumbnail-Pregeneration fehlgeschlagen:", error);
            stopPregenPolling();
            deps.pill.hide();
        });
        deps.pill.show({ ...searchingPill(tr), cancel: cancelPregeneration });
        const eta = createEtaEstimator(deps.now);
        let seenRunning = false;
        let idle = 0;
        const poll = async () => {
            let progress;
            try {
                progress = await deps.invoke("get_thumbnail_progress", {});
            } catch {
                if (!current()) return;
                stopPregenPolling();
                deps.pill.hide();
                return;
            }
            if (!current() || pregenTimer === null) return;
            if (progress?.is_running) {
                seenRunning = true;
                idle = 0;
                const left = progress.total > 0 ? eta(progress.current, progress.total) : null;
                deps.pill.show({ ...pregenerationPill(progress, left, tr), cancel: cancelPregeneration });
            } else if (progress?.paused === "budget") {
                stopPregenPolling();
                deps.pill.show(pausedPill(progress, tr));
                return;
            } else {
                idle += 1;
                // A job over a few files can run and end between two polls; its files and failures still count.
                if (accepted && Number(progress?.total) > 0) seenRunning = true;
                if (seenRunning || idle > MAX_IDLE_POLLS) {
                    stopPregenPolling();
                    const failed = Number(progress?.failed) || 0;
                    if (seenRunning && failed > 0) deps.pill.done(tr("Vorschauen fertig", "Previews finished"), detailLine({ failed }, tr));
                    else deps.pill.hide();
                    return;
                }
            }
            pregenTimer = deps.setTimer(poll, POLL_MS);
        };
        pregenTimer = deps.setTimer(poll, POLL_MS);
    }

    function schedulePregeneration(folder) {
        if (!deps.inShell() || !folder) return;
        const generation = ++pregenGeneration;
        deps.idle(() => {
            if (generation !== pregenGeneration || deps.libraryFolder() !== folder) return;
            startPregeneration(folder);
        });
    }

    function cancelExifIndexing() {
        exifGeneration += 1;
        stopExifPolling();
        cancelled(tr("Aufnahmedaten abgebrochen", "Capture data cancelled"), "cancel_exif_indexing", "⚠️ Aufnahmedaten konnten nicht abgebrochen werden:");
    }

    async function startExifIndexing(folder, awaiting) {
        if (!deps.inShell() || !folder) return;
        const generation = ++exifGeneration;
        const current = () => generation === exifGeneration;
        stopExifPolling();
        deps.pill.show({ ...exifPill(0, awaiting, null, tr), cancel: cancelExifIndexing });
        const eta = createEtaEstimator(deps.now);
        try {
            await deps.invoke("start_exif_indexing", { path: folder });
        } catch (error) {
            if (!current()) return;
            deps.warn("⚠️ EXIF-Indexierung konnte nicht starten:", error);
            deps.pill.hide();
            schedulePregeneration(folder);
            return;
        }
        if (!current()) return;
        const poll = async () => {
            const timer = exifTimer;
            let progress;
            try {
                progress = await deps.invoke("get_exif_indexing_progress", {});
            } catch {
                progress = { is_running: false, outcome: "cancelled" };
            }
            if (!current() || timer !== exifTimer) return;
            if (progress?.is_running) {
                const c = Number(progress.current) || 0;
                const t = Number(progress.total) || 0;
                deps.pill.show({ ...exifPill(c, t, eta(c, t), tr), cancel: cancelExifIndexing });
                exifTimer = deps.setTimer(poll, POLL_MS);
                return;
            }
            stopExifPolling();
            if (progress?.outcome !== "finished") {
                deps.pill.hide();
                return;
            }
            // The rescan re-sorts by the new capture dates and, being marked as following the indexing,
            // schedules the pre-generation itself.
            let ran = false;
            try {
                ran = await deps.rescan(folder);
            } catch {
                ran = false;
            }
            if (!ran && current()) deps.pill.hide();
        };
        exifTimer = deps.setTimer(poll, POLL_MS);
    }

    // Opening another folder: both polls stop before the new scan starts the jobs again. The folder opening
    // cancels the native jobs itself and waits for that before it scans.
    function stopAll() {
        pregenGeneration += 1;
        exifGeneration += 1;
        stopPregenPolling();
        stopExifPolling();
        deps.pill.hide();
    }

    return { schedulePregeneration, startPregeneration, cancelPregeneration, startExifIndexing, cancelExifIndexing, stopAll };
}
