// The virtualised gallery: folder sections, time sections or a flat grid, drawn as one list of rows of
// which only those near the view exist as elements.
import { folderOfPath, folderSectionSteps, gridColumns, lastStartAtOrAbove, sectionStyle, timelineGroupSteps } from "./gallery-layout.js";
import { SLICED_FROM, nextTask, runSliced, runToEnd } from "./sliced.js";
import { createItemList, createRowEngine } from "./gallery-rows.js";
import { applyHeaderLayout, markGranularity, markViewMode } from "./gallery-header.js";
import { createBackground } from "./gallery-background.js";
import { adoptTileImage, createGalleryTile, newTileImage, refillGalleryTile, setTileImageSource, showTileTitle } from "./gallery-tile.js";
import { failedPreviewCardFor, previewCardFor, stripLeadingSlash } from "./file-kinds.js";
import { GRANULARITIES, VIEW_MODES } from "./storage.js";
import { PASSING_FRAMES, PRELOAD_AFTER, PRELOAD_BEFORE, SKIPPED, boxDistance, createPreloadTable, createPreloader, createThumbnailQueue, framesInView, idleSlice, preloadRowOrder, slotCount } from "./thumbnail-queue.js";
import { createBackgroundJobs, DONE_DISPLAY_MS, whenIdle } from "./background-jobs.js";
import { createScrollTiming } from "./scroll-timing.js";

const HEADER_HEIGHTS = Object.freeze({ folder: 44, year: 52, month: 40, group: 44 });
const HEADER_CLASSES = Object.freeze({
    folder: "folder-section-header",
    year: "timeline-year-header",
    month: "timeline-month-heading",
    group: "folder-section-header timeline-section-header",
});
const GAP = 16;
// Rows kept beyond the visible ones on each side.
const KEEP_ROWS = 3;
// The folder or time section under this line below the header is the current one.
const INDICATOR_BELOW_HEADER = 20;

// deps: state, tr, language(), uiLocale(), invokeCommand, localFileUrl, fileCountLabel, debounce, showToast, hooks,
// knownExtensions, writeProfileSetting, lightbox(), folders() (the folder tree: its scan state, section mark,
// breadcrumb and the follow-up scan after the EXIF indexing), filters (the filter pipeline, its empty state and
// the tag cloud: filter-bar.js). Hooks read here when other screens set them: showLibraryMap and
// resetLibraryMap (the library map view), endSelectionMode, positionFormatFilter.
export function installGallery(deps) {
    const { state, tr } = deps;
    const folders = () => deps.folders?.() ?? null;
    // A foreground scan owns the grid until its answer is shown.
    const scanLoading = () => folders()?.isScanLoading?.() === true;
    const scrollArea = document.getElementById("gallerySection");
    const grid = document.getElementById("galleryGrid");
    // The rows lie in a box of their own inside the grid: a row added to or removed from the grid itself
    // marked the grid's container for layout too, and from there the whole page (gallery.css).
    const rowsBox = document.createElement("div");
    rowsBox.className = "gallery-rows";
    // Sections in document order for the indicators: { item, path } or { item, timeLabel }.
    let sections = [];
    let sectionStarts = [];
    let mode = "flat";
    let columns = 1;
    let tile = 150;
    let statusText = "";
    // The folder last highlighted in the tree by the indicators.
    let marked = null;
    let token = 0;
    let frame = 0;
    // Tiles whose request was skipped for distance ask again once they are near the view.
    const pendingFiles = new WeakMap();
    let revision = 0;

    const queue = createThumbnailQueue({
        invoke: deps.invokeCommand,
        slots: slotCount(navigator.hardwareConcurrency),
        toUrl: (p) => deps.localFileUrl(p),
        libraryFolder: () => state.currentLibraryFolder,
        revision: () => revision,
        inShell: () => state.inShell,
        now: () => Date.now(),
        setTimer: (fn, ms) => setTimeout(fn, ms),
        clearTimer: (t) => clearTimeout(t),
    });
    const preloaded = createPreloadTable();

    // ---- status pill ----
    const pillEl = document.getElementById("scanStatus");
    let pillCancel = null;
    let pillHide = null;
    // While the duplicate search owns the pill, the folder jobs neither overwrite nor hide it.
    let duplicatesOwnPill = false;
    document.getElementById("scanStatusCancel")?.addEventListener("click", (event) => {
        event.stopPropagation();
        pillCancel?.();
    });
    const pill = {
        show(spec) {
            // A poll answered after the document was wiped for a reload finds no pill to show.
            if (!pillEl?.isConnected || (duplicatesOwnPill && spec.source !== "duplicates")) return;
            clearTimeout(pillHide);
            pillEl.hidden = false;
            pillEl.classList.toggle("is-paused", spec.state !== "running");
            pillEl.title = spec.title ?? "";
            document.getElementById("scanStatusText").textContent = spec.text;
            const detail = document.getElementById("scanStatusDetail");
            detail.textContent = spec.detail ?? "";
            detail.hidden = !spec.detail;
            const fill = document.getElementById("scanStatusFill");
            fill.classList.toggle("is-indeterminate", spec.percent == null);
            fill.style.width = spec.percent == null ? "100%" : `${spec.percent}%`;
            pillCancel = spec.cancel ?? null;
            const cancel = document.getElementById("scanStatusCancel");
            cancel.hidden = !pillCancel;
            cancel.title = tr("Abbrechen", "Cancel");
        },
        done(text, detail) {
            pill.show({ text, detail, title: detail ? `${text} · ${detail}` : text, percent: 100, state: "done" });
            pillHide = setTimeout(() => pill.hide(), DONE_DISPLAY_MS);
        },
        hide(force = false) {
            if (!pillEl || (duplicatesOwnPill && !force)) return;
            clearTimeout(pillHide);
            pillCancel = null;
            pillEl.hidden = true;
            pillEl.classList.remove("is-paused");
        },
        setDuplicatesOwner(owns) {
            duplicatesOwnPill = Boolean(owns);
        },
    };

    const jobs = createBackgroundJobs({
        invoke: deps.invokeCommand,
        tr,
        now: () => Date.now(),
        inShell: () => state.inShell,
        libraryFolder: () => state.currentLibraryFolder,
        pill,
        rescan: async (folder) =>
            (await folders()?.scanFolder(folder, { background: true, preserveFolder: true, afterExif: true })) ?? false,
        setTimer: (fn, ms) => setTimeout(fn, ms),
        clearTimer: (t) => clearTimeout(t),
        idle: (fn) => whenIdle(fn),
        warn: (...args) => console.warn(...args),
    });

    const timing = createScrollTiming({
        now: () => performance.now(),
        frame: (fn) => requestAnimationFrame(fn),
        every: (fn, ms) => {
            const id = setInterval(fn, ms);
            return () => clearInterval(id);
        },
        settled: () => {
            const area = scrollArea.getBoundingClientRect();
            return [...grid.querySelectorAll(".gallery-item img")].every((img) => {
                const r = img.getBoundingClientRect();
                const visible = r.height > 0 && r.bottom > area.top && r.top < area.bottom;
                return !visible || (img.complete && !img.classList.contains("thumb-loading") && !img.classList.contains("thumb-pending"));
            });
        },
        send: (record) => (state.inShell ? deps.invokeCommand("record_gallery_scroll", record) : null),
    });

    // ---- thumbnails ----
    // The drawn card of the file's kind, or the source file itself for kinds without one.
    function fallback(img, file) {
        const card = previewCardFor(file.path);
        if (card) {
            setTileImageSource(img, file, card);
            return;
        }
        // A file the engine cannot decode either gets the drawn card instead of the broken-image mark.
        img.onerror = () => {
            img.onerror = null;
            if (img.dataset.requestedThumbPath !== undefined && img.dataset.requestedThumbPath !== file.path) return;
            img.classList.add("thumb-failed");
            setTileImageSource(img, file, failedPreviewCardFor(file.path));
        };
        // Gallery paths are library-relative even with a leading "/".
        setTileImageSource(img, file, deps.localFileUrl(stripLeadingSlash(file.path)));
    }

    // Images showing a thumbnail, with what it was asked for: a render keeps those still current instead of
    // loading and decoding every tile again (a background rescan after each EXIF batch re-renders).
    const thumbnailOf = new WeakMap();
    const loaded = (img) => img.complete && img.naturalWidth > 0;
    // A warm image is taken over only off the page (one showing in another tile stays there), loaded or still
    // on its way: a tile that loaded the address again would make a second picture of it. One that failed
    // or was given up is left to the tile's own load and its fallback.
    const failedOrEmpty = (img) => img.complete && img.naturalWidth === 0;
    const warmReady = (img) => !img.isConnected && !failedOrEmpty(img);
    // What an image shows, while that is still the thumbnail of this revision and library; null otherwise.
    // onTheWay: one still loading that thumbnail counts too.
    function currentThumbnail(img, onTheWay = false) {
        const shown = thumbnailOf.get(img);
        if (!shown || shown.revision !== revision || shown.folder !== state.currentLibraryFolder) return null;
        if (img.dataset.requestedThumbPath !== shown.path) return null;
        return loaded(img) || (onTheWay && !img.complete && img.getAttribute("src") === shown.url) ? shown : null;
    }
    // Tiles drawn anew (a render, a new width) take over the images of their files, loaded or still on their
    // way: a fresh image would load the address a second time.
    let keptImages = null;
    function keepImages() {
        const kept = new Map();
        for (const img of grid.querySelectorAll(".gallery-item img")) {
            const shown = currentThumbnail(img, true);
            if (shown) kept.set(shown.path, { img, modifiedAt: shown.modifiedAt });
        }
        return kept.size ? kept : null;
    }
    // The image a refilled tile gave up stays warm under its address: the preload of the rows around the
    // view finds it there instead of loading it again, and a tile that scrolls back takes it over.
    function keepWarm(img) {
        const shown = img && currentThumbnail(img);
        // A tile whose thumbnail failed shows a card under another address.
        if (shown && img.getAttribute("src") === shown.url) preloaded.add(shown.url, img);
    }
    // A picture still on its way when its tile took another file is given up: its body would otherwise still
    // be fetched and handled ahead of the pictures now in view.
    const tileTimers = new WeakMap();
    function abandon(img) {
        if (!img || img.complete || !img.getAttribute("src")) return;
        delete img.dataset.requestedThumbPath;
        tileTimers.get(img)?.(false);
        img.removeAttribute("src");
    }
    // A kept image still on its way that no tile of the new layout took is given up the same way.
    function releaseKept() {
        for (const { img } of keptImages?.values() ?? []) abandon(img);
        keptImages = null;
    }

    async function showThumbnail(img, file, allowRetry = true) {
        img.dataset.requestedThumbPath = file.path;
        const folder = state.currentLibraryFolder;
        const onError = (target) => () => {
            target.onerror = null;
            if (target.dataset.requestedThumbPath !== file.path || !target.isConnected || folder !== state.currentLibraryFolder) return;
            queue.forget(file.path);
            if (allowRetry && state.inShell) showThumbnail(target, file, false);
            else fallback(target, file);
        };
        img.onerror = onError(img);
        if (!state.inShell || !folder) return fallback(img, file);
        img.classList.add("thumb-loading");
        const stopTimer = timing.tileTimer();
        const timed = (target) => {
            tileTimers.set(target, stopTimer);
            target.addEventListener("load", () => stopTimer(true), { once: true });
            target.addEventListener("error", () => stopTimer(false), { once: true });
        };
        timed(img);
        const distance = () => {
            if (!img.isConnected) return Infinity;
            if (img.dataset.requestedThumbPath !== file.path) return Infinity;
            return tileDistance(img);
        };
        // A tile drawn anew or given another file while the answer was on its way left its image in no page:
        // a picture written into it would die unshown.
        const dropped = () => {
            if (img.dataset.requestedThumbPath !== file.path) return true;
            if (img.isConnected) return false;
            stopTimer(false);
            return true;
        };
        try {
            const url = await queue.request(file.path, distance);
            if (dropped()) return;
            if (url === SKIPPED) {
                stopTimer(false);
                img.classList.add("thumb-pending");
            }
            else if (url) {
                // A warm image of the address already holds the picture: taking it over spares the tile a
                // second load of the same body.
                const warm = preloaded.take(url, warmReady);
                const shown = warm && adoptTileImage(img.parentElement, warm, file) ? warm : img;
                if (shown === warm) {
                    warm.dataset.requestedThumbPath = file.path;
                    // The tile's row and file go with the image: a retry after a failed load measures its
                    // distance by them, and one skipped for distance asks again by its file.
                    tileRows.set(warm, tileRows.get(img));
                    pendingFiles.set(warm, file);
                    if (loaded(warm)) stopTimer(true);
                    else {
                        // Still on its way: the tile's load ends, fails and falls back through it.
                        warm.onerror = onError(warm);
                        timed(warm);
                    }
                } else setTileImageSource(img, file, url);
                thumbnailOf.set(shown, { path: file.path, modifiedAt: file.modifiedAt, revision, folder, url });
            } else fallback(img, file);
        } catch {
            if (!dropped()) fallback(img, file);
        } finally {
            if (img.dataset.requestedThumbPath === file.path) img.classList.remove("thumb-loading");
        }
    }

    const preloader = createPreloader({
        queue,
        table: preloaded,
        slice: (fn) => idleSlice(fn),
        makeImage: (url) => {
            const image = newTileImage();
            image.src = url;
            return image;
        },
        loading: (image) => !image.complete && image.parentElement === null,
        giveUp: (image) => image.removeAttribute("src"),
    });
    const preload = (files, myToken, near) => preloader.run(files, () => myToken === token, near);

    // ---- filters ----
    // The shown files when the filters let every folder file through (folder sections then take whole
    // folders without a lookup per file); null otherwise.
    let unfiltered = null;
    const noteUnfiltered = () => {
        unfiltered = state.shownFiles.length === state.folderFiles.length ? state.shownFiles : null;
    };
    const applyFilters = () => {
        deps.filters.applyFilters();
        noteUnfiltered();
    };
    // A large library filters in slices and draws once the pass lands; then() follows that draw.
    function filterAndRender(options = {}, then = null) {
        deps.filters.filterShown(() => {
            noteUnfiltered();
            renderGallery(options);
        });
        // then() reads the shown files: those of a sliced grouping too, once it lands.
        if (then) afterArranged(then);
    }

    // The folders whose files make up the folder files exactly, when every one of them is shown. Noted
    // where the folder files are collected: a walk over the entries of ten thousand folders is a long task
    // of its own when the grouping starts.
    let collected = null;
    function wholeFolders() {
        if (unfiltered === null || unfiltered !== state.shownFiles) return null;
        if (collected?.data === state.galleryData && collected.folder === state.selectedFolder && collected.files === state.folderFiles) return collected.keys;
        const prefix = state.selectedFolder && state.selectedFolder !== "/" ? state.selectedFolder : null;
        const keys = new Set();
        let count = 0;
        for (const [folder, list] of Object.entries(state.galleryData?.images ?? {})) {
            if (prefix && folder !== prefix && !folder.startsWith(`${prefix}/`)) continue;
            keys.add(folder);
            count += list?.length ?? 0;
        }
        return count === state.folderFiles.length ? keys : null;
    }

    function perfLog(label, started, detail) {
        if (localStorage.getItem("perfLogs") !== "1") return;
        console.log(`[perf] ${label}: ${(performance.now() - started).toFixed(1)}ms${detail ? ` ${detail}` : ""}`);
    }

    // ---- layout into rows ----
    function measure() {
        const width = Math.max(1, grid.clientWidth || scrollArea.clientWidth);
        const styleColumns = getComputedStyle(document.documentElement).getPropertyValue("--gallery-columns");
        columns = gridColumns({ width, styleColumns, customSize: state.customThumbnailSize, gap: GAP });
        tile = Math.max(1, (width - GAP * (columns - 1)) / columns);
    }

    // What the rows of the current arrangement belong to: "folder", "timeline" or null (the flat grid).
    let rowSection = null;
    // Full rows and some headers with their short rows: a list grown item by item copies itself again and again.
    const expectedItems = (files) => Math.ceil(files / columns) + 1024;
    const addRows = (items, firstIndex, n, depth = 0) => items.addRows(firstIndex, n, columns, tile + GAP, depth);
    const addHeader = (items, header) => items.addHeader({ ...header, height: HEADER_HEIGHTS[header.kind] });

    const mapAvailable = () => typeof deps.hooks.showLibraryMap === "function";
    // A stored map mode waits for the map view; until then the gallery shows folder sections.
    const shownViewMode = () => (state.viewMode === "map" && !mapAvailable() ? "folders" : state.viewMode);

    function setCountLine(n) {
        const count = document.getElementById("imageCount");
        if (count) count.textContent = deps.fileCountLabel(n);
    }

    function arrangeMode() {
        if (deps.filters.narrowing()) return "flat";
        if (shownViewMode() === "timeline") return state.galleryData ? "timeline" : "flat";
        return state.galleryData?.folderStructure ? "folders" : "flat";
    }

    // What the folder or time sections are made from; the last grouping is kept for the same inputs, so a
    // relayout, or the render after a sliced grouping, does not group again.
    function arrangementInputs(kind) {
        return {
            kind,
            files: state.shownFiles,
            data: state.galleryData,
            folder: state.selectedFolder,
            sort: document.getElementById("sortSelect")?.value,
            granularity: state.timelineGranularity,
            language: deps.language(),
            locale: deps.uiLocale(),
            whole: kind === "folders" ? wholeFolders() : null,
        };
    }
    let arranged = null;
    const SAME_FIELDS = ["kind", "data", "folder", "sort", "granularity", "language", "locale"];
    const isArranged = (inputs) =>
        arranged !== null && SAME_FIELDS.every((k) => arranged[k] === inputs[k]) && (inputs.files === arranged.files || inputs.files === arranged.value.order);

    function arrangementSteps({ kind, files, data, folder, sort, granularity, language, locale, whole }) {
        if (kind === "folders") return folderSectionSteps(data.folderStructure, data.images, files, folder, sort, locale, whole);
        return timelineGroupSteps(files, { sort, granularity, language, locale, tr });
    }

    function arrangement(kind) {
        const inputs = arrangementInputs(kind);
        if (!isArranged(inputs)) arranged = { ...inputs, value: runToEnd(arrangementSteps(inputs)) };
        return arranged;
    }

    // The arrangement as one list of items (section headers and rows) for the row engine.
    function buildItems() {
        let items;
        sections = [];
        mode = arrangeMode();
        rowSection = mode === "folders" ? "folder" : mode === "timeline" ? "timeline" : null;
        grid.dataset.sectionMode = mode;
        grid.classList.toggle("section-view", mode !== "flat");
        scrollArea?.classList.toggle("has-folder-sections", mode === "folders");
        if (mode === "folders") {
            const { value, whole } = arrangement("folders");
            const { root, order } = value;
            state.shownFiles = order;
            if (whole) unfiltered = order;
            setCountLine(order.length);
            items = createItemList(order, expectedItems(order.length));
            const walk = (section) => {
                sections.push({ item: items.length, path: section.path });
                if (section.header) addHeader(items, { kind: "folder", depth: section.depth, label: section.name, title: section.path, count: section.total, key: `h:${section.path}`, folder: section.path });
                addRows(items, section.firstIndex, section.files.length, section.depth);
                section.children.forEach(walk);
            };
            if (root) walk(root);
        } else if (mode === "timeline") {
            const { years, order } = arrangement("timeline").value;
            state.shownFiles = order;
            setCountLine(order.length);
            items = createItemList(order, expectedItems(order.length));
            let index = 0;
            for (const year of years) {
                addHeader(items, { kind: "year", label: year.yearLabel, count: year.count, key: `y:${year.yearLabel}` });
                for (const month of year.months) {
                    if (month.heading) addHeader(items, { kind: "month", label: month.label, key: `m:${year.yearLabel}:${month.label}` });
                    for (const group of month.groups) {
                        const key = `t:${year.yearLabel}:${month.label}:${group.header}`;
                        sections.push({ item: items.length, timeLabel: group.timeLabel });
                        if (group.header) addHeader(items, { kind: "group", label: group.header, count: group.count, key: `g:${key}`, timeLabel: group.timeLabel });
                        addRows(items, index, group.count);
                        index += group.count;
                    }
                }
            }
        } else {
            items = createItemList(state.shownFiles, expectedItems(state.shownFiles.length));
            addRows(items, 0, state.shownFiles.length);
        }
        engine.setItems(items, scrollArea.clientHeight);
        sectionStarts = sections.map((s) => engine.starts[s.item] ?? engine.realHeight);
    }

    function tileOptions(file) {
        return {
            tr,
            selected: state.selection?.has?.(file.path) === true,
            canReveal: state.platformCapabilities?.revealInFileManager === true,
        };
    }

    function tileElement(file, index, reuse = null) {
        const refilled = reuse && refillGalleryTile(reuse, file, index, tileOptions(file));
        if (refilled) {
            keepWarm(refilled.previous);
            abandon(refilled.previous);
        }
        const { el, img } = refilled || createGalleryTile(file, index, tileOptions(file));
        const kept = keptImages?.get(file.path);
        if (kept && kept.modifiedAt === file.modifiedAt) {
            keptImages.delete(file.path);
            adoptTileImage(el, kept.img, file);
            return el;
        }
        pendingFiles.set(img, file);
        // Asked for once the row is placed: a detached tile has no distance to the view yet.
        img.classList.add("thumb-pending");
        return el;
    }

    // Rows take their columns and height from the grid, so a new row carries no style of its own. The
    // grid's own columns are read by the page's thumbnail-size step, which measures a grid's first column.
    function setRowShape() {
        grid.style.gridTemplateColumns = `repeat(${columns}, ${tile}px)`;
        grid.style.setProperty("--gallery-row-columns", grid.style.gridTemplateColumns);
        grid.style.setProperty("--gallery-row-height", `${tile + GAP}px`);
    }

    function namedIcon(name) {
        const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
        svg.setAttribute("class", "icon");
        svg.setAttribute("aria-hidden", "true");
        svg.setAttribute("focusable", "false");
        const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
        use.setAttribute("href", `#i-${name}`);
        svg.append(use);
        return svg;
    }

    function setSectionLook(el, depth) {
        const look = sectionStyle(depth);
        el.dataset.depth = String(Math.min(depth, 8));
        el.style.setProperty("--section-bg", look.bg);
        el.style.setProperty("--section-depth-shade", look.shade);
        el.style.setProperty("--section-depth-chroma", look.chroma);
    }

    function headerElement(item) {
        const el = document.createElement("div");
        el.className = `${HEADER_CLASSES[item.kind]} gallery-row-header`;
        if (item.kind === "month") el.append(namedIcon("calendar"));
        const name = document.createElement("span");
        name.className = "section-title";
        name.textContent = item.label;
        if (item.title) name.title = item.title;
        el.append(name);
        if (item.count != null) {
            const count = document.createElement("span");
            count.className = "section-count";
            count.textContent = deps.fileCountLabel(item.count);
            el.append(count);
        }
        if (item.timeLabel) el.dataset.timeLabel = item.timeLabel;
        if (item.folder) el.dataset.folderPath = item.folder;
        if (item.kind === "folder") setSectionLook(el, item.depth);
        return el;
    }

    const rowClass = () => (rowSection ? "gallery-row folder-section-grid" : "gallery-row");

    function rowElement(itemIndex) {
        const items = engine.items;
        const header = items.header(itemIndex);
        if (header) return headerElement(header);
        const el = document.createElement("div");
        el.className = rowClass();
        if (rowSection === "folder") setSectionLook(el, items.depth(itemIndex));
        const start = items.firstFile(itemIndex);
        for (let k = 0; k < items.fileCount(itemIndex); k += 1) {
            const tileEl = tileElement(items.file(itemIndex, k), start + k);
            tileRows.set(tileEl.querySelector("img"), itemIndex);
            el.append(tileEl);
        }
        return el;
    }

    // A row that left the view this frame takes the files of one that entered it: new elements would each
    // need a full style pass, a kept one only what changed.
    function refillRow(el, itemIndex) {
        const items = engine.items;
        const className = rowClass();
        if (el.className !== className) el.className = className;
        const depth = items.depth(itemIndex);
        if (rowSection === "folder" && el.dataset.depth !== String(Math.min(depth, 8))) setSectionLook(el, depth);
        const tiles = el.children;
        const start = items.firstFile(itemIndex);
        const n = items.fileCount(itemIndex);
        for (let k = 0; k < n; k += 1) {
            const old = tiles[k] ?? null;
            const tileEl = tileElement(items.file(itemIndex, k), start + k, old);
            if (tileEl !== old) {
                if (old) old.replaceWith(tileEl);
                else el.append(tileEl);
            }
            tileRows.set(tileEl.querySelector("img"), itemIndex);
        }
        while (tiles.length > n) tiles[tiles.length - 1].remove();
        return el;
    }

    const engine = createRowEngine({ grid, rows: rowsBox, scrollArea, make: rowElement, refill: refillRow });
    const { realOffsetAt, scrollTopFor, clampScroll, rowItemOf } = engine;

    // Thumbnail priorities use where rows stood at the last placement instead of measuring boxes, which
    // would force a layout per tile in the middle of the frame's style writes.
    const tileRows = new WeakMap();
    function tileDistance(img) {
        const i = tileRows.get(img);
        const items = engine.items;
        const view = engine.viewHeight();
        if (i === undefined || i >= items.length || grid.hidden || view <= 0) return Infinity;
        const top = engine.topInView(i);
        const height = items.height(i);
        return boxDistance({ top, bottom: top + height - GAP, width: tile, height }, { top: 0, bottom: view });
    }

    function setStatusLine(count, total) {
        const text = count >= total ? "" : tr(`Sichtbar: ${count} / ${total}`, `Visible: ${count} / ${total}`);
        if (text !== statusText) writeStatus(text, Boolean(text));
    }

    // The count changes in almost every frame of a scroll. The line's box takes its size from a copy of the
    // text with zeros for digits, which changes only with the number of digits; the text lies over it in a
    // box of its own, so a new count lays out that box alone instead of the whole page.
    function writeStatus(text, shown) {
        statusText = text;
        const line = document.getElementById("galleryRenderStatus");
        if (!line) return;
        line.textContent = text;
        const box = line.parentElement;
        const shape = text.replace(/\d/g, "0");
        if (box.dataset.shape !== shape) box.dataset.shape = shape;
        for (const el of [line, box]) if (el.hidden === shown) el.hidden = !shown;
    }

    // A sliced pass's progress in the status line; the next placement writes the line again.
    function showProgress(done, what = "filter") {
        const percent = Math.min(99, Math.floor(Math.max(0, done) * 100));
        showPassError(what === "group" ? tr(`Gruppiere… ${percent} %`, `Grouping… ${percent} %`) : tr(`Filtere… ${percent} %`, `Filtering… ${percent} %`));
    }

    // A failed filter or grouping pass: logged, in the status line and as a toast.
    function showPassFailure(error, what = "filter") {
        const reason = error?.message ?? error;
        const message = what === "group" ? tr(`Gruppieren fehlgeschlagen: ${reason}`, `Grouping failed: ${reason}`) : tr(`Filtern fehlgeschlagen: ${reason}`, `Filtering failed: ${reason}`);
        console.error(`❌ ${what === "group" ? "Gruppieren" : "Filtern"} fehlgeschlagen:`, error);
        showPassError(message);
        deps.showToast?.(message, "error");
    }

    // Also where a failed pass says so: the line would otherwise keep its last progress.
    function showPassError(text) {
        writeStatus(text, true);
    }

    // The tree marks the section once the update's style writes are all made; it measures the marked row
    // only after the frame's own layout, so the frame lays out once.
    let markQueued = false;
    function markFolder(path) {
        if (!path || path === marked) return;
        marked = path;
        if (markQueued) return;
        markQueued = true;
        queueMicrotask(() => {
            markQueued = false;
            if (marked) folders()?.markCurrentSection?.(marked, { ensureVisible: true });
        });
    }

    function setTimelineIndicator(label) {
        const box = document.getElementById("timelinePosition");
        const text = document.getElementById("timelinePositionText");
        // Written only when it changes: even an unchanged attribute restyles the header in every frame.
        if (box && box.hidden !== !label) box.hidden = !label;
        if (text && text.textContent !== label) text.textContent = label;
    }

    // Folder tree and timeline indicators: the section under the line just below the header.
    // headerHeight: read by the caller before its style writes, so this reads no layout.
    function updateIndicators(headerHeight = galleryHeaderHeight(), scrollTop = scrollArea.scrollTop, gridTop = grid.offsetTop) {
        const items = engine.items;
        if (!items.length || mode === "flat") {
            setTimelineIndicator("");
            if (state.selectedFolder) markFolder(state.selectedFolder);
            return;
        }
        const line = realOffsetAt(scrollTop, headerHeight + INDICATOR_BELOW_HEADER, gridTop);
        const s = lastStartAtOrAbove(sectionStarts, line);
        const section = sections[s];
        if (!section) return;
        if (mode === "folders") {
            setTimelineIndicator("");
            markFolder(section.path);
            return;
        }
        const end = s + 1 < sections.length ? sections[s + 1].item : items.length;
        let i = lastStartAtOrAbove(engine.starts, line);
        if (i < section.item || i >= end || !items.isRow(i)) {
            i = section.item;
            while (i < end && !items.isRow(i)) i += 1;
        }
        const file = i < items.length && items.isRow(i) ? items.file(i, 0) : null;
        if (file) markFolder(state.fileFolders?.get(file.path) ?? folderOfPath(file.path));
        setTimelineIndicator(section.timeLabel ?? "");
    }

    function galleryHeaderHeight() {
        const header = document.getElementById("galleryHeader");
        return header ? header.offsetHeight : 80;
    }

    // Every layout read comes first; after the first style write nothing below measures again.
    function update() {
        frame = 0;
        const items = engine.items;
        if (!items.length || scanLoading()) return;
        const scrollTop = scrollArea.scrollTop;
        const gridTop = grid.offsetTop;
        const view = scrollArea.clientHeight;
        const headerHeight = galleryHeaderHeight();
        gridScreenTop = gridTop - scrollTop;
        // A scroll that leaves every placed row behind (a scroll-bar drag) places the rows in view only: the
        // rows kept beyond them would be filled for this frame alone while the drag goes on. They follow in
        // the next frame.
        const jumped = scrolledSinceUpdate && engine.leavesPlaced({ scrollTop, gridTop, view });
        const { first, wanted } = engine.place({ scrollTop, gridTop, view, margin: jumped ? 0 : KEEP_ROWS * (tile + GAP) });
        if (jumped) schedule();
        let tiles = 0;
        for (const i of wanted.values()) tiles += items.fileCount(i);
        grid.classList.remove("is-rendering");
        // While the view scrolls, a tile asks for its thumbnail from its second frame near the view on:
        // tiles that a scroll-bar drag shows for one frame only cost no request, no answer and no decode.
        const scrolling = scrolledSinceUpdate;
        scrolledSinceUpdate = false;
        // The motion since the last update in real pixels, per update rather than per time: what counts is
        // how many frames still show a row.
        const realTop = realOffsetAt(scrollTop, 0, gridTop);
        const perFrame = scrolling && lastRealTop !== null ? realTop - lastRealTop : 0;
        lastRealTop = realTop;
        // Far under the height cap a wheel moves rows through the view in a frame or two: a picture asked for
        // then would arrive after its row left, dying unshown. Such rows wait until the motion slows.
        const passing = (top, height) => framesInView({ top, height }, view, perFrame) < PASSING_FRAMES;
        let waiting = false;
        for (const [key, i] of wanted) {
            if (!items.isRow(i)) continue;
            const top = engine.topInView(i);
            if (top + items.height(i) < -500 || top > view + 500) continue;
            const rushed = passing(top, items.height(i));
            for (const img of engine.element(key).querySelectorAll("img.thumb-pending")) {
                if (rushed || (scrolling && !seenNearView.has(img))) {
                    seenNearView.add(img);
                    waiting = true;
                    continue;
                }
                img.classList.remove("thumb-pending");
                showThumbnail(img, pendingFiles.get(img));
            }
        }
        if (waiting) schedule();
        // A jump's frame holds fewer rows than the view keeps; the count waits for the next frame's.
        if (!jumped) setStatusLine(tiles, state.shownFiles.length);
        updateIndicators(headerHeight, scrollTop, gridTop);
        // Rows warmed ahead would pass as fast as those in view; the preload follows once the motion slows.
        if (passing(perFrame > 0 ? view : -(tile + GAP), tile + GAP)) {
            schedule();
            return;
        }
        // Preloaded: 3 rows before and 6 after the rendered ones, asked again only when that window moved.
        const last = Math.max(...wanted.values(), first);
        const windowKey = `${token}:${first}:${last}`;
        if (windowKey === preloadedWindow) return;
        preloadedWindow = windowKey;
        const near = [];
        // A window that changed at one end only moved that way too; one that grew or shrank at both ends (the
        // frame after a jump) and a new render stand still.
        const ends = [Math.sign(first - preloadedFirst), Math.sign(last - preloadedLast)];
        const moving = token !== preloadedToken || ends[0] === -ends[1] ? 0 : ends[0] || ends[1];
        for (const i of preloadRowOrder(first, last, items.length, moving)) for (let k = 0; k < items.fileCount(i); k += 1) near.push(items.file(i, k));
        preloadedFirst = first;
        preloadedLast = last;
        preloadedToken = token;
        // The rendered rows and the warmed ones: a warm image of any other file is given up.
        const around = new Set();
        for (let i = Math.max(0, first - PRELOAD_BEFORE); i <= last + PRELOAD_AFTER && i < items.length; i += 1) for (let k = 0; k < items.fileCount(i); k += 1) around.add(items.file(i, k).path);
        preload(near, token, (path) => around.has(path));
    }
    let preloadedWindow = "";
    let preloadedFirst = 0;
    let preloadedLast = 0;
    let preloadedToken = -1;
    const seenNearView = new WeakSet();
    let scrolledSinceUpdate = false;
    // The real offset at the view's top at the last update.
    let lastRealTop = null;

    const schedule = () => {
        if (!frame) frame = requestAnimationFrame(update);
    };

    // The topmost visible tile's path and its offset under the area's top; the scroll position as fallback.
    // `shift` undoes a move of the whole grid that happened before the capture (a header that re-wrapped in
    // the same layout pass as a resize): the tiles are judged where they were.
    function captureViewportAnchor(shift = 0) {
        const area = scrollArea.getBoundingClientRect();
        let best = null;
        for (const el of grid.querySelectorAll(".gallery-item")) {
            const r = el.getBoundingClientRect();
            const top = r.top + shift;
            if (r.bottom + shift <= area.top || top >= area.bottom || r.height === 0) continue;
            if (!best || top < best.top) best = { path: el.dataset.path, top };
        }
        return { path: best?.path ?? null, offset: best ? best.top - area.top : 0, scrollTop: scrollArea.scrollTop };
    }

    // Where the grid's top stood on screen at the last drawn frame.
    let gridScreenTop = null;
    const currentGridScreenTop = () => grid.offsetTop - scrollArea.scrollTop;

    // Input on the area that moves the view, counted: a restore under way stops at it, before the engine
    // has moved the view (a programmatic write would cancel a smooth scroll). A press on the scroll bar
    // lands on the area itself, one on a tile moves nothing; keys scroll the view only when they are
    // scrolling keys and not typed into the header's fields.
    let viewInputs = 0;
    const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);
    const movesView = (event) => {
        if (event.type === "pointerdown") return event.target === scrollArea;
        if (event.type !== "keydown") return true;
        const field = event.target.isContentEditable || event.target.closest?.("input, textarea, select");
        return SCROLL_KEYS.has(event.key) && !field;
    };
    const noteViewInput = (event) => {
        if (movesView(event)) viewInputs += 1;
    };
    const near = (a, b) => Math.abs(a - b) <= 0.5;

    // Later frames repeat the restore: the engine may settle the scroll height only after layout. They stop
    // once the user moved the view, which they would undo.
    function restoreScroll(myToken, { preserveScrollTop, preserveViewportAnchor }) {
        let target;
        let frames;
        if (Number.isFinite(preserveScrollTop)) {
            target = () => preserveScrollTop;
            frames = 3;
        } else if (preserveViewportAnchor) {
            const anchor = preserveViewportAnchor;
            target = () => {
                const index = anchor.path ? state.shownFiles.findIndex((f) => f.path === anchor.path) : -1;
                const item = index < 0 ? -1 : rowItemOf(index);
                return item < 0 ? anchor.scrollTop : scrollTopFor(engine.starts[item], anchor.offset);
            };
            frames = 4;
        } else return false;
        const inputs = viewInputs;
        // Where the last step left the view: the top it wanted and the one the engine gave it.
        let wanted = null;
        let landed = null;
        // A position that is neither where the last step left it nor the engine's clamp of that (a height
        // that shrank since) is the user's.
        const moved = () => {
            const now = scrollArea.scrollTop;
            return viewInputs !== inputs || (!near(now, landed) && !near(now, clampScroll(wanted)));
        };
        const step = (left) => {
            if (myToken !== token || (wanted !== null && moved())) return;
            wanted = target();
            const top = clampScroll(wanted);
            if (!near(scrollArea.scrollTop, top)) {
                scrollArea.scrollTop = top;
                schedule();
            }
            landed = scrollArea.scrollTop;
            if (left > 1) requestAnimationFrame(() => step(left - 1));
        };
        step(frames);
        return true;
    }

    // What a redraw keeps was taken where the view stood then. Every caller takes it right before asking, so
    // it differs from the view only after a sliced pass, which lets the user scroll the rows it leaves shown:
    // keeping the old place would undo that, and the view as it stands is kept instead.
    function keptAsShown(options) {
        if (!engine.items.length) return options;
        const now = scrollArea.scrollTop;
        const anchor = options.preserveViewportAnchor;
        if (anchor && !near(anchor.scrollTop, now)) return { ...options, preserveViewportAnchor: captureViewportAnchor() };
        if (Number.isFinite(options.preserveScrollTop) && !near(options.preserveScrollTop, now)) return { ...options, preserveScrollTop: now };
        return options;
    }

    // The capped height, and the class that gives rows layers of their own where it is capped (gallery.css).
    function setGridHeight() {
        grid.style.height = `${engine.height}px`;
        grid.classList.toggle("is-scaled", engine.height < engine.realHeight);
    }

    function showEmpty() {
        grid.classList.remove("is-virtual", "is-rendering");
        grid.style.height = "";
        setStatusLine(0, 0);
        setTimelineIndicator("");
        grid.append(deps.filters.emptyState());
    }

    // options: preserveScrollTop (a scroll position), preserveViewportAnchor (from captureViewportAnchor),
    // preserveSelectionPaths (paths to select again).
    function renderGallery(options = {}) {
        // A filter pass under way draws its files once it lands.
        if (scanLoading() || deps.filters.filtering?.()) return;
        dropGroupingPass();
        if (shownViewMode() === "map") {
            deps.hooks.showLibraryMap();
            // The map shows the landed files: who waited for them need not wait for the grid.
            runArranged();
            return;
        }
        deps.hooks.resetLibraryMap?.();
        grid.hidden = false;
        if (groupInSlices(options)) return;
        options = keptAsShown(options);
        const started = performance.now();
        token += 1;
        marked = null;
        keptImages = keepImages();
        engine.removeElements();
        grid.replaceChildren();
        grid.classList.add("is-virtual");
        measure();
        buildItems();
        if (Array.isArray(options.preserveSelectionPaths)) reselect(options.preserveSelectionPaths);
        drawnFiles = state.shownFiles;
        if (!engine.items.length) {
            releaseKept();
            showEmpty();
            deps.hooks.afterRender?.();
            runArranged();
            return;
        }
        grid.classList.add("is-rendering");
        grid.append(rowsBox);
        setRowShape();
        setGridHeight();
        setStatusLine(0, state.shownFiles.length);
        if (frame) cancelAnimationFrame(frame);
        frame = 0;
        if (!restoreScroll(token, options)) scrollArea.scrollTop = 0;
        update();
        releaseKept();
        deps.hooks.afterRender?.();
        perfLog("renderGallery", started, `images=${state.shownFiles.length}`);
        runArranged();
    }

    // The files in the order the tiles on screen index them.
    let drawnFiles = [];
    // The token of a sliced grouping under way (0: none), and who waits for the files in their new order.
    let grouping = 0;
    let groupingFiles = null;
    let whenArranged = [];
    function runArranged() {
        const waiting = whenArranged;
        whenArranged = [];
        for (const fn of waiting) fn();
    }
    // Waits for a filter pass under way, then for the grouping its draw may start.
    const afterArranged = (fn) => deps.filters.afterFiltered(() => (grouping ? whenArranged.push(fn) : fn()));
    // A render or another screen taking the grid while a pass is under way: the pass's files are the newer.
    // The pass stops at its next slice.
    function dropGroupingPass() {
        if (grouping && state.shownFiles === drawnFiles) state.shownFiles = groupingFiles;
        grouping = 0;
        groupingFiles = null;
    }

    // Folder or time sections of many files are grouped in slices with the progress in the status line; the
    // grid keeps what it shows, and the shown files the order its tiles index, until the pass lands. A newer
    // render, a cleared gallery or a filter pass (whose landing draws anew) drops the pass.
    function groupInSlices(options) {
        const kind = arrangeMode();
        if (kind === "flat" || state.shownFiles.length < SLICED_FROM) return false;
        const inputs = arrangementInputs(kind);
        if (isArranged(inputs)) return false;
        token += 1;
        const mine = token;
        grouping = mine;
        groupingFiles = inputs.files;
        if (!engine.items.length) {
            grid.replaceChildren();
            grid.classList.add("is-virtual", "is-rendering");
        }
        state.shownFiles = drawnFiles;
        const started = performance.now();
        runSliced(arrangementSteps(inputs), {
            now: () => performance.now(),
            later: nextTask,
            // Started where a filter pass lands: that pass's last slice has used this task's time.
            deferred: true,
            alive: () => mine === grouping && !deps.filters.filtering?.(),
            progress: (done) => showProgress(done, "group"),
        }).then(
            (result) => {
                if (mine !== grouping) return;
                grouping = 0;
                groupingFiles = null;
                // A filter pass begun meanwhile: the tiles keep the files they index until it lands, and who
                // waited for this pass waits for that one's files (or its failure) instead.
                if (!result || deps.filters.filtering?.()) {
                    const waiting = whenArranged;
                    whenArranged = [];
                    for (const fn of waiting) afterArranged(fn);
                    return;
                }
                perfLog("grouping", started, `images=${inputs.files.length}`);
                arranged = { ...inputs, value: result.value };
                // Shown files replaced meanwhile without a render are newer than the pass's: they group anew.
                if (state.shownFiles === drawnFiles) state.shownFiles = inputs.files;
                renderGallery(options);
            },
            (error) => {
                if (mine !== grouping) return;
                grouping = 0;
                groupingFiles = null;
                grid.classList.remove("is-rendering");
                showPassFailure(error, "group");
                runArranged();
            },
        );
        return true;
    }

    function collectFolderFiles() {
        const data = state.galleryData;
        const prefix = state.selectedFolder && state.selectedFolder !== "/" ? state.selectedFolder : null;
        const lists = [];
        const keys = new Set();
        let count = 0;
        let whole = true;
        for (const [folder, list] of Object.entries(data?.images ?? {})) {
            if (prefix && folder !== prefix && !folder.startsWith(`${prefix}/`)) continue;
            if (!Array.isArray(list)) {
                // Not a list: wholeFolders() then looks at the entries itself.
                whole = false;
                continue;
            }
            lists.push(list);
            keys.add(folder);
            count += list.length;
        }
        // Sized once: pushing a million files grows and copies the list again and again.
        const files = new Array(count);
        let at = 0;
        for (const list of lists) for (let i = 0; i < list.length; i += 1) files[at++] = list[i];
        state.folderFiles = files;
        collected = whole ? { data, folder: state.selectedFolder, files, keys } : null;
    }

    const updateTagCloud = () => deps.filters.updateTagCloud();

    function refresh(options) {
        filterAndRender(options);
    }

    // Other screens fill the grid too (the scan's progress, messages): the virtual layout then steps aside,
    // so its height and scroll position do not hide what they show.
    function stepAside() {
        token += 1;
        dropGroupingPass();
        engine.clear();
        sections = [];
        grid.classList.remove("is-virtual", "is-rendering", "section-view");
        grid.style.height = "";
        grid.style.gridTemplateColumns = "";
        scrollArea.scrollTop = 0;
        setStatusLine(0, 0);
        setTimelineIndicator("");
    }
    new MutationObserver(() => {
        if (!engine.items.length) return;
        if ([...grid.children].some((el) => el !== rowsBox)) stepAside();
    }).observe(grid, { childList: true });

    // ---- controls ----
    const titleOnArrival = (event) => {
        const el = event.target.closest?.(".gallery-item");
        if (el && grid.contains(el)) showTileTitle(el, tr);
    };
    grid.addEventListener("pointerover", titleOnArrival, { passive: true });
    grid.addEventListener("focusin", titleOnArrival);
    scrollArea?.addEventListener("scroll", () => {
        timing.onScroll();
        scrolledSinceUpdate = true;
        schedule();
    }, { passive: true });
    for (const type of ["wheel", "touchstart", "keydown", "pointerdown"]) scrollArea?.addEventListener(type, noteViewInput, { passive: true });
    // ---- header, view modes and resizing ----
    const header = document.getElementById("galleryHeader");
    function applyHeader() {
        if (!header || !applyHeaderLayout(header, header.getBoundingClientRect().width)) return;
        deps.hooks.positionFormatFilter?.();
        requestAnimationFrame(() => updateIndicators());
    }

    // A new width changes the column count: the tile at the top of the view stays where it was.
    function relayout() {
        applyHeader();
        // A sliced grouping lays out at the width of the moment it lands.
        if (!engine.items.length || grid.hidden || scanLoading() || grouping) return;
        const anchor = captureViewportAnchor(gridScreenTop === null ? 0 : gridScreenTop - currentGridScreenTop());
        measure();
        buildItems();
        setRowShape();
        setGridHeight();
        keptImages = keepImages();
        engine.removeElements();
        marked = null;
        const index = anchor.path ? state.shownFiles.findIndex((f) => f.path === anchor.path) : -1;
        const item = index < 0 ? -1 : rowItemOf(index);
        if (item >= 0) scrollArea.scrollTop = clampScroll(scrollTopFor(engine.starts[item], anchor.offset));
        deps.lightbox?.()?.relayout?.();
        update();
        releaseKept();
    }
    let lastWidth = 0;
    new ResizeObserver(() => {
        const width = Math.round(scrollArea.clientWidth);
        if (width === lastWidth) return;
        lastWidth = width;
        requestAnimationFrame(relayout);
    }).observe(scrollArea);

    function markModes() {
        const mapButton = document.querySelector('#viewModeToggle [data-mode="map"]');
        if (mapButton) mapButton.hidden = !mapAvailable();
        markViewMode(document, shownViewMode());
        markGranularity(document, state.timelineGranularity);
    }

    function setViewMode(next) {
        if (!VIEW_MODES.includes(next) || (next === "map" && !mapAvailable())) return;
        if (next === state.viewMode) return;
        deps.hooks.endSelectionMode?.();
        state.viewMode = next;
        deps.writeProfileSetting?.("galleryViewMode", next);
        markModes();
        if (!state.galleryData) return;
        if (state.selectedFolder) folders()?.renderBreadcrumb?.(state.selectedFolder);
        filterAndRender();
    }

    function setTimelineGranularity(next) {
        if (!GRANULARITIES.includes(next)) return;
        state.timelineGranularity = next;
        deps.writeProfileSetting?.("timelineGranularity", next);
        markGranularity(document, next);
        if (shownViewMode() === "timeline" && state.galleryData) renderGallery();
    }

    document.getElementById("viewModeToggle")?.addEventListener("click", (event) => {
        const button = event.target.closest("[data-mode]");
        if (button) setViewMode(button.dataset.mode);
    });
    document.getElementById("timelineGranularity")?.addEventListener("click", (event) => {
        const button = event.target.closest("[data-granularity]");
        if (button) setTimelineGranularity(button.dataset.granularity);
    });
    // The markup's title lists the granularities for readers without the page; running, they are buttons.
    const timelineButton = document.querySelector('#viewModeToggle [data-mode="timeline"]');
    if (timelineButton) {
        timelineButton.setAttribute("data-title-de", "Nach Zeit gruppieren");
        timelineButton.setAttribute("data-title-en", "Group by time");
        timelineButton.title = tr("Nach Zeit gruppieren", "Group by time");
    }
    markModes();
    applyHeader();

    deps.hooks.renderGallery = () => {
        if (state.galleryData) refresh();
    };
    deps.hooks.relayoutGallery = relayout;
    deps.hooks.forgetThumbnail = (path) => {
        queue.forget(path);
        preloaded.clear();
        for (const img of grid.querySelectorAll(".gallery-item img")) if (img.dataset.requestedThumbPath === path) thumbnailOf.delete(img);
    };
    // After a background rescan: the shown files are new objects, the selection follows the paths.
    function reselect(paths) {
        const wanted = new Set(paths);
        const indexes = [];
        state.shownFiles.forEach((f, i) => wanted.has(f.path) && indexes.push(i));
        state.selection = new Set(state.shownFiles.filter((f) => wanted.has(f.path)).map((f) => f.path));
        return indexes;
    }

    const background = createBackground({
        layer: document.getElementById("backgroundImage"),
        thumbnail: (path) => queue.request(path),
        fileUrl: (path) => deps.localFileUrl(stripLeadingSlash(path)),
    });

    // The background follows folder selections, not every background rescan of the same folder.
    let pickedFor = null;
    function pickBackground() {
        pickedFor = state.selectedFolder;
        background.pick(state.shownFiles);
    }
    // After the draw, in a task of its own: the pick looks at every shown file. A pass begun meanwhile is
    // waited for (afterArranged runs at once when none is), so the pick sees the files that land.
    const pickBackgroundLater = () =>
        nextTask(() => {
            if (state.galleryData) afterArranged(pickBackground);
        });

    deps.hooks.refreshTexts?.push(() => {
        if (state.galleryData) refresh({ preserveViewportAnchor: captureViewportAnchor() });
    });

    return {
        // A scan's answer; background rescans keep the view where it was (the caller's anchor, or now). The
        // selection is the caller's: a background rescan hands its paths to reselect afterwards.
        show(galleryData, { basePath, background: quiet = false, viewportAnchor = null } = {}) {
            const anchor = quiet ? (viewportAnchor ?? captureViewportAnchor()) : null;
            if (!quiet) {
                revision += 1;
                queue.clear();
                preloaded.clear();
            }
            state.galleryData = galleryData;
            if (basePath) state.currentLibraryFolder = basePath;
            collectFolderFiles();
            const pick = !quiet || pickedFor !== state.selectedFolder;
            filterAndRender(anchor ? { preserveViewportAnchor: anchor } : {}, () => pick && pickBackgroundLater());
            // Counted once the filter pass has landed (at once for a small library): a large library's count
            // would otherwise take turns with that pass's slices and hold back the first tiles.
            deps.filters.afterFiltered(updateTagCloud);
        },
        // Another folder of the same scan was selected in the tree.
        showFolder(path, { viewportAnchor = null } = {}) {
            if (!state.galleryData) return;
            collectFolderFiles();
            filterAndRender(viewportAnchor ? { preserveViewportAnchor: viewportAnchor } : {}, pickBackgroundLater);
        },
        clear() {
            token += 1;
            grouping = 0;
            groupingFiles = null;
            drawnFiles = [];
            arranged = null;
            state.galleryData = null;
            state.folderFiles = [];
            state.shownFiles = [];
            engine.clear();
            grid.replaceChildren();
            grid.style.height = "";
            queue.clear();
            preloaded.clear();
            background.clear();
            pickedFor = null;
        },
        reselect,
        newCacheRevision() {
            revision += 1;
            queue.clear();
            preloaded.clear();
        },
        applyFilters,
        refilter: refresh,
        // For a caller that reads the shown files at once: finishes a filter pass under way.
        settleFilter: () => deps.filters.settle(),
        renderGallery,
        relayoutGallery: relayout,
        scheduleGalleryUpdate: schedule,
        captureViewportAnchor,
        // A view taken earlier (the lightbox's, on open) put back on the rows as they stand now.
        restoreViewportAnchor: (anchor) => restoreScroll(token, { preserveViewportAnchor: anchor }),
        setViewMode,
        setTimelineGranularity,
        pickBackgroundImage: (files) => background.pick(files),
        updateTagCloud,
        saveRating: (rating, entry) => deps.filters.saveRating(rating, entry),
        jobs,
        pill,
        requestThumbnail: (path, distance) => queue.request(path, distance),
        tileCount: () => grid.querySelectorAll(".gallery-item").length,
        showProgress,
        showPassFailure,
        afterArranged,
        // True while a sliced filter or grouping is under way: the tiles still show the order before it.
        arranging: () => grouping !== 0 || Boolean(deps.filters.filtering?.()),
        // The files shown once a grouping under way lands, in no particular order (the shown files otherwise).
        landingFiles: () => (grouping ? groupingFiles : state.shownFiles),
        renderToken: () => token,
    };
}
