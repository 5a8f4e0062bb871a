// The AI analysis page: the configured model, the start dialog with its provider card, the run with its
// progress panel, and the drafts saved while the run goes on. A running run's record lives in the window's
// session storage, so a reload re-attaches to the run the native side keeps going.
import {
    analyzablePaths,
    distinctPaths,
    isAnalyzableFile,
    lastSegment,
    modelChoices,
    pathIndex,
    progressView,
    providerCard,
    relativePath,
    resultsOf,
    startButton,
    storedRun,
    summaryToast,
    unsavedResults,
    DEFAULT_MODEL,
} from "./analysis-logic.js";

const POLL_MS = 500;
const RUN_KEY = "kestrovaAnalysisRun";

export function createAnalysis(deps) {
    const { state, tr, invokeCommand, showToast, alert, readProfileSetting, writeProfileSetting, hooks } = deps;
    const doc = deps.doc ?? document;
    const win = deps.win ?? window;
    const now = deps.now ?? (() => Date.now());
    const $ = (id) => doc.getElementById(id);

    let running = false;
    let stopping = false;
    let run = null;
    let availability = null;
    let chosen = [];
    let scope = null;
    let generation = 0;
    let singleImage = null;
    let retry = null; // the review editor that asked for this analysis, while it is open
    let pollTimer = null;
    let pollInFlight = null;
    let leaving = false;
    const pickerRequests = { analysis: 0, settings: 0 };
    const indexes = new WeakMap();

    const inShell = () => state.inShell === true;
    const aiCapable = () => inShell() && state.platformCapabilities?.localAiBackends !== false;

    // ---- configured model -----------------------------------------------------------------------------

    async function initConfiguredModel() {
        const stored = String(readProfileSetting("lmstudioModel") ?? "").trim();
        let model = stored || DEFAULT_MODEL;
        if (inShell()) {
            try {
                const answer = await invokeCommand("get_lmstudio_model");
                if (!stored && state.currentProfileId === "default" && typeof answer === "string" && answer.trim()) model = answer.trim();
            } catch (error) {
                console.warn("⚠️ Konfiguriertes Modell konnte nicht gelesen werden:", error);
            }
            try {
                await invokeCommand("set_lmstudio_model", { model });
            } catch (error) {
                console.warn("⚠️ Modell konnte nicht gesetzt werden:", error);
            }
        }
        state.lmstudioModel = model;
        writeProfileSetting("lmstudioModel", model);
    }

    const configured = () => String(state.lmstudioModel ?? "").trim() || DEFAULT_MODEL;

    async function loadModelList(kind = "analysis") {
        const ids =
            kind === "settings"
                ? { select: "settingsModelSelect", refresh: "settingsModelRefresh", status: "settingsModelStatus" }
                : { select: "analysisModelSelect", refresh: "analysisModelRefresh", status: "analysisModelStatus" };
        const select = $(ids.select);
        const refresh = $(ids.refresh);
        const status = $(ids.status);
        if (!select) return;
        const request = ++pickerRequests[kind];
        const profile = state.currentProfileId;
        select.disabled = true;
        if (refresh) refresh.disabled = true;
        if (status) status.textContent = tr("Modellvarianten werden geladen…", "Loading model variants…");
        let answer = null;
        let failed = !aiCapable();
        if (!failed) {
            try {
                answer = await invokeCommand("list_lmstudio_models");
            } catch {
                failed = true;
            }
        }
        if (request !== pickerRequests[kind] || profile !== state.currentProfileId) return;
        if (refresh) refresh.disabled = false;
        if (failed) {
            select.replaceChildren();
            if (status)
                status.textContent = tr(
                    "Modellliste nicht verfügbar. Prüfe den lokalen Server und aktualisiere die Liste.",
                    "Model list unavailable. Check the local server and refresh the list.",
                );
            return;
        }
        const current = kind === "settings" ? $("lmstudioModelInput")?.value : configured();
        const choices = modelChoices(answer, current, tr);
        select.replaceChildren(
            ...choices.options.map((o) => {
                const option = doc.createElement("option");
                option.value = o.value;
                option.textContent = o.label;
                option.disabled = o.disabled;
                return option;
            }),
        );
        select.value = choices.selected;
        select.disabled = choices.disabled;
        if (status) status.textContent = choices.status;
    }

    async function chooseModel(id) {
        const model = String(id ?? "").trim();
        if (running || !model) return;
        const mine = ++generation;
        const profile = state.currentProfileId;
        const select = $("analysisModelSelect");
        const refresh = $("analysisModelRefresh");
        select.disabled = true;
        if (refresh) refresh.disabled = true;
        availability = null;
        setCard("checking");
        try {
            await invokeCommand("set_lmstudio_model", { model });
            if (profile === state.currentProfileId) {
                state.lmstudioModel = model;
                writeProfileSetting("lmstudioModel", model);
            }
            if (mine === generation) await checkLocalAi();
        } catch {
            if (mine === generation) {
                select.value = configured();
                $("analysisModelStatus").textContent = tr("Modell konnte nicht gewechselt werden.", "Could not switch the model.");
                await checkLocalAi();
            }
        } finally {
            select.disabled = false;
            if (refresh) refresh.disabled = false;
        }
    }

    // ---- start dialog ---------------------------------------------------------------------------------

    const modal = () => $("analysisStartModal");
    const isOpen = () => modal()?.classList.contains("active") === true;

    function selectedAnalyzable() {
        const files = pathIndex(state.galleryData);
        const out = [];
        for (const path of state.selection ?? []) {
            const file = files.get(relativePath(path))?.[0];
            if (isAnalyzableFile(file)) out.push(path);
        }
        return distinctPaths(out);
    }

    function openAnalysisStart(paths = null, retryContext = null) {
        if (running) return;
        retry = retryContext;
        if (!inShell() || !state.currentLibraryFolder) {
            alert(tr("Bitte wähle zuerst einen Ordner aus!", "Please select a folder first."));
            return;
        }
        let preset = null;
        if (Array.isArray(paths)) preset = distinctPaths(paths);
        else if (state.selection?.size) preset = selectedAnalyzable();
        if (preset && preset.length === 0) {
            showToast(tr("Die Auswahl enthält keine analysierbaren Bilder.", "The selection contains no analyzable images."), "error");
            return;
        }
        scope = { folder: state.currentLibraryFolder, galleryData: state.galleryData, paths: analyzablePaths(state.shownFiles) };
        chosen = preset ?? [];
        generation++;
        $("analysisRetryNotice").hidden = !retry;
        $("analysisScopeChoices").hidden = preset !== null;
        const useView = $("analysisUseView");
        useView.checked = false;
        useView.disabled = scope.paths.length === 0;
        $("analysisUseViewLabel").textContent = tr(`Alle ${scope.paths.length} Bilder dieser Ansicht analysieren`, `Analyze all ${scope.paths.length} images in this view`);
        renderScopeLine(preset);
        resetOptions();
        setCard("checking");
        modal().classList.add("active");
        modal().querySelector(".modal-content").scrollTop = 0;
        (preset ? $("analysisStartCloseBtn") : $("analysisChooseImagesBtn")).focus();
        loadModelList("analysis");
        checkLocalAi();
    }

    function renderScopeLine(preset) {
        const line = $("analysisStartScope");
        if (!preset) line.textContent = tr("Mit welchen Bildern möchtest du anfangen?", "Which images would you like to start with?");
        else if (preset.length === 1) line.textContent = tr("1 ausgewähltes Bild", "1 selected image");
        else line.textContent = tr(`${preset.length} ausgewählte Bilder`, `${preset.length} selected images`);
    }

    function resetOptions() {
        const set = (id, checked, disabled) => {
            const box = $(id);
            box.checked = checked;
            box.disabled = disabled;
        };
        set("analysisOptionTags", true, false);
        set("analysisOptionDescription", true, true);
        set("analysisOptionOcr", true, true);
        set("analysisOptionMarketing", false, true);
        $("marketingTone").value = String(readProfileSetting("marketingTone") ?? "") || "sachlich und klar";
        $("marketingTerminology").value = String(readProfileSetting("marketingTerminology") ?? "");
        $("marketingContext").value = String(readProfileSetting("marketingContext") ?? "");
        $("marketingLanguageDe").checked = true;
        $("marketingLanguageEn").checked = true;
    }

    function setCard(cardState, card = null) {
        const el = $("analysisStartProviderCard");
        el.dataset.state = cardState;
        if (cardState === "checking") {
            $("analysisStartProvider").textContent = tr("Prüfe lokale KI…", "Checking local AI…");
            $("analysisStartStatus").textContent = tr(
                "Die lokale KI wird geprüft. Beim ersten Zugriff kann das Laden des Modells etwas dauern.",
                "Checking local AI. Loading the model on first use can take a while.",
            );
            $("analysisStartHint").textContent = "";
        } else if (card) {
            $("analysisStartProvider").textContent = card.provider;
            $("analysisStartStatus").textContent = card.status;
            $("analysisStartHint").textContent = card.hint;
        }
        renderStartButton();
    }

    async function checkLocalAi() {
        const mine = ++generation;
        setCard("checking");
        let answer;
        try {
            answer = await invokeCommand("check_ai_availability");
        } catch (error) {
            answer = { error: String(error) };
        }
        if (mine !== generation || !isOpen()) return;
        availability = answer;
        const card = providerCard(answer, tr);
        const description = $("analysisOptionDescription");
        const marketing = $("analysisOptionMarketing");
        const ocr = $("analysisOptionOcr");
        description.disabled = !card.vision;
        description.checked = card.vision;
        marketing.disabled = !card.vision;
        if (!card.vision) marketing.checked = false;
        ocr.disabled = !card.ocr;
        ocr.checked = card.ocr;
        setCard(card.state, card);
    }

    function dialogChoices() {
        return {
            chosen: chosen.length,
            cardState: $("analysisStartProviderCard").dataset.state,
            tags: $("analysisOptionTags").checked,
            description: $("analysisOptionDescription").checked && !$("analysisOptionDescription").disabled,
            ocr: $("analysisOptionOcr").checked && !$("analysisOptionOcr").disabled,
            marketing: $("analysisOptionMarketing").checked && !$("analysisOptionMarketing").disabled,
            german: $("marketingLanguageDe").checked,
            english: $("marketingLanguageEn").checked,
            template: $("marketingTemplate").value,
            usage: $("marketingUsage").value,
            context: $("marketingContext").value,
        };
    }

    function renderStartButton() {
        const choices = dialogChoices();
        $("marketingAnalysisSettings").disabled = !choices.marketing;
        $("marketingUsageLabel").hidden = choices.template !== "alt-text";
        const button = startButton(choices, tr);
        const confirm = $("analysisStartConfirmBtn");
        confirm.textContent = button.label;
        confirm.disabled = button.disabled;
    }

    function closeAnalysisStart({ starting = false } = {}) {
        if (!isOpen()) return;
        generation++;
        modal().classList.remove("active");
        if (!starting && retry?.matches()) retry.reopen();
        if (!starting) retry = null;
    }

    function chooseImages() {
        closeAnalysisStart();
        const select = $("selectImagesBtn");
        if (select && !select.classList.contains("active")) hooks.toggleSelectionMode?.();
        select?.focus();
        showToast(tr("Wähle Bilder aus und klicke dann auf Analysieren.", "Select images, then click Analyze."), "info");
    }

    async function confirmStart() {
        const choices = dialogChoices();
        if (running || choices.cardState === "checking" || chosen.length === 0) return;
        if (startButton(choices, tr).disabled) return;
        if (!scope || scope.folder !== state.currentLibraryFolder || scope.galleryData !== state.galleryData || (retry && !retry.matches())) {
            closeAnalysisStart();
            return;
        }
        if (
            retry?.hasEdits() &&
            !(await deps.askConfirmation?.(
                tr(
                    "Du hast diesen Entwurf bearbeitet. Neue Analyseergebnisse ersetzen diese ungespeicherten Änderungen. Trotzdem erneut analysieren?",
                    "You edited this draft. New analysis results will replace these unsaved changes. Analyze again anyway?",
                ),
            ))
        )
            return;
        const options = { tags: choices.tags, description: choices.description, ocr: choices.ocr };
        if (choices.marketing) {
            options.marketing = {
                template: choices.template || "alt-text",
                usage: choices.usage || "informative",
                tone: $("marketingTone").value || "sachlich und klar",
                terminology: $("marketingTerminology").value.trim(),
                context: choices.context.trim(),
                german: choices.german,
                english: choices.english,
            };
            writeProfileSetting("marketingTone", options.marketing.tone);
            writeProfileSetting("marketingTerminology", options.marketing.terminology);
            writeProfileSetting("marketingContext", options.marketing.context);
        }
        if (!options.tags && !options.description && !options.ocr && !options.marketing) return;
        const paths = chosen;
        const asker = retry;
        closeAnalysisStart({ starting: true });
        asker?.hide();
        await runAnalysis(paths, options, asker);
    }

    // ---- the run --------------------------------------------------------------------------------------

    function newRecord(fields) {
        return {
            galleryData: state.galleryData,
            savedPaths: new Set(),
            savedDrafts: {},
            failures: new Map(),
            after: 0,
            current: 0,
            filename: "",
            phase: "preparing",
            error: null,
            finishedAt: null,
            reviewOpened: false,
            provider: null,
            model: null,
            ...fields,
            total: fields.paths.length,
        };
    }

    function persist() {
        try {
            if (!run || !running) win.sessionStorage.removeItem(RUN_KEY);
            else
                win.sessionStorage.setItem(
                    RUN_KEY,
                    JSON.stringify({ id: run.id, basePath: run.basePath, paths: run.paths, options: run.options, saved: [...run.savedPaths], after: run.after, startedAt: run.startedAt }),
                );
        } catch {
            // Without session storage a reload only loses the re-attach.
        }
    }

    // The header's analyze button and the panel's cancel button at the start and the end of a run.
    function renderRunButtons(busy) {
        const analyze = $("analyzeBtn");
        if (analyze) analyze.disabled = busy || !(state.folderFiles ?? state.shownFiles ?? []).some(isAnalyzableFile);
        const label = $("analyzeBtnLabel");
        if (label) label.textContent = busy ? tr("⏳ Analysiere…", "⏳ Analyzing…") : tr("Analysieren", "Analyze");
        const cancel = $("analysisBatchCancelBtn");
        cancel.disabled = false;
        cancel.textContent = tr("Abbrechen", "Cancel");
        hooks.redrawMapAi?.();
    }

    function beginRun() {
        running = true;
        stopping = false;
        renderRunButtons(true);
        singleImage = run.paths.length === 1 ? run.paths[0] : null;
        persist();
        renderAnalysisProgress();
        renderLightbox();
        pollTimer = win.setInterval(tick, POLL_MS);
    }

    async function runAnalysis(paths, options, asker = null) {
        if (running) return;
        if (!inShell() || !state.currentLibraryFolder) {
            alert(tr("Bitte wähle zuerst einen Ordner aus!", "Please select a folder first."));
            return;
        }
        const list = paths ? distinctPaths(paths) : analyzablePaths(state.shownFiles);
        if (list.length === 0) {
            showToast(tr("In dieser Galerieansicht wurden keine analysierbaren Bilder gefunden.", "No analyzable images were found in this gallery view."), "error");
            return;
        }
        run = newRecord({ id: win.crypto.randomUUID(), basePath: state.currentLibraryFolder, paths: list, options, startedAt: now(), retry: asker });
        const mine = run;
        // The path index is built while the run starts, not inside the first poll's attach.
        indexOf(mine.galleryData);
        beginRun();
        let answer = null;
        let failure = null;
        try {
            answer = await invokeCommand("analyze_folder", { runId: mine.id, basePath: mine.basePath, imagePaths: mine.paths, options });
        } catch (error) {
            failure = String(error);
        }
        await endRun(mine, answer, failure);
    }

    function tick() {
        if (!run || !running || pollInFlight) return;
        const mine = run;
        pollInFlight = poll(mine).finally(() => {
            pollInFlight = null;
        });
    }

    async function poll(mine) {
        let status;
        try {
            status = await invokeCommand("get_analysis_progress", { basePath: mine.basePath, runId: mine.id, after: mine.after });
        } catch (error) {
            console.warn("⚠️ Analysefortschritt konnte nicht gelesen werden:", error);
            return undefined;
        }
        if (status === null) return null;
        if (typeof status !== "object" || mine !== run || mine.finishedAt !== null || status.run_id !== mine.id) return undefined;
        mine.current = Number(status.current) || 0;
        mine.filename = lastSegment(status.current_image);
        mine.phase = mine.current > 0 ? "analyzing" : "preparing";
        if (stopping && status.is_running && !status.cancel_requested) {
            invokeCommand("cancel_analysis_run", { runId: mine.id }).catch((error) => console.warn("⚠️ Abbruch konnte nicht gesendet werden:", error));
        }
        // `after` moves only when everything up to the status's count is saved: the next poll then asks only
        // for newer results, and a failed save is fetched again.
        if (await saveDrafts(mine, status.partial_results)) mine.after = Math.max(mine.after, Number(status.completed) || 0);
        persist();
        renderAnalysisProgress();
        return status;
    }

    // Saves what is not saved yet in one batch; answers whether every result was saved. A failed poll's batch
    // is fetched and sent again by the next poll; at the end each path is tried on its own, so one moved file
    // does not lose the others.
    async function saveDrafts(mine, results, { oneByOne = false } = {}) {
        const pending = unsavedResults(results, mine.savedPaths);
        const keys = Object.keys(pending);
        if (keys.length === 0) return true;
        const send = (drafts) => invokeCommand("save_analysis_drafts", { basePath: mine.basePath, drafts, options: mine.options });
        try {
            accept(mine, await send(pending));
            return true;
        } catch (error) {
            if (!oneByOne) {
                console.warn("⚠️ Entwürfe konnten nicht gesichert werden:", error);
                return false;
            }
            for (const key of keys) {
                try {
                    accept(mine, await send({ [key]: pending[key] }));
                    mine.failures.delete(key);
                } catch (error) {
                    mine.failures.set(key, String(error));
                }
            }
        }
        return mine.failures.size === 0;
    }

    function accept(mine, answer) {
        const drafts = answer && typeof answer === "object" ? answer : {};
        for (const [key, draft] of Object.entries(drafts)) {
            const rel = relativePath(key);
            mine.savedPaths.add(rel);
            mine.savedDrafts[rel] = draft;
        }
        attachDrafts(mine, drafts);
    }

    function indexOf(galleryData) {
        if (!galleryData || typeof galleryData !== "object") return new Map();
        let index = indexes.get(galleryData);
        if (!index) {
            const started = win.performance.now();
            index = pathIndex(galleryData);
            indexes.set(galleryData, index);
            win.performance.measure?.("kestrova-draft-index", { start: started });
        }
        return index;
    }

    function attachDrafts(mine, drafts) {
        const started = win.performance.now();
        const live = state.currentLibraryFolder === mine.basePath && state.galleryData;
        const index = indexOf(live || mine.galleryData);
        let missing = 0;
        for (const [key, draft] of Object.entries(drafts)) {
            const files = index.get(relativePath(key));
            if (!files) missing++;
            else for (const file of files) file.analysisDraft = draft;
        }
        // User-timing entries so the page bench can read what the index and one poll's attach cost.
        win.performance.measure?.("kestrova-attach-drafts", { start: started });
        if (missing) console.warn(`⚠️ ${missing} Entwürfe ohne Galeriedatei`);
        if (live) hooks.renderGallery?.();
    }

    async function endRun(mine, answer, failure) {
        // A reload aborts the run's request; the run goes on natively and the next page re-attaches to it.
        if (leaving) return;
        if (pollTimer !== null) win.clearInterval(pollTimer);
        pollTimer = null;
        if (pollInFlight) await pollInFlight;
        if (mine !== run) return;
        const stopped = stopping || answer?.cancelled === true;
        if (failure === null) {
            await saveDrafts(mine, resultsOf(answer), { oneByOne: true });
            mine.phase = stopped ? "cancelled" : "complete";
            mine.provider = answer?.provider ?? null;
            mine.model = answer?.model ?? null;
            const results = resultsOf(answer);
            const options = answer?.options ?? mine.options ?? {};
            showToast(
                summaryToast(
                    { stopped, count: Object.keys(results).length, saved: mine.savedPaths.size, results, provider: mine.provider, model: mine.model, options },
                    tr,
                ),
                stopped ? "error" : "success",
                6000,
            );
            reportUnsaved(mine);
        } else {
            mine.phase = "failed";
            mine.error = failure;
            showToast(tr(`Fehler bei der Analyse: ${failure}`, `Analysis failed: ${failure}`), "error", 8000);
        }
        finish(mine);
        if (failure === null && mine.paths.length === 1 && mine.savedPaths.has(mine.paths[0]) && !mine.reviewOpened && state.galleryData === mine.galleryData) {
            if (mine.retry) mine.retry.reviewNewDraft();
            else hooks.reviewSingleDraft?.(mine.paths[0]);
        } else if (mine.retry?.matches()) mine.retry.reopen();
    }

    function reportUnsaved(mine) {
        if (mine.failures.size === 0) return;
        const n = mine.failures.size;
        const error = mine.failures.values().next().value;
        showToast(
            tr(`${n} Ergebnisse konnten nicht als Entwurf gesichert werden: ${error}`, `${n} results could not be saved as drafts: ${error}`),
            "error",
            8000,
        );
    }

    function finish(mine) {
        running = false;
        stopping = false;
        mine.finishedAt = now();
        singleImage = null;
        persist();
        renderAnalysisProgress();
        renderRunButtons(false);
        hooks.renderSelectionBar?.();
        renderLightbox();
    }

    // After a reload: the run the native side still keeps for this window, polled from its saved count.
    async function reattach() {
        let stored = null;
        try {
            stored = storedRun(win.sessionStorage.getItem(RUN_KEY));
        } catch {
            stored = null;
        }
        if (!stored || running || !inShell()) return false;
        run = newRecord({ id: stored.id, basePath: stored.basePath, paths: stored.paths, options: stored.options, startedAt: stored.startedAt });
        for (const p of stored.saved) run.savedPaths.add(p);
        run.after = stored.after ?? run.savedPaths.size;
        const mine = run;
        // The path index is built while the run starts, not inside the first poll's attach.
        indexOf(mine.galleryData);
        beginRun();
        win.clearInterval(pollTimer);
        pollTimer = null;
        // The run's answer went to the page before the reload: polls carry on until one shows the run ended.
        for (;;) {
            const status = await poll(mine);
            if (mine !== run) return true;
            if (status === null) break;
            if (status && !status.is_running) {
                await saveDrafts(mine, status.partial_results, { oneByOne: true });
                break;
            }
            await new Promise((resolve) => win.setTimeout(resolve, POLL_MS));
        }
        mine.phase = stopping ? "cancelled" : "complete";
        showToast(
            summaryToast({ stopped: stopping, count: mine.savedPaths.size, saved: mine.savedPaths.size, results: mine.savedDrafts, provider: null, model: null, options: mine.options ?? {} }, tr),
            stopping ? "error" : "success",
            6000,
        );
        reportUnsaved(mine);
        finish(mine);
        return true;
    }

    function stopRun() {
        if (!running || stopping || !inShell() || !run) return;
        stopping = true;
        const cancel = $("analysisBatchCancelBtn");
        cancel.disabled = true;
        cancel.textContent = tr("Wird abgebrochen…", "Stopping…");
        renderAnalysisProgress();
        invokeCommand("cancel_analysis_run", { runId: run.id }).catch((error) => console.warn("⚠️ Abbruch konnte nicht gesendet werden:", error));
    }

    // ---- progress panel and lightbox ------------------------------------------------------------------

    function renderAnalysisProgress() {
        const panel = $("progressContainer");
        if (!panel) return;
        const view = progressView(run, { running, stopping, now: now() }, tr);
        panel.hidden = view === null;
        if (!view) return;
        $("progressText").textContent = view.text;
        $("progressCount").textContent = view.count;
        $("analysisProgressHint").textContent = view.hint;
        panel.classList.toggle("is-preparing", view.preparing);
        const bar = $("analysisProgressBar");
        bar.setAttribute("aria-valuemin", "0");
        bar.setAttribute("aria-valuemax", String(view.total));
        if (view.preparing) bar.removeAttribute("aria-valuenow");
        else bar.setAttribute("aria-valuenow", String(view.saved));
        $("progressFill").style.width = `${view.percent}%`;
        $("analysisBatchCancelBtn").hidden = !running;
        $("analysisBatchDismissBtn").hidden = running;
        const review = $("analysisBatchReviewBtn");
        const open = state.currentLibraryFolder === run.basePath ? [...run.savedPaths].filter((p) => hooks.needsReviewPath?.(p) !== false) : [];
        review.hidden = open.length === 0 || typeof hooks.openReviewQueue !== "function";
        review.textContent = open.length === 1 ? tr("1 Ergebnis prüfen", "Review 1 result") : tr(`${open.length} Ergebnisse prüfen`, `Review ${open.length} results`);
        hooks.renderReviewButton?.();
    }

    function renderLightbox(entry = deps.lightbox?.()?.currentItem?.()) {
        const button = $("lightboxAnalyze");
        const container = $("lightboxImageContainer");
        const open = deps.lightbox?.()?.isOpen?.() === true;
        const shown = open && entry ? relativePath(entry.path) : null;
        const scanning = running && shown !== null && run && (singleImage === shown || relativePath(state.analysisCurrentImage ?? "") === shown || lastSegment(shown) === run.filename);
        container?.classList.toggle("scanning", Boolean(scanning));
        if (!button) return;
        button.hidden = !aiCapable();
        button.classList.toggle("analyzing", Boolean(scanning));
        button.textContent = scanning ? tr("✦ KI Analyse …", "✦ AI analysis …") : tr("🔍 KI Analyse", "🔍 AI analysis");
        button.disabled = running || !state.currentLibraryFolder || !inShell();
    }

    function wire() {
        const leave = () => {
            leaving = true;
        };
        win.addEventListener("beforeunload", leave);
        win.addEventListener("pagehide", leave);
        $("analyzeBtn")?.addEventListener("click", () => openAnalysisStart());
        $("analysisStartCloseBtn")?.addEventListener("click", closeAnalysisStart);
        $("analysisStartCancelBtn")?.addEventListener("click", closeAnalysisStart);
        $("analysisStartConfirmBtn")?.addEventListener("click", confirmStart);
        $("analysisChooseImagesBtn")?.addEventListener("click", chooseImages);
        $("analysisModelRefresh")?.addEventListener("click", () => {
            loadModelList("analysis");
            checkLocalAi();
        });
        $("analysisModelSelect")?.addEventListener("change", (event) => chooseModel(event.target.value));
        // In the settings a choice only fills the manual field; saving the settings stores it.
        $("settingsModelSelect")?.addEventListener("change", (event) => {
            const input = $("lmstudioModelInput");
            if (input && event.target.value) input.value = event.target.value;
        });
        $("settingsModelRefresh")?.addEventListener("click", () => loadModelList("settings"));
        $("analysisUseView")?.addEventListener("change", (event) => {
            chosen = event.target.checked ? [...(scope?.paths ?? [])] : [];
            renderStartButton();
        });
        for (const id of ["analysisOptionTags", "analysisOptionDescription", "analysisOptionOcr", "analysisOptionMarketing", "marketingTemplate", "marketingUsage", "marketingLanguageDe", "marketingLanguageEn"])
            $(id)?.addEventListener("change", renderStartButton);
        $("marketingContext")?.addEventListener("input", renderStartButton);
        modal()?.addEventListener("click", (event) => {
            if (event.target === modal()) closeAnalysisStart();
        });
        doc.addEventListener("keydown", (event) => {
            if (event.key === "Escape" && isOpen() && !$("consentModal")?.classList.contains("active")) {
                event.preventDefault();
                closeAnalysisStart();
            }
        });
        $("analysisBatchCancelBtn")?.addEventListener("click", stopRun);
        $("analysisBatchDismissBtn")?.addEventListener("click", () => {
            if (running) return;
            run = null;
            renderAnalysisProgress();
        });
        $("analysisBatchReviewBtn")?.addEventListener("click", () => {
            if (!run) return;
            run.reviewOpened = true;
            hooks.openReviewQueue?.([...run.savedPaths]);
        });
        $("lightboxAnalyze")?.addEventListener("click", () => {
            const entry = deps.lightbox?.()?.currentItem?.();
            if (entry) openAnalysisStart([entry.path]);
        });
        // Every window hears which image the run is at; only the run's own window follows it.
        win.KestrovaBridge?.onEvent?.("analysis-progress", (payload) => {
            const p = typeof payload === "string" ? JSON.parse(payload) : payload;
            state.analysisCurrentImage = p?.currentImage ?? null;
            if (running) renderLightbox();
        });
    }

    return {
        wire,
        initConfiguredModel,
        openAnalysisStart,
        closeAnalysisStart,
        isAnalysisRunning: () => running,
        aiCapable,
        loadModelList,
        renderAnalysisProgress,
        renderLightbox,
        reattach,
        currentRun: () => run,
    };
}
