// The virtualised gallery: folder sections, time sections or a flat grid, drawn as one list of rows of
// which only those near the view exist as elements.
import { filterFiles, isNarrowing, tagCounts } from "./filters.js";
import { folderSections, lastStartAtOrAbove, sectionStyle, timelineGroups, virtualScale } from "./gallery-layout.js";
import { SKIPPED, boxDistance, createPreloadTable, createThumbnailQueue, slotCount } from "./thumbnail-queue.js";
import { createBackgroundJobs, DONE_DISPLAY_MS, whenIdle } from "./background-jobs.js";
import { createScrollTiming } from "./scroll-timing.js";

const HEADER_HEIGHT = 44;
const GAP = 12;
const MIN_TILE = 160;
const KEEP_ROWS = 2;

// deps: state, tr, language(), uiLocale(), invokeCommand, localFileUrl, fileCountLabel, debounce, showToast, hooks.
export function installGallery(deps) {
    const { state, tr } = deps;
    const scrollArea = document.getElementById("gallerySection");
    const grid = document.getElementById("galleryGrid");
    let items = [];
    let starts = [];
    let realHeight = 0;
    let scale = virtualScale(0, 0);
    let columns = 1;
    let tile = MIN_TILE;
    let token = 0;
    let frame = 0;
    let rendered = new Map();
    // Tiles whose request was skipped for distance ask again once they are near the view.
    const pendingFiles = new WeakMap();
    let tagFilter = new Set();
    let search = "";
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
            if (!pillEl || (duplicatesOwnPill && spec.source !== "duplicates")) return;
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
        rescan: async (folder) => (await deps.hooks.rescanAfterExif?.(folder)) ?? false,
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
    function fallback(img, file) {
        img.src = deps.localFileUrl(file.path);
    }

    async function showThumbnail(img, file, allowRetry = true) {
        img.dataset.requestedThumbPath = file.path;
        const folder = state.currentLibraryFolder;
        img.onerror = () => {
            img.onerror = null;
            if (img.dataset.requestedThumbPath !== file.path || folder !== state.currentLibraryFolder) return;
            queue.forget(file.path);
            if (allowRetry && state.inShell) showThumbnail(img, file, false);
            else fallback(img, file);
        };
        if (!state.inShell || !folder) return fallback(img, file);
        img.classList.add("thumb-loading");
        const stopTimer = timing.tileTimer();
        img.addEventListener("load", () => stopTimer(true), { once: true });
        img.addEventListener("error", () => stopTimer(false), { once: true });
        const distance = () => {
            if (!img.isConnected) return Infinity;
            if (img.dataset.requestedThumbPath !== file.path) return Infinity;
            return boxDistance(img.getBoundingClientRect(), scrollArea.getBoundingClientRect());
        };
        try {
            const url = await queue.request(file.path, distance);
            if (img.dataset.requestedThumbPath !== file.path) return;
            if (url === SKIPPED) {
                stopTimer(false);
                img.classList.add("thumb-pending");
            }
            else if (url) img.src = url;
            else fallback(img, file);
        } catch {
            if (img.dataset.requestedThumbPath === file.path) fallback(img, file);
        } finally {
            if (img.dataset.requestedThumbPath === file.path) img.classList.remove("thumb-loading");
        }
    }

    function preload(files, myToken) {
        const paths = files.filter((f) => !queue.cached(f.path) || !preloaded.has(queue.cached(f.path)));
        const step = () => {
            if (myToken !== token) return;
            for (const file of paths.splice(0, 10)) {
                queue.request(file.path).then((url) => {
                    if (!url || url === SKIPPED || preloaded.has(url)) return;
                    const image = new Image();
                    image.decoding = "async";
                    image.src = url;
                    preloaded.add(url, image);
                }, () => {});
            }
            if (paths.length > 0) setTimeout(step, 50);
        };
        setTimeout(step, 50);
    }

    // ---- filters ----
    function applyFilters() {
        const started = performance.now();
        state.shownFiles = filterFiles([...state.folderFiles], {
            hiddenFormats: state.hiddenFormats,
            knownExtensions: deps.knownExtensions,
            tags: tagFilter,
            search,
            minRating: state.minimumRating,
            sort: document.getElementById("sortSelect")?.value,
            locale: deps.uiLocale(),
        });
        const count = document.getElementById("imageCount");
        if (count) {
            const n = state.folderFiles.length;
            count.textContent = deps.fileCountLabel(state.shownFiles.length) + (n !== state.shownFiles.length ? tr(` (von ${n})`, ` (of ${n})`) : "");
        }
        perfLog("applyFilters", started, `in=${state.folderFiles.length} out=${state.shownFiles.length}`);
    }

    function perfLog(label, started, detail) {
        if (localStorage.getItem("perfLogs") !== "1") return;
        console.log(`[perf] ${label}: ${(performance.now() - started).toFixed(1)}ms${detail ? ` ${detail}` : ""}`);
    }

    // ---- layout into rows ----
    function measure() {
        const width = Math.max(1, grid.clientWidth || scrollArea.clientWidth);
        const wanted = state.customThumbnailSize || MIN_TILE;
        columns = Math.max(1, Math.floor((width + GAP) / (wanted + GAP)));
        tile = (width - GAP * (columns - 1)) / columns;
    }

    function pushRows(files, firstIndex, depth, key) {
        for (let i = 0; i < files.length; i += columns) {
            items.push({ type: "row", files: files.slice(i, i + columns), index: firstIndex + i, depth, key: `${key}:${i}` });
        }
    }

    function buildItems() {
        items = [];
        const narrowing = isNarrowing({ tags: tagFilter, search, minRating: state.minimumRating });
        const sort = document.getElementById("sortSelect")?.value;
        const mode = narrowing ? "flat" : state.viewMode === "timeline" ? "timeline" : "folders";
        grid.dataset.sectionMode = mode;
        if (mode === "folders" && state.galleryData?.folderStructure) {
            const { root, order } = folderSections(state.galleryData.folderStructure, state.galleryData.images, state.shownFiles, state.selectedFolder, sort, deps.uiLocale());
            state.shownFiles = order;
            const walk = (section) => {
                if (section.header) items.push({ type: "header", depth: section.depth, label: section.name, title: section.path, count: section.total, key: `h:${section.path}`, folder: section.path });
                pushRows(section.files, section.firstIndex, section.depth, section.path);
                section.children.forEach(walk);
            };
            if (root) walk(root);
        } else if (mode === "timeline") {
            const { years, order } = timelineGroups(state.shownFiles, { sort, granularity: state.timelineGranularity, language: deps.language(), locale: deps.uiLocale(), tr });
            state.shownFiles = order;
            let index = 0;
            for (const year of years) {
                items.push({ type: "header", depth: 0, label: year.yearLabel, count: year.count, key: `y:${year.yearLabel}`, year: true, timeLabel: year.yearLabel });
                for (const month of year.months) {
                    if (month.heading) items.push({ type: "header", depth: 1, label: `📅 ${month.label}`, key: `m:${year.yearLabel}:${month.label}`, timeLabel: month.label });
                    for (const group of month.groups) {
                        if (group.header) items.push({ type: "header", depth: 2, label: group.header, count: group.files.length, key: `g:${year.yearLabel}:${month.label}:${group.header}`, timeLabel: group.timeLabel });
                        pushRows(group.files, index, 0, `t:${year.yearLabel}:${month.label}:${group.header}`);
                        index += group.files.length;
                    }
                }
            }
        } else {
            pushRows(state.shownFiles, 0, 0, "flat");
        }
        starts = [];
        let y = 0;
        for (const item of items) {
            starts.push(y);
            item.height = item.type === "header" ? HEADER_HEIGHT : tile + GAP;
            y += item.height;
        }
        realHeight = y;
        scale = virtualScale(realHeight, scrollArea.clientHeight);
    }

    function tileElement(file, index) {
        const el = document.createElement("div");
        el.className = "gallery-item";
        el.dataset.index = String(index);
        el.dataset.path = file.path;
        el.title = file.name;
        const img = document.createElement("img");
        img.alt = file.name;
        img.draggable = false;
        el.append(img);
        pendingFiles.set(img, file);
        // Asked for once the row is placed: a detached tile has no distance to the view yet.
        img.classList.add("thumb-pending");
        return el;
    }

    function itemElement(item) {
        if (item.type === "header") {
            const el = document.createElement("div");
            el.className = item.year ? "timeline-year-header gallery-row-header" : "folder-section-header gallery-row-header";
            const name = document.createElement("span");
            name.textContent = item.label;
            if (item.title) name.title = item.title;
            el.append(name);
            if (item.count != null) {
                const count = document.createElement("span");
                count.className = "section-count";
                count.textContent = deps.fileCountLabel(item.count);
                el.append(count);
            }
            return el;
        }
        const el = document.createElement("div");
        el.className = "gallery-row";
        el.style.gridTemplateColumns = `repeat(${columns}, ${tile}px)`;
        item.files.forEach((file, i) => el.append(tileElement(file, item.index + i)));
        return el;
    }

    function update() {
        frame = 0;
        if (!items.length) return;
        const view = scrollArea.clientHeight;
        const gridTop = grid.offsetTop;
        const virtualTop = Math.max(0, scrollArea.scrollTop - gridTop);
        const realTop = scale.toReal(virtualTop);
        const margin = KEEP_ROWS * (tile + GAP);
        const first = lastStartAtOrAbove(starts, realTop - margin);
        const wanted = new Map();
        for (let i = first; i < items.length && starts[i] < realTop + view + margin; i += 1) wanted.set(items[i].key, i);
        for (const [key, el] of rendered) {
            if (!wanted.has(key)) {
                el.remove();
                rendered.delete(key);
            }
        }
        // Positions are real offsets shifted by the gap between real and capped scroll positions.
        const shift = virtualTop - realTop;
        for (const [key, i] of wanted) {
            let el = rendered.get(key);
            if (!el) {
                el = itemElement(items[i]);
                rendered.set(key, el);
                grid.append(el);
            }
            el.style.transform = `translateY(${starts[i] + shift}px)`;
        }
        const band = scrollArea.getBoundingClientRect();
        for (const img of grid.querySelectorAll("img.thumb-pending")) {
            const r = img.getBoundingClientRect();
            if (r.bottom < band.top - 500 || r.top > band.bottom + 500) continue;
            img.classList.remove("thumb-pending");
            showThumbnail(img, pendingFiles.get(img));
        }
        const indicator = document.getElementById("timelinePositionText");
        if (indicator && grid.dataset.sectionMode === "timeline") {
            let h = first;
            while (h > 0 && items[h].type !== "header") h -= 1;
            const label = items[h]?.timeLabel ? `📅 ${items[h].timeLabel}` : "";
            if (indicator.textContent !== label) indicator.textContent = label;
        }
        const last = Math.max(...wanted.values(), first);
        const nextRows = items.slice(last + 1, last + 7).filter((it) => it.type === "row").flatMap((it) => it.files);
        preload(nextRows, token);
    }

    const schedule = () => {
        if (!frame) frame = requestAnimationFrame(update);
    };

    function renderGallery({ keepScroll = false } = {}) {
        const started = performance.now();
        const top = scrollArea.scrollTop;
        token += 1;
        grid.replaceChildren();
        rendered = new Map();
        grid.classList.add("is-virtual");
        measure();
        buildItems();
        if (!items.length) {
            grid.classList.remove("is-virtual");
            grid.style.height = "";
            const empty = document.createElement("div");
            empty.className = "gallery-empty";
            empty.textContent = state.folderFiles.length === 0
                ? tr("📂 Keine unterstützten Dateien gefunden", "📂 No supported files found")
                : tr("Keine Dateien entsprechen den aktiven Filtern.", "No files match the active filters.");
            grid.append(empty);
            return;
        }
        grid.style.height = `${scale.height}px`;
        if (!keepScroll) scrollArea.scrollTop = 0;
        else scrollArea.scrollTop = top;
        if (frame) cancelAnimationFrame(frame);
        frame = 0;
        update();
        perfLog("renderGallery", started, `images=${state.shownFiles.length}`);
    }

    function collectFolderFiles() {
        const data = state.galleryData;
        const prefix = state.selectedFolder && state.selectedFolder !== "/" ? state.selectedFolder : null;
        const files = [];
        for (const [folder, list] of Object.entries(data?.images ?? {})) {
            if (!prefix || folder === prefix || folder.startsWith(`${prefix}/`)) for (const file of list) files.push(file);
        }
        state.folderFiles = files;
    }

    function updateTagCloud() {
        const section = document.getElementById("tagCloudSection");
        const cloud = document.getElementById("tagCloud");
        if (!section || !cloud || !state.galleryData) return;
        const tags = tagCounts(state.galleryData);
        section.hidden = tags.length === 0;
        if (tags.length === 0) return;
        const list = document.createDocumentFragment();
        for (const { tag, count } of tags) {
            const button = document.createElement("button");
            button.type = "button";
            button.className = "tag-cloud-item";
            button.dataset.tag = tag;
            button.textContent = `${tag} (${count})`;
            button.classList.toggle("active", tagFilter.has(tag));
            list.append(button);
        }
        cloud.replaceChildren(list);
    }

    function refresh(options) {
        applyFilters();
        renderGallery(options);
    }

    // ---- controls ----
    scrollArea?.addEventListener("scroll", () => {
        timing.onScroll();
        schedule();
    }, { passive: true });
    // A new width changes the column count: the file at the top of the view stays in view.
    let lastWidth = 0;
    function relayout() {
        if (!items.length) return;
        const anchor = firstVisibleIndex();
        measure();
        buildItems();
        grid.style.height = `${scale.height}px`;
        for (const el of rendered.values()) el.remove();
        rendered = new Map();
        const row = items.findIndex((it) => it.type === "row" && anchor >= it.index && anchor < it.index + it.files.length);
        if (row >= 0) scrollArea.scrollTop = grid.offsetTop + scale.toVirtual(starts[row]);
        update();
    }
    new ResizeObserver(() => {
        const width = Math.round(scrollArea.clientWidth);
        if (width === lastWidth) return;
        lastWidth = width;
        requestAnimationFrame(relayout);
    }).observe(scrollArea);

    function firstVisibleIndex() {
        const realTop = scale.toReal(Math.max(0, scrollArea.scrollTop - grid.offsetTop));
        for (let i = lastStartAtOrAbove(starts, realTop); i < items.length; i += 1) if (items[i].type === "row") return items[i].index;
        return 0;
    }

    const searchInput = document.getElementById("searchInput");
    const clearSearch = document.getElementById("clearSearchBtn");
    searchInput?.addEventListener("input", deps.debounce(() => {
        search = searchInput.value.trim();
        clearSearch.hidden = !search;
        if (state.galleryData) refresh();
    }, 300));
    clearSearch?.addEventListener("click", () => {
        searchInput.value = "";
        search = "";
        clearSearch.hidden = true;
        if (state.galleryData) refresh();
    });
    const clearTags = document.getElementById("clearTagFilter");
    document.getElementById("tagCloud")?.addEventListener("click", (event) => {
        const button = event.target.closest(".tag-cloud-item");
        if (!button) return;
        const tag = button.dataset.tag;
        if (tagFilter.has(tag)) tagFilter.delete(tag);
        else tagFilter.add(tag);
        button.classList.toggle("active", tagFilter.has(tag));
        if (clearTags) clearTags.hidden = tagFilter.size === 0;
        refresh();
    });
    clearTags?.addEventListener("click", () => {
        tagFilter = new Set();
        for (const b of document.querySelectorAll(".tag-cloud-item.active")) b.classList.remove("active");
        clearTags.hidden = true;
        refresh();
    });

    deps.hooks.renderGallery = () => {
        if (state.galleryData) refresh();
    };
    deps.hooks.relayoutGallery = relayout;
    deps.hooks.forgetThumbnail = (path) => {
        queue.forget(path);
        preloaded.clear();
    };
    // The lightbox's stars: a file that no longer passes the filters closes the lightbox.
    deps.hooks.setRating = async (file, rating) => {
        const result = await saveRating(file, rating);
        if (!result.changed) return;
        const lightbox = deps.lightbox?.();
        if (!lightbox?.isOpen()) return;
        const index = state.shownFiles.findIndex((f) => f.path === file.path);
        if (index < 0) lightbox.close();
        else lightbox.setFiles(state.shownFiles);
    };

    let savingRating = false;
    async function saveRating(file, rating) {
        if (savingRating || !file) return { changed: false };
        const next = Math.min(5, Math.max(0, Number.parseInt(rating, 10) || 0));
        const old = Math.min(5, Math.max(0, Number.parseInt(file.rating, 10) || 0));
        if (next === old) return { changed: false };
        if (!state.inShell || !state.currentLibraryFolder) {
            deps.showToast("Bewertungen können nur in der Desktop-App gespeichert werden.", "error");
            return { changed: false };
        }
        savingRating = true;
        try {
            await deps.invokeCommand("set_image_rating", { basePath: state.currentLibraryFolder, imagePath: file.path, rating: next });
            file.rating = next;
            refresh({ keepScroll: true });
            deps.showToast(tr("Bewertung lokal gespeichert. Original unverändert.", "Rating saved locally. Original unchanged."), "success");
            return { changed: true, shown: state.shownFiles.some((f) => f.path === file.path) };
        } catch (error) {
            console.error("❌ Bewertung konnte nicht gespeichert werden:", error);
            deps.showToast(`Bewertung konnte nicht gespeichert werden: ${error}`, "error");
            return { changed: false, error: String(error) };
        } finally {
            savingRating = false;
        }
    }

    return {
        // The selection is the caller's: a background rescan hands its paths to reselect afterwards.
        show(galleryData, { basePath, background = false } = {}) {
            if (!background) {
                revision += 1;
                queue.clear();
                preloaded.clear();
            }
            state.galleryData = galleryData;
            if (basePath) state.currentLibraryFolder = basePath;
            collectFolderFiles();
            updateTagCloud();
            applyFilters();
            renderGallery({ keepScroll: background });
        },
        clear() {
            token += 1;
            state.galleryData = null;
            state.folderFiles = [];
            state.shownFiles = [];
            items = [];
            rendered = new Map();
            grid.replaceChildren();
            grid.style.height = "";
            queue.clear();
            preloaded.clear();
        },
        // After a background rescan: the shown files are new objects, the selection follows the paths.
        reselect(paths) {
            const wanted = new Set(paths);
            const indexes = [];
            state.shownFiles.forEach((f, i) => wanted.has(f.path) && indexes.push(i));
            state.selection = new Set(state.shownFiles.filter((f) => wanted.has(f.path)).map((f) => f.path));
            return indexes;
        },
        newCacheRevision() {
            revision += 1;
            queue.clear();
            preloaded.clear();
        },
        applyFilters,
        renderGallery,
        updateTagCloud,
        saveRating,
        jobs,
        pill,
        requestThumbnail: (path, distance) => queue.request(path, distance),
        tileCount: () => grid.querySelectorAll(".gallery-item").length,
    };
}
