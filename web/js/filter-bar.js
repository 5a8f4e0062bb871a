// The filter pipeline on the page and the controls feeding it: search field, tag cloud, format filter, the
// gallery's empty state, and saving a file's rating from the lightbox.
import { emptyStateKind, emptyStateText, filterFileSteps, filterFiles, isNarrowing, searchTextSteps, tagCountSteps, tagCounts, toggled } from "./filters.js";
import { SLICED_FROM, nextTask, runSliced, runToEnd } from "./sliced.js";
import { buildLightboxRating } from "./ratings.js";
import { normalizeRating } from "./sorting.js";
import { createFormatFilter } from "./format-filter.js";

// deps: { state, tr, uiLocale, fileCountLabel, debounce, showToast, invokeCommand, readProfileSetting,
//         writeProfileSetting, knownExtensions, categories, hooks, lightbox() (its api), gallery() }
export function createFilters(deps, doc = document) {
    const { state, tr } = deps;
    const $ = (id) => doc.getElementById(id);
    let savingRating = false;

    const gallery = () => deps.gallery?.() ?? null;
    const sortMode = () => $("sortSelect")?.value;

    function perfLog(label, started, detail) {
        if (deps.readAppSetting?.("perfLogs") !== "1") return;
        console.log(`[perf] ${label}: ${(performance.now() - started).toFixed(1)}ms${detail ? ` ${detail}` : ""}`);
    }

    const narrowing = () => isNarrowing({ tags: state.tagFilter, search: state.searchText, minRating: state.minimumRating });

    const currentFilter = () => ({
        hiddenFormats: state.hiddenFormats,
        knownExtensions: deps.knownExtensions,
        tags: state.tagFilter,
        search: state.searchText,
        minRating: state.minimumRating,
        sort: sortMode(),
        locale: deps.uiLocale(),
    });
    // Every pass takes a number: a sliced pass whose number is no longer the last one drops its result.
    let pass = 0;

    function applyFilters() {
        pass += 1;
        const started = performance.now();
        running = null;
        // filterFiles filters into a new list before sorting it, so the folder files need no copy.
        showFiltered(filterFiles(state.folderFiles, currentFilter()), started);
        runWaiting();
    }

    function showFiltered(files, started) {
        state.shownFiles = files;
        // The lightbox keeps showing the same file when the list is re-sorted or re-filtered.
        const lightbox = deps.lightbox?.();
        if (lightbox?.isOpen()) {
            lightbox.setFiles(state.shownFiles);
            lightbox.currentItem();
        }
        const count = $("imageCount");
        if (count) {
            const n = state.folderFiles.length;
            const shown = state.shownFiles.length;
            count.textContent = deps.fileCountLabel(shown) + (n !== shown ? tr(` (von ${n})`, ` (of ${n})`) : "");
        }
        perfLog("applyFilters", started, `in=${state.folderFiles.length} out=${state.shownFiles.length}`);
    }

    // Filters the folder files into the shown files; a large library in slices, with its progress in the
    // status line. done() draws what landed; a pass overtaken by a newer one drops its done. Who waits through
    // afterFiltered runs once the newest pass lands, or fails (the list shown before then stays).
    let waiting = [];
    let running = null;

    function filterShown(done = null) {
        pass += 1;
        const mine = pass;
        const files = state.folderFiles;
        const started = performance.now();
        if (files.length < SLICED_FROM) {
            running = null;
            land(filterFiles(files, currentFilter()), started, done);
            return;
        }
        // The result is kept apart: a pass done in its first slice lands only after the current task.
        const kept = {};
        const steps = (function* () {
            try {
                kept.value = yield* filterFileSteps(files, currentFilter());
            } catch (error) {
                // Kept for settle(): a generator that threw ends as if done.
                kept.error = error;
                throw error;
            }
            return kept.value;
        })();
        running = { steps, kept, started, done };
        runSliced(steps, {
            now: () => performance.now(),
            later: nextTask,
            // The caller (a scan answer, a click) has drawn nothing yet: its own work ends first.
            deferred: true,
            alive: () => mine === pass && files === state.folderFiles,
            progress: (fraction) => gallery()?.showProgress?.(fraction),
        }).then(
            (result) => {
                if (mine !== pass) return;
                running = null;
                // The folder files replaced without a new pass: nothing of this one is worth showing.
                if (!result) return runWaiting();
                land(result.value, started, done);
            },
            (error) => {
                if (mine !== pass) return;
                running = null;
                failed(error);
            },
        );
    }

    function failed(error) {
        const g = gallery();
        if (g?.showPassFailure) g.showPassFailure(error, "filter");
        else console.error("❌ Filtern fehlgeschlagen:", error);
        runWaiting();
    }

    function land(files, started, done) {
        showFiltered(files, started);
        done?.();
        runWaiting();
    }

    function runWaiting() {
        const now = waiting;
        waiting = [];
        for (const fn of now) fn();
    }

    const afterFiltered = (fn) => (running ? waiting.push(fn) : fn());

    // For a caller that must read the shown files now: a pass under way is finished at once.
    function settle() {
        if (!running) return;
        const { steps, kept, started, done } = running;
        pass += 1;
        running = null;
        // The pass's own fault, here or in a slice before, ends it as the sliced run would have.
        try {
            runToEnd(steps);
        } catch {
            // kept.error holds it.
        }
        if ("error" in kept) return failed(kept.error);
        land(kept.value, started, done);
    }

    function refresh(options, then = null) {
        if (!state.galleryData) return void then?.();
        filterShown(() => gallery()?.renderGallery(options));
        // The arrangement may have put the shown files into display order; a large one lands later.
        const arranged = () => {
            const lightbox = deps.lightbox?.();
            if (lightbox?.isOpen()) lightbox.setFiles(state.shownFiles);
            then?.();
        };
        const g = gallery();
        if (g?.afterArranged) g.afterArranged(arranged);
        else afterFiltered(arranged);
    }

    // ---- empty state ----

    function emptyState() {
        const hidden = [...deps.knownExtensions].filter((ext) => state.hiddenFormats.has(ext)).length;
        const box = doc.createElement("div");
        box.className = "gallery-empty";
        const message = doc.createElement("p");
        message.className = "gallery-empty-message";
        message.textContent = emptyStateText(emptyStateKind(state.folderFiles.length, hidden, deps.knownExtensions.size), tr);
        box.append(message);
        if (hidden > 0) {
            const reset = doc.createElement("button");
            reset.type = "button";
            reset.className = "format-filter-reset-btn secondary-btn";
            reset.dataset.action = "show-all-formats";
            reset.textContent = tr("Alle Formate anzeigen", "Show all formats");
            reset.addEventListener("click", (event) => {
                event.stopPropagation();
                formats.setAllFormatsVisible(true);
            });
            box.append(reset);
        }
        return box;
    }

    // ---- format filter ----

    const formats = createFormatFilter(
        {
            state,
            tr,
            uiLocale: deps.uiLocale,
            categories: deps.categories,
            writeProfileSetting: deps.writeProfileSetting,
            closeProfileMenu: deps.closeProfileMenu,
            onChange: () => {
                // Unlike the narrowing filters, a format change does not carry the selection over.
                if (deps.hooks.clearSelection) deps.hooks.clearSelection();
                else state.selection.clear();
                if (!state.galleryData) return;
                refresh(undefined, () => {
                    const select = $("selectImagesBtn");
                    if (select) select.disabled = state.shownFiles.length === 0;
                });
            },
        },
        doc,
    );

    // ---- tag cloud ----

    // Counting a large library's tags takes a task of its own, in slices: the newest count wins.
    let tagPass = 0;
    function updateTagCloud() {
        tagPass += 1;
        const mine = tagPass;
        const started = performance.now();
        if (!$("tagCloudSection") || !$("tagCloud")) return;
        const data = state.galleryData;
        if (!data) return perfLog("updateTagCloud", started, "no data");
        let files = 0;
        for (const list of Object.values(data.images ?? {})) files += list?.length ?? 0;
        if (files < SLICED_FROM) return drawTagCloud(tagCounts(data), started);
        runSliced(tagCountSteps(data), { now: () => performance.now(), later: nextTask, deferred: true, alive: () => mine === tagPass && data === state.galleryData }).then(
            (result) => {
                if (result && mine === tagPass) drawTagCloud(result.value, started);
            },
            (error) => console.error("❌ Tags konnten nicht gezählt werden:", error),
        );
    }

    function drawTagCloud(tags, started) {
        const section = $("tagCloudSection");
        const cloud = $("tagCloud");
        if (!section || !cloud) return;
        section.hidden = tags.length === 0;
        if (tags.length === 0) return perfLog("updateTagCloud", started, "0 tags");
        const buttons = tags.map(({ tag, count }) => {
            const button = doc.createElement("button");
            button.type = "button";
            button.className = "tag-cloud-item";
            button.dataset.tag = tag;
            button.textContent = `${tag} (${count})`;
            button.classList.toggle("active", state.tagFilter.has(tag));
            return button;
        });
        cloud.replaceChildren(...buttons);
        perfLog("updateTagCloud", started, `tags=${tags.length}`);
    }

    function onTagClick(event) {
        // The clicked element itself: a tag's text never becomes part of a selector.
        const button = event.target.closest(".tag-cloud-item");
        if (!button) return;
        const tag = button.dataset.tag;
        state.tagFilter = toggled(state.tagFilter, tag);
        button.classList.toggle("active", state.tagFilter.has(tag));
        const clear = $("clearTagFilter");
        if (clear) clear.hidden = state.tagFilter.size === 0;
        refresh();
    }

    function clearTagFilter() {
        state.tagFilter = new Set();
        for (const button of $("tagCloud")?.querySelectorAll(".tag-cloud-item.active") ?? []) button.classList.remove("active");
        const clear = $("clearTagFilter");
        if (clear) clear.hidden = true;
        refresh();
    }

    // ---- search ----

    function setSearch(text) {
        state.searchText = String(text ?? "").trim();
        const clear = $("clearSearchBtn");
        if (clear) clear.hidden = !state.searchText;
        refresh();
    }

    // The first letter typed starts preparing a large library's names for the search, in slices, so the
    // pass after the typing pause finds them ready or carries on where this one stands.
    let warming = null;
    function warmSearch() {
        const files = state.folderFiles;
        if (files.length < SLICED_FROM || warming === files) return;
        warming = files;
        const done = () => {
            if (warming === files) warming = null;
        };
        runSliced(searchTextSteps(files), { now: () => performance.now(), later: nextTask, deferred: true, alive: () => files === state.folderFiles }).then(done, (error) => {
            done();
            console.error("❌ Suche konnte nicht vorbereitet werden:", error);
        });
    }

    // ---- rating ----

    function drawLightboxRating(entry) {
        const row = $("lightboxRating");
        if (row && entry) buildLightboxRating(row, tr, { name: entry.name || entry.path, rating: entry.rating, saving: savingRating });
    }

    async function saveRating(rating, entry) {
        const lightbox = deps.lightbox?.();
        const file = entry ?? lightbox?.currentItem();
        if (savingRating || !file) return;
        const next = normalizeRating(rating);
        if (next === normalizeRating(file.rating)) return;
        if (!state.inShell || !state.currentLibraryFolder) {
            deps.showToast("Bewertungen können nur in der Desktop-App gespeichert werden.", "error");
            return;
        }
        savingRating = true;
        drawLightboxRating(file);
        try {
            await deps.invokeCommand("set_image_rating", { basePath: state.currentLibraryFolder, imagePath: file.path, rating: next });
        } catch (error) {
            console.error("❌ Bewertung konnte nicht gespeichert werden:", error);
            deps.showToast(`Bewertung konnte nicht gespeichert werden: ${error}`, "error");
            savingRating = false;
            redrawLightbox();
            return;
        }
        file.rating = next;
        const top = $("gallerySection")?.scrollTop ?? 0;
        refresh({ keepScroll: true, preserveScrollTop: top }, () => {
            const open = deps.lightbox?.();
            if (open?.isOpen() && !state.shownFiles.some((f) => f.path === file.path)) open.close();
        });
        // The new rating shows at once; its buttons stay disabled while the sync into the file runs.
        redrawLightbox();
        try {
            await syncRatingToOriginal(file, next);
        } finally {
            savingRating = false;
            redrawLightbox();
        }
    }

    function redrawLightbox() {
        const lightbox = deps.lightbox?.();
        const entry = lightbox?.isOpen() ? lightbox.currentItem() : null;
        if (!entry) return;
        drawLightboxRating(entry);
        lightbox.redrawInfo?.();
    }

    async function syncRatingToOriginal(file, rating) {
        const write = deps.hooks.writeMetadataToOriginals;
        if (deps.readProfileSetting("syncRatingsToOriginal") !== "1" || typeof write !== "function") {
            deps.showToast(tr("Bewertung lokal gespeichert. Original unverändert.", "Rating saved locally. Original unchanged."), "success");
            return;
        }
        try {
            const result = await write({ [file.path]: { rating } });
            if (result) deps.showToast(tr("Bewertung lokal und als XMP im gesicherten Original gespeichert.", "Rating saved locally and as XMP in the backed-up original."), "success");
            else deps.showToast(tr("Bewertung lokal gespeichert; XMP-Synchronisation abgebrochen.", "Rating saved locally; XMP synchronisation cancelled."), "success");
        } catch (error) {
            const message = error?.message ?? String(error);
            deps.showToast(tr(`Bewertung lokal gespeichert; XMP-Synchronisation fehlgeschlagen: ${message}`, `Rating saved locally; XMP synchronisation failed: ${message}`), "error");
        }
    }

    // ---- wiring ----

    function wire() {
        formats.wire();
        const input = $("searchInput");
        input?.addEventListener("input", warmSearch);
        input?.addEventListener("input", deps.debounce(() => setSearch(input.value), 300));
        $("clearSearchBtn")?.addEventListener("click", () => {
            if (input) input.value = "";
            setSearch("");
        });
        $("tagCloud")?.addEventListener("click", onTagClick);
        $("clearTagFilter")?.addEventListener("click", clearTagFilter);
        deps.hooks.setRating = (entry, rating) => saveRating(rating, entry);
        deps.hooks.positionFormatFilter = () => formats.position();
    }

    return {
        wire,
        refreshTexts: () => formats.refreshTexts(),
        applyFilters,
        filterShown,
        afterFiltered,
        settle,
        filtering: () => running !== null,
        narrowing,
        emptyState,
        updateTagCloud,
        saveRating,
        setAllFormatsVisible: formats.setAllFormatsVisible,
        setCategoryVisible: formats.setCategoryVisible,
        setFormatVisible: formats.setFormatVisible,
        formats,
    };
}
