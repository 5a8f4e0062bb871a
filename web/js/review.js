// The analysis review editor: one image's draft or applied content, the queue that walks several images,
// applying and discarding drafts one by one or in bulk, and the header's review button.
import { isAnalyzableFile, pathIndex, relativePath, lastSegment } from "./analysis-logic.js";
import {
    approvedWebTexts,
    bulkApplyPlan,
    comparisonText,
    draftSummary,
    embeddingAltText,
    editorContent,
    isEmbeddable,
    marketingHistory,
    mergedDraft,
    needsReview,
    nextRemaining,
    queueCounter,
    reviewCountSteps,
    sameContent,
} from "./review-logic.js";
import { SLICED_FROM, nextTask, runSliced, runToEnd } from "./sliced.js";

export function createReview(deps) {
    const { state, tr, invokeCommand, showToast, askConfirmation, hooks } = deps;
    const doc = deps.doc ?? document;
    const $ = (id) => doc.getElementById(id);

    let editor = null; // { file, shown, draft, queued, protection, snapshot }
    let queue = null; // { folder, paths, current }

    const modal = () => $("analysisModal");
    const isOpen = () => modal()?.classList.contains("active") === true;

    function findGalleryFile(path) {
        const wanted = relativePath(path);
        return pathIndex(state.galleryData).get(wanted)?.[0] ?? null;
    }

    // ---- the editor -----------------------------------------------------------------------------------

    function readInputs() {
        return editorContent({
            tags: $("analysisTagsInput").value,
            description: $("analysisDescriptionInput").value,
            text: $("analysisTextInput").value,
            marketing: editor?.shown.marketing ?? null,
            status: $("analysisMarketingStatus").value,
            de: $("analysisMarketingDe").value,
            en: $("analysisMarketingEn").value,
        });
    }

    const hasEdits = () => editor !== null && !sameContent(readInputs(), editor.snapshot);

    function openEditor(file, shown, draft, queued) {
        if (!queued) queue = null;
        editor = { file, shown, draft, queued, protection: null, snapshot: null };
        $("analysisTagsInput").value = (shown.tags ?? []).join(", ");
        $("analysisDescriptionInput").value = shown.description ?? "";
        $("analysisTextInput").value = shown.text ?? "";
        const hint = $("analysisDescriptionHint");
        const error = draft ? shown.descriptionError : null;
        hint.hidden = !error;
        hint.textContent = error
            ? tr(`⚠️ Keine neue Beschreibung erzeugt; ein bestehender Wert bleibt erhalten: ${error}`, `⚠️ No new description was generated; any existing value is retained: ${error}`)
            : "";
        renderMarketing();
        $("analysisDraftNotice").hidden = !draft;
        const existing = $("analysisExistingContent");
        existing.hidden = !draft;
        existing.open = false;
        if (draft) {
            $("analysisDraftSummary").textContent = draftSummary(shown.fields, tr);
            $("analysisExistingContentText").textContent = comparisonText(file, tr);
        }
        $("analysisWriteError").hidden = true;
        renderLabels();
        renderQueueHeader();
        modal().classList.add("active");
        modal().querySelector(".modal-content").scrollTop = 0;
        editor.snapshot = readInputs();
        checkProtection(editor);
    }

    function renderMarketing() {
        const m = editor.shown.marketing;
        const section = $("analysisMarketingSection");
        section.hidden = !m;
        if (!m) return;
        const title = m.template === "product" ? tr("Produktbeschreibung", "Product description") : m.template === "social" ? "Social Caption" : tr("Sachlicher Alt-Text", "Factual alt text");
        $("analysisMarketingTitle").textContent = title;
        $("analysisMarketingStatus").value = m.status || "unreviewed";
        for (const [id, value] of [["analysisMarketingDe", m.de], ["analysisMarketingEn", m.en]]) {
            $(id).value = value ?? "";
            $(id).disabled = value === null || value === undefined;
        }
        const brief = [
            m.usage ? tr(`Bildfunktion: ${m.usage}`, `Image purpose: ${m.usage}`) : null,
            m.tone ? tr(`Tonalität: ${m.tone}`, `Tone: ${m.tone}`) : null,
            m.context || null,
        ].filter(Boolean);
        $("analysisMarketingBrief").textContent = brief.join(" · ");
        $("analysisMarketingHistoryContent").textContent = marketingHistory(m, tr, deps.uiLocale?.());
        const approved = (m.status || "unreviewed") === "approved";
        const approve = $("analysisApproveBtn");
        approve.hidden = approved;
        approve.textContent = editor.draft ? tr("Übernehmen & Web-Texte freigeben", "Apply and approve web copy") : tr("Web-Texte freigeben", "Approve web copy");
        const workflow = $("analysisMarketingWorkflowHint");
        workflow.hidden = approved;
        workflow.textContent = editor.draft
            ? tr(
                  "Übernehmen speichert deine Angaben. Die Web-Texte bleiben bis zur ausdrücklichen Freigabe unter „Prüfen“ offen.",
                  "Apply saves your information. Web copy stays pending under Review until you explicitly approve it.",
              )
            : tr(
                  "Bereits in Kestrova gespeichert. Prüfe die Web-Texte weiter unten und gib sie frei, wenn sie passen.",
                  "Already saved in Kestrova. Check the web copy below and approve it when ready.",
              );
    }

    const remaining = () => (queue ? queue.paths.filter((p) => { const f = findGalleryFile(p); return f && needsReview(f); }) : []);
    const othersRemain = () => remaining().some((p) => p !== queue?.current);

    function renderLabels() {
        const draft = editor.draft;
        const more = editor.queued && othersRemain();
        const discard = $("analysisDiscardDraftBtn");
        discard.hidden = !draft;
        discard.textContent = more ? tr("Verwerfen & nächstes", "Discard & next") : tr("Entwurf verwerfen", "Discard draft");
        $("analysisSaveLocalBtn").textContent = draft
            ? more
                ? tr("Übernehmen & nächstes", "Apply & next")
                : tr("Entwurf übernehmen", "Apply draft")
            : tr("Änderungen speichern", "Save changes");
        $("analysisCloseHelp").textContent = draft
            ? tr("Schließen bewahrt den Entwurf. Übernehmen speichert deine Änderungen.", "Closing keeps the draft. Apply to save your edits.")
            : tr("Speichere deine Änderungen in Kestrova, bevor du schließt.", "Save your changes in Kestrova before closing.");
        renderFileButtons();
        const retry = $("analysisRetryBtn");
        retry.disabled = hooks.isAnalysisRunning?.() === true || !state.inShell || state.platformCapabilities?.localAiBackends === false;
    }

    function renderFileButtons() {
        const embeddable = isEmbeddable(editor.file);
        const p = editor.protection;
        const blocked = !embeddable || p === "checking" || p?.kind === "c2pa" || p?.kind === "unavailable";
        const more = editor.queued && othersRemain();
        const copy = $("analysisSaveBtn");
        const original = $("analysisEmbedOriginalBtn");
        copy.disabled = blocked;
        original.disabled = blocked;
        if (!embeddable) copy.textContent = tr("Bildkopie für dieses Format nicht verfügbar", "Image copy unavailable for this format");
        else if (p === "checking") copy.textContent = tr("Prüfe Dateischutz…", "Checking file protection…");
        else if (p?.kind === "c2pa") copy.textContent = tr("Bildkopie gesperrt · Content Credentials", "Image copy blocked · Content Credentials");
        else if (p?.kind === "unavailable") copy.textContent = tr("Bildkopie derzeit nicht verfügbar", "Image copy currently unavailable");
        else copy.textContent = more ? tr("Bildkopie & nächstes…", "Image copy & next…") : tr("Bildkopie erstellen…", "Create image copy…");
        original.textContent = p?.kind === "c2pa" ? tr("Original geschützt · Content Credentials", "Original protected · Content Credentials") : tr("Experte: ins Original einbetten", "Expert: embed into original");
        const notice = $("analysisMetadataProtectionNotice");
        if (!embeddable) {
            notice.hidden = false;
            notice.textContent = tr(
                "Für dieses Format ist keine Dateiausgabe verfügbar. Du kannst die Angaben weiterhin in Kestrova übernehmen.",
                "File output is unavailable for this format. You can still apply the information in Kestrova.",
            );
        } else if (p?.kind === "c2pa") {
            notice.hidden = false;
            notice.textContent = tr(
                "Dieses Bild enthält Content Credentials. Zum Schutz des Herkunftsnachweises sind Bildkopie und Originaländerung gesperrt. Die Angaben kannst du in Kestrova übernehmen.",
                "This image contains Content Credentials. Image copies and original changes are blocked to preserve its provenance. You can apply the information in Kestrova.",
            );
        } else if (p?.kind === "unavailable") {
            notice.hidden = false;
            notice.textContent = p.message;
        } else notice.hidden = true;
    }

    async function checkProtection(mine) {
        if (!isEmbeddable(mine.file) || !state.inShell) return;
        mine.protection = "checking";
        renderFileButtons();
        const path = relativePath(mine.file.path);
        let protection;
        try {
            const answer = await invokeCommand("preflight_metadata_write", { basePath: state.currentLibraryFolder, metadataMap: { [path]: {} } });
            const errors = (answer?.errors ?? []).map((e) => String(e?.errorMessage ?? e ?? ""));
            if (errors.some((m) => /content credentials|c2pa/i.test(m))) protection = { kind: "c2pa" };
            else if ((answer?.items ?? []).length > 0) protection = null;
            else
                protection = {
                    kind: "unavailable",
                    message: tr(
                        `Eingebettetes Speichern ist für diese Datei derzeit nicht verfügbar. Die Prüfung kann weiterhin lokal gespeichert werden: ${errors[0] ?? "Unbekannter Grund"}`,
                        `Embedded saving is currently unavailable for this file. The review can still be saved locally: ${errors[0] ?? "Unknown reason"}`,
                    ),
                };
        } catch (error) {
            protection = {
                kind: "unavailable",
                message: tr(
                    `Der Dateischutz konnte nicht vorgeprüft werden. Die Prüfung kann weiterhin lokal gespeichert werden: ${error}`,
                    `File protection could not be preflighted. The review can still be saved locally: ${error}`,
                ),
            };
        }
        if (editor !== mine) return;
        mine.protection = protection;
        renderFileButtons();
    }

    function renderQueueHeader() {
        const context = $("analysisReviewContext");
        const inQueue = Boolean(editor?.queued && queue);
        context.hidden = !inQueue;
        const bulk = inQueue ? remaining().filter((p) => findGalleryFile(p)?.analysisDraft) : [];
        const apply = $("analysisApplyAllDraftsBtn");
        const discardAll = $("analysisDiscardAllDraftsBtn");
        apply.hidden = bulk.length <= 1;
        discardAll.hidden = bulk.length <= 1;
        apply.textContent = tr(`${bulk.length} Entwürfe unverändert übernehmen`, `Apply ${bulk.length} drafts unchanged`);
        discardAll.textContent = tr(`${bulk.length} Entwürfe verwerfen`, `Discard ${bulk.length} drafts`);
        if (!inQueue) return;
        const open = remaining();
        $("analysisReviewFilename").textContent = editor.file.name || lastSegment(editor.file.path);
        $("analysisReviewCounter").textContent = queueCounter(queue.paths, queue.current, open.length, tr);
        const at = open.indexOf(queue.current);
        $("analysisReviewPrevBtn").disabled = at <= 0;
        $("analysisReviewNextBtn").disabled = at < 0 || at >= open.length - 1;
        hooks.loadThumbnail?.($("analysisReviewThumbnail"), editor.file);
    }

    function reviewImage(file, queued = false, { refuse = true } = {}) {
        if (!file) return;
        if (refuse) {
            if (!isAnalyzableFile(file)) return;
            const run = hooks.currentRun?.();
            if (hooks.isAnalysisRunning?.() && run && run.basePath === state.currentLibraryFolder && !run.savedPaths.has(relativePath(file.path))) return;
        }
        if (file.analysisDraft) openEditor(file, mergedDraft(file), true, queued);
        else
            openEditor(
                file,
                { tags: [...(file.tags ?? [])], description: file.description ?? null, text: file.text ?? null, marketing: file.marketing ?? null, fields: null },
                false,
                queued,
            );
    }

    function showQueuePath(path) {
        if (!queue || queue.folder !== state.currentLibraryFolder) {
            queue = null;
            return closeEditor(true);
        }
        const file = findGalleryFile(path);
        if (!file || !needsReview(file)) return moveOn(path);
        queue.current = path;
        reviewImage(file, true, { refuse: false });
    }

    function openReviewQueue(files) {
        const paths = [];
        for (const f of files ?? []) {
            const file = typeof f === "string" ? findGalleryFile(f) : f;
            const path = relativePath(file?.path);
            if (file && needsReview(file) && !paths.includes(path)) paths.push(path);
        }
        if (paths.length === 0) {
            showToast(tr("Für diese Bilder ist keine Prüfung offen.", "These images have no pending reviews."), "error");
            return;
        }
        queue = { folder: state.currentLibraryFolder, paths, current: paths[0] };
        showQueuePath(paths[0]);
    }

    function moveOn(from = queue?.current) {
        if (!queue) return closeEditor(true);
        const next = nextRemaining(queue.paths, from, (p) => {
            const f = findGalleryFile(p);
            return Boolean(f && needsReview(f));
        });
        if (!next) {
            queue = null;
            closeEditor(true);
            showToast(tr("Alle Prüfungen dieser Warteschlange sind abgeschlossen.", "All reviews in this queue are complete."));
            return;
        }
        showQueuePath(next);
    }

    async function step(delta) {
        if (!queue || !editor) return;
        const open = remaining();
        const target = open[open.indexOf(queue.current) + delta];
        if (!target) return;
        if (hasEdits() && !(await askConfirmation(tr("Ungespeicherte Änderungen an diesem Entwurf verwerfen und zum nächsten Bild wechseln?", "Discard unsaved changes to this draft and move to another image?"))))
            return;
        showQueuePath(target);
    }

    async function closeEditor(force = false) {
        if (!editor && !isOpen()) return true;
        if (!force && hasEdits() && !(await askConfirmation(tr("Ungespeicherte Änderungen verwerfen? Der zuletzt gesicherte Entwurf bleibt erhalten.", "Discard unsaved changes? The last saved draft remains available."))))
            return false;
        modal()?.classList.remove("active");
        $("analysisReviewContext").hidden = true;
        editor = null;
        queue = null;
        return true;
    }

    function applyAnswer(file, answer) {
        file.tags = Array.isArray(answer?.tags) ? answer.tags : [];
        file.description = answer?.description ?? null;
        file.text = answer?.text ?? null;
        if (answer?.marketing !== undefined) file.marketing = answer.marketing;
        delete file.analysisDraft;
    }

    function afterChange() {
        hooks.renderGallery?.();
        hooks.renderSelectionBar?.();
        renderReviewButton();
        deps.lightbox?.()?.redrawInfo?.();
    }

    // Saves the review; answers whether it was saved (false after a declined question or a failure).
    async function saveReview({ approve = false } = {}) {
        const mine = editor;
        if (!mine) return false;
        if (approve) $("analysisMarketingStatus").value = "approved";
        const content = readInputs();
        const file = mine.file;
        const path = relativePath(file.path);
        const basePath = state.currentLibraryFolder;
        if (mine.draft) {
            let replaceApproved = false;
            if (approvedWebTexts(file) && content.marketing) {
                const yes = await askConfirmation(
                    tr(
                        "Für dieses Bild gibt es bereits freigegebene Web-Texte. Soll der neue Entwurf diese wirklich ersetzen? Der bisherige Text bleibt im Bearbeitungsverlauf erhalten.",
                        "This image already has approved web copy. Do you really want to replace it with the new draft? The previous text remains in the revision history.",
                    ),
                );
                if (!yes) return false;
                replaceApproved = true;
            }
            const draft = { tags: content.tags, description: content.description, text: content.text };
            if (content.marketing) draft.marketing = content.marketing;
            const answer = await invokeCommand("commit_analysis_draft", { basePath, imagePath: path, draft, replaceApproved });
            applyAnswer(file, answer);
            mine.draft = false;
            mine.shown = { tags: file.tags, description: file.description, text: file.text, marketing: file.marketing ?? null, fields: null };
        } else {
            let marketing = content.marketing;
            if (marketing) marketing = await invokeCommand("save_marketing_review", { basePath, imagePath: path, marketing });
            const entry = { tags: content.tags, description: content.description, text: content.text };
            if (marketing) entry.marketing = marketing;
            await invokeCommand("save_tags", { basePath, cacheData: { [path]: entry } });
            file.tags = entry.tags;
            file.description = entry.description;
            file.text = entry.text;
            if (marketing) file.marketing = marketing;
        }
        afterChange();
        return true;
    }

    async function onSave({ approve = false } = {}) {
        if (!editor) return;
        const save = $("analysisSaveLocalBtn");
        const approveBtn = $("analysisApproveBtn");
        const wasDraft = editor.draft;
        save.disabled = true;
        approveBtn.disabled = true;
        save.textContent = tr("Speichere…", "Saving…");
        try {
            if (!(await saveReview({ approve }))) return;
            const m = editor?.file.marketing;
            const message =
                m && editor.shown.marketing
                    ? m.status === "approved"
                        ? tr("Web-Texte freigegeben und in Kestrova gespeichert.", "Web copy approved and saved in Kestrova.")
                        : tr("In Kestrova gespeichert. Die Web-Texte bleiben zur Prüfung offen.", "Saved in Kestrova. Web copy remains pending review.")
                    : wasDraft
                      ? tr("Analyseentwurf übernommen.", "Analysis draft applied.")
                      : tr("Prüfung lokal gespeichert.", "Review saved locally.");
            if (editor?.queued && queue) moveOn();
            else await closeEditor(true);
            showToast(message);
        } catch (error) {
            showToast(tr(`Speichern fehlgeschlagen: ${error}`, `Save failed: ${error}`), "error", 8000);
        } finally {
            save.disabled = false;
            approveBtn.disabled = false;
            if (editor) renderLabels();
        }
    }

    async function onDiscard() {
        if (!editor?.draft) return;
        const yes = await askConfirmation(tr("Diesen lokalen Analyseentwurf verwerfen? Bereits übernommene Inhalte bleiben unverändert.", "Discard this local analysis draft? Previously applied content remains unchanged."));
        if (!yes) return;
        const file = editor.file;
        try {
            await invokeCommand("discard_analysis_draft", { basePath: state.currentLibraryFolder, imagePath: relativePath(file.path) });
            delete file.analysisDraft;
            afterChange();
            if (editor?.queued && queue) moveOn();
            else await closeEditor(true);
            showToast(tr("Analyseentwurf verworfen.", "Analysis draft discarded."));
        } catch (error) {
            showToast(tr(`Entwurf konnte nicht verworfen werden: ${error}`, `Could not discard draft: ${error}`), "error", 8000);
        }
    }

    // Applies drafts unchanged; `fromQueue` asks about the current edits first and closes the queue after.
    async function applyDrafts(files, { fromQueue = false } = {}) {
        if (fromQueue && hasEdits()) {
            const yes = await askConfirmation(
                tr(
                    "Die aktuellen manuellen Änderungen sind noch nicht übernommen. Trotzdem alle Entwürfe unverändert übernehmen?",
                    "The current manual edits have not been applied. Apply all drafts unchanged anyway?",
                ),
            );
            if (!yes) return;
        }
        const plan = bulkApplyPlan(files);
        if (plan.files.length === 0) return;
        let question = tr(
            `${plan.files.length} unveränderte Entwürfe lokal übernehmen? Nur erfolgreich erzeugte Felder werden angewendet; Originaldateien bleiben unverändert.`,
            `Apply ${plan.files.length} unchanged drafts locally? Only successfully generated fields are applied; original files remain unchanged.`,
        );
        if (plan.replacing > 0)
            question +=
                "\n\n" +
                tr(
                    `${plan.replacing} Bilder besitzen bereits freigegebene Web-Texte. Diese werden ersetzt; der bisherige Text bleibt im Bearbeitungsverlauf erhalten.`,
                    `${plan.replacing} images already have approved web copy. It will be replaced and retained in the revision history.`,
                );
        if (!(await askConfirmation(question))) return;
        const button = $("analysisApplyAllDraftsBtn");
        button.disabled = true;
        try {
            const answer = await invokeCommand("commit_analysis_drafts", { basePath: state.currentLibraryFolder, imagePaths: plan.paths, replaceApproved: plan.replacing > 0 });
            const index = pathIndex(state.galleryData);
            let n = 0;
            for (const [path, result] of Object.entries(answer ?? {})) {
                n++;
                for (const file of index.get(relativePath(path)) ?? []) applyAnswer(file, result);
            }
            afterChange();
            showToast(tr(`${n} Entwürfe lokal übernommen. Originale unverändert.`, `${n} drafts applied locally. Originals unchanged.`));
            if (fromQueue) await closeEditor(true);
        } catch (error) {
            showToast(tr(`Sammelübernahme fehlgeschlagen: ${error}`, `Bulk apply failed: ${error}`), "error", 8000);
        } finally {
            button.disabled = false;
        }
    }

    async function discardRemaining() {
        const paths = remaining().filter((p) => findGalleryFile(p)?.analysisDraft);
        if (paths.length === 0) return;
        const yes = await askConfirmation(
            tr(`${paths.length} lokale Entwürfe verwerfen? Bereits übernommene Inhalte und Originaldateien bleiben unverändert.`, `Discard ${paths.length} local drafts? Applied content and original files remain unchanged.`),
        );
        if (!yes) return;
        try {
            const count = await invokeCommand("discard_analysis_drafts", { basePath: state.currentLibraryFolder, imagePaths: paths });
            for (const p of paths) {
                const file = findGalleryFile(p);
                if (file) delete file.analysisDraft;
            }
            afterChange();
            await closeEditor(true);
            showToast(tr(`${count} Entwürfe verworfen.`, `${count} drafts discarded.`));
        } catch (error) {
            showToast(tr(`Entwürfe konnten nicht verworfen werden: ${error}`, `Could not discard drafts: ${error}`), "error", 8000);
        }
    }

    // Writes the saved review into a copy or the original; the review is saved first either way.
    async function writeReviewToFile(mode) {
        const mine = editor;
        if (!mine) return;
        const copyBtn = $("analysisSaveBtn");
        const originalBtn = $("analysisEmbedOriginalBtn");
        $("analysisWriteError").hidden = true;
        copyBtn.disabled = true;
        originalBtn.disabled = true;
        copyBtn.textContent = tr("⏳ Erstelle Kopie...", "⏳ Creating copy…");
        let saved = false;
        try {
            if (!(await saveReview())) return;
            saved = true;
            const file = mine.file;
            const entry = { tags: file.tags ?? [], description: file.description ?? null, text: file.text ?? null };
            const alt = embeddingAltText(file, deps.language?.() === "en");
            if (alt) entry.altText = alt;
            const map = { [relativePath(file.path)]: entry };
            let result;
            if (mode === "original") result = await hooks.writeMetadataToOriginals?.(map);
            else if (isEmbeddable(file)) result = await hooks.exportMetadataCopies?.(map);
            if (editor === mine && mine.queued && queue) moveOn();
            else if (editor === mine) await closeEditor(true);
            const ok = Number(result?.successCount) || 0;
            const errors = Array.isArray(result?.errors) ? result.errors : [];
            if (!result)
                showToast(
                    mode === "original"
                        ? tr("Analyse lokal übernommen. Originaldatei unverändert; Expertenaktion abgebrochen.", "Analysis applied locally. Original unchanged; expert action cancelled.")
                        : tr("Analyse lokal übernommen. Dieses Format bleibt schreibgeschützt; Originaldatei unverändert.", "Analysis applied locally. This format remains read-only; original unchanged."),
                );
            else if (mode === "original") {
                const failed = errors.length ? tr(` · ${errors.length} Fehler`, ` · ${errors.length} errors`) : "";
                showToast(tr(`${ok} Originaldatei(en) geändert; Sicherung angelegt${failed}.`, `${ok} original file(s) changed; backup created${failed}.`), errors.length ? "error" : "success", 6000);
            } else if (ok > 0) {
                const output = result.outputs?.[0]?.outputPath ?? "";
                showToast(tr(`Neue Bildkopie mit eingebetteten Bildmetadaten erstellt: ${output}`, `New image copy with embedded image metadata created: ${output}`), "success", 6000);
            } else {
                const first = errors[0]?.errorMessage || tr("Unbekannter Fehler", "Unknown error");
                showToast(tr(`Analyse lokal gespeichert; Bildkopie fehlgeschlagen: ${first}`, `Analysis saved locally; image copy failed: ${first}`), "error", 8000);
            }
        } catch (error) {
            const message = error?.message ?? String(error);
            if (!saved) showToast(tr(`Speichern fehlgeschlagen: ${message}`, `Save failed: ${message}`), "error", 8000);
            else {
                if (editor === mine) {
                    const box = $("analysisWriteError");
                    box.textContent = tr(`In Kestrova gespeichert. Einbetten fehlgeschlagen: ${message}`, `Saved in Kestrova. Embedding failed: ${message}`);
                    box.hidden = false;
                    modal().classList.add("active");
                    box.focus();
                    box.scrollIntoView({ block: "nearest" });
                }
                showToast(
                    tr(
                        `Analyse lokal gespeichert. Die Datei wurde nicht geändert; du kannst den Vorgang direkt erneut versuchen: ${message}`,
                        `Analysis saved locally. The file was not modified; you can retry directly: ${message}`,
                    ),
                    "error",
                    8000,
                );
            }
        } finally {
            if (editor) renderLabels();
        }
    }

    // The lightbox's edit button opens the editor on the shown image, without the list's refusals.
    function renderLightboxEdit(entry) {
        const button = $("lightboxEdit");
        if (!button) return;
        button.hidden = !entry || !state.inShell;
        button.disabled = !entry || !isAnalyzableFile(entry);
    }

    // ---- the header button ----------------------------------------------------------------------------

    function reviewScope() {
        if (state.selection?.size) {
            const index = pathIndex(state.galleryData);
            return [...state.selection].map((p) => index.get(relativePath(p))?.[0]).filter(Boolean);
        }
        return state.shownFiles ?? [];
    }

    // A large view is counted in a task of its own, in slices (every render asks, the draw of a library
    // among them): the newest count wins, the button keeps its last state meanwhile.
    let countPass = 0;
    function renderReviewButton() {
        const button = $("reviewDraftsBtn");
        if (!button) return;
        countPass += 1;
        const mine = countPass;
        const scope = reviewScope();
        if (scope.length < SLICED_FROM) return drawReviewButton(button, runToEnd(reviewCountSteps(scope)));
        runSliced(reviewCountSteps(scope), { now: () => performance.now(), later: nextTask, deferred: true, alive: () => mine === countPass }).then(
            (result) => {
                if (result && mine === countPass) drawReviewButton(button, result.value);
            },
            (error) => console.error("❌ Offene Prüfungen konnten nicht gezählt werden:", error),
        );
    }

    function drawReviewButton(button, n) {
        button.disabled = n === 0 || hooks.isAnalysisRunning?.() === true;
        button.classList.toggle("has-drafts", n > 0);
        $("reviewDraftsCount").textContent = n > 0 ? `(${n})` : "";
        button.title = state.selection?.size
            ? tr("Entwürfe und offene Web-Texte der Auswahl prüfen", "Review selected drafts and pending web copy")
            : tr("Entwürfe und offene Web-Texte der aktuellen Ansicht prüfen", "Review drafts and pending web copy in the current view");
    }

    function wire() {
        $("reviewDraftsBtn")?.addEventListener("click", () => openReviewQueue(reviewScope()));
        $("analysisCloseBtn")?.addEventListener("click", () => closeEditor());
        $("analysisCancelBtn")?.addEventListener("click", () => closeEditor());
        $("analysisSaveLocalBtn")?.addEventListener("click", () => onSave());
        $("analysisApproveBtn")?.addEventListener("click", () => onSave({ approve: true }));
        $("analysisDiscardDraftBtn")?.addEventListener("click", onDiscard);
        $("analysisReviewPrevBtn")?.addEventListener("click", () => step(-1));
        $("analysisReviewNextBtn")?.addEventListener("click", () => step(1));
        $("analysisApplyAllDraftsBtn")?.addEventListener("click", () => {
            const files = remaining().map(findGalleryFile).filter(Boolean);
            applyDrafts(files, { fromQueue: true });
        });
        $("analysisDiscardAllDraftsBtn")?.addEventListener("click", discardRemaining);
        $("lightboxEdit")?.addEventListener("click", () => {
            const entry = deps.lightbox?.()?.currentItem?.();
            if (entry) reviewImage(entry, false, { refuse: false });
        });
        $("analysisSaveBtn")?.addEventListener("click", () => writeReviewToFile("copy"));
        $("analysisEmbedOriginalBtn")?.addEventListener("click", () => writeReviewToFile("original"));
        $("analysisRetryBtn")?.addEventListener("click", () => {
            if (!editor || $("analysisRetryBtn").disabled) return;
            const mine = editor;
            const path = relativePath(mine.file.path);
            const edited = hasEdits();
            // The editor steps aside for the start dialog and comes back when it closes or the run ends.
            modal().classList.remove("active");
            hooks.openAnalysisStart?.([path], {
                matches: () => editor === mine,
                hasEdits: () => edited,
                hide: () => modal().classList.remove("active"),
                reopen: () => {
                    if (editor === mine) modal().classList.add("active");
                },
                reviewNewDraft: () => {
                    const file = findGalleryFile(path);
                    if (!file) return;
                    if (mine.queued && queue) showQueuePath(path);
                    else reviewImage(file, false, { refuse: false });
                },
            });
        });
        doc.addEventListener("keydown", (event) => {
            if (!isOpen() || $("consentModal")?.classList.contains("active")) return;
            const typing = /^(INPUT|TEXTAREA|SELECT)$/.test(doc.activeElement?.tagName ?? "");
            if (typing) return;
            if (event.key === "Escape") {
                event.preventDefault();
                closeEditor();
            } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
                event.preventDefault();
                step(event.key === "ArrowLeft" ? -1 : 1);
            }
        });
    }

    return {
        wire,
        openReviewQueue,
        reviewImage,
        reviewSingle: (path) => {
            const file = findGalleryFile(path);
            if (file) reviewImage(file, false, { refuse: false });
        },
        applySelectedDrafts: () => {
            const index = pathIndex(state.galleryData);
            applyDrafts([...(state.selection ?? [])].map((p) => index.get(relativePath(p))?.[0]).filter(Boolean));
        },
        needsReview,
        findGalleryFile,
        renderReviewButton,
        renderLightboxEdit,
        closeEditor,
        isOpen,
    };
}
