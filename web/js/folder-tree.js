// The folder panel: the folder tree and breadcrumb, with the library folder's scan and watcher beside them.
import {
    absoluteFolderPath,
    chainIndex,
    folderCount,
    folderCounts,
    folderDisplayName as displayName,
    folderFiles as filesOf,
    folderIndent,
    survivingSelection,
} from "./folder-tree-logic.js";
import { isFileCardEntry } from "./file-kinds.js";
import { createFolderScan, fillGallery } from "./folder-scan.js";
import { createFolderWatcher } from "./folder-watcher.js";

const SVG = "http://www.w3.org/2000/svg";
const CLOSED = ["M3.5 7.25h5.4l2 2h9.6v8.25a1.5 1.5 0 0 1-1.5 1.5H5a1.5 1.5 0 0 1-1.5-1.5Z", "M3.5 10.25h17"];
const OPEN = ["M3.5 10.25V7.5A1.5 1.5 0 0 1 5 6h4l2 2h7.5A1.5 1.5 0 0 1 20 9.5v.75", "M5.25 10.25H20.5l-2.65 7.1A1.75 1.75 0 0 1 16.2 18.5H4.9a1.5 1.5 0 0 1-1.45-1.88Z"];
const HOME = ["M3.5 10.5 12 3.75l8.5 6.75", "M5.5 9.5v10.25h13V9.5M9.5 19.75v-6h5v6"];

function drawnIcon(paths, className) {
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("class", `icon ${className}`);
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("focusable", "false");
    for (const d of paths) {
        const path = document.createElementNS(SVG, "path");
        path.setAttribute("d", d);
        svg.append(path);
    }
    return svg;
}

export function setupFolderTree(ctx) {
    const { state, tr, uiLocale, fileCountLabel } = ctx;
    const $ = (id) => document.getElementById(id);
    const gallery = () => ctx.gallery?.() ?? null;
    const scan = createFolderScan(ctx, { renderFolderTree, selectFolder, reselectByPath });
    const watcher = createFolderWatcher(ctx, scan);

    const expanded = new Set();
    let currentSection = null;
    const rows = new Map();

    const formatCount = (n) => Number(n).toLocaleString(uiLocale());

    function countBadge(el, count) {
        el.dataset.count = String(count);
        el.textContent = formatCount(count);
        el.title = fileCountLabel(count);
    }

    function renderFolderTree(root, { preserveExpansion = false } = {}) {
        const list = $("folderList");
        if (!list) return;
        list.replaceChildren();
        rows.clear();
        currentSection = null;
        if (!preserveExpansion) expanded.clear();
        const sticky = $("folderRootSticky");
        if (!root) {
            if (sticky) sticky.hidden = true;
            return;
        }
        if (sticky) sticky.hidden = false;
        const counts = folderCounts(state.galleryData?.images);
        const total = counts.get("/");
        const rootName = $("folderRootName");
        if (rootName) rootName.textContent = root.name ?? "";
        const rootCount = $("folderRootCount");
        if (rootCount) {
            rootCount.dataset.count = String(total);
            rootCount.textContent = formatCount(total);
        }
        refreshRootTitle();
        list.setAttribute("aria-label", root.name || tr("Ordner", "Folders"));
        for (const child of root.children ?? []) list.append(folderItem(child, 0, counts));
        if (state.selectedFolder) {
            markActive(state.selectedFolder);
            markCurrentSection(state.selectedFolder);
        }
    }

    function refreshRootTitle() {
        const button = $("folderRootAction");
        const root = state.galleryData?.folderStructure;
        if (!button || !root) return;
        const total = folderCount(state.galleryData.images, "/");
        button.title = `${root.name || tr("Bibliothek", "Library")} · ${fileCountLabel(total)}`;
    }

    function folderItem(node, level, counts) {
        const li = document.createElement("li");
        li.className = "folder-tree-entry";
        const row = document.createElement("div");
        row.className = "folder-item";
        row.dataset.level = String(level);
        row.dataset.path = node.path;
        // The first row of a path in document order, as a search of the tree would find it.
        if (!rows.has(node.path)) rows.set(node.path, row);
        row.setAttribute("role", "treeitem");
        row.tabIndex = 0;
        row.setAttribute("aria-level", String(level + 1));
        row.setAttribute("aria-selected", "false");
        row.title = node.path;
        const indent = folderIndent(level);
        row.style.setProperty("--folder-indent", `${indent}px`);
        const hasChildren = (node.children ?? []).length > 0;
        const open = expanded.has(node.path);
        let symbol;
        if (hasChildren) {
            row.setAttribute("aria-expanded", String(open));
            symbol = document.createElement("button");
            symbol.type = "button";
            symbol.className = "folder-symbol is-toggle";
            symbol.setAttribute("aria-label", tr("Ordner ein- oder ausklappen", "Expand or collapse folder"));
            symbol.title = node.name;
            symbol.tabIndex = -1;
            symbol.addEventListener("click", (event) => {
                event.stopPropagation();
                toggle(node.path);
            });
        } else {
            symbol = document.createElement("span");
            symbol.className = "folder-symbol";
            symbol.setAttribute("aria-hidden", "true");
        }
        symbol.classList.toggle("is-open", open);
        symbol.append(drawnIcon(CLOSED, "folder-closed-icon"), drawnIcon(OPEN, "folder-open-icon"));
        const name = document.createElement("span");
        name.className = "folder-name";
        name.textContent = node.name;
        const count = document.createElement("span");
        const n = counts.get(node.path) ?? 0;
        count.className = n === 0 ? "folder-count is-empty" : "folder-count";
        countBadge(count, n);
        row.append(symbol, name, count);
        ctx.visibility?.attachFolderActions(row, absoluteFolderPath(state.currentLibraryFolder, node.path), node.name);
        row.addEventListener("click", () => selectFolder(node.path));
        row.addEventListener("keydown", (event) => onRowKey(event, node, row));
        li.append(row);
        if (hasChildren) {
            const group = document.createElement("ul");
            group.className = open ? "folder-children expanded" : "folder-children";
            group.setAttribute("role", "group");
            group.style.setProperty("--folder-guide-x", `${19 + indent}px`);
            for (const child of node.children) group.append(folderItem(child, level + 1, counts));
            li.append(group);
        }
        return li;
    }

    // The gallery's indicators look a row up on every section they scroll past: a library of ten
    // thousand folders made a walk over all rows of the tree each time.
    const rowFor = (path) => {
        const row = rows.get(path);
        return row?.isConnected ? row : null;
    };

    function setExpanded(path, open) {
        if (open) expanded.add(path);
        else expanded.delete(path);
        const row = rowFor(path);
        if (!row) return;
        row.setAttribute("aria-expanded", String(open));
        row.querySelector(".folder-symbol")?.classList.toggle("is-open", open);
        row.parentElement.querySelector(":scope > .folder-children")?.classList.toggle("expanded", open);
    }
    const toggle = (path) => setExpanded(path, !expanded.has(path));

    function onRowKey(event, node, row) {
        const hasChildren = (node.children ?? []).length > 0;
        if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            selectFolder(node.path);
        } else if (event.key === "ArrowRight" && hasChildren) {
            event.preventDefault();
            if (expanded.has(node.path)) row.parentElement.querySelector(":scope > .folder-children .folder-item")?.focus();
            else setExpanded(node.path, true);
        } else if (event.key === "ArrowLeft") {
            event.preventDefault();
            if (hasChildren && expanded.has(node.path)) setExpanded(node.path, false);
            else row.parentElement.parentElement.closest("li")?.querySelector(":scope > .folder-item")?.focus();
        }
    }

    function collapseAllFolders() {
        expanded.clear();
        for (const row of document.querySelectorAll("#folderList .folder-item[aria-expanded]")) row.setAttribute("aria-expanded", "false");
        for (const el of document.querySelectorAll("#folderList .folder-symbol.is-open")) el.classList.remove("is-open");
        for (const el of document.querySelectorAll("#folderList .folder-children.expanded")) el.classList.remove("expanded");
        const body = $("folderList")?.closest(".panel-body");
        if (body) body.scrollTop = 0;
    }

    function markActive(path) {
        for (const row of document.querySelectorAll("#folderList .folder-item.active")) row.classList.remove("active");
        $("folderRootAction")?.classList.toggle("active", path === "/");
        rowFor(path)?.classList.add("active");
    }

    // The gallery marks a section on every folder it scrolls past: the rows it marked are kept, and the chain
    // comes from an index of the tree, so a mark costs the two paths instead of a walk over ten thousand rows.
    let marks = [];
    let chains = { root: undefined, of: null };
    function chainOf(path) {
        const root = state.galleryData?.folderStructure;
        if (chains.root !== root) chains = { root, of: chainIndex(root) };
        return chains.of(path);
    }
    const sectionRow = (path) => (path === "/" ? $("folderRootAction") : rowFor(path));

    function markCurrentSection(path, { ensureVisible = false } = {}) {
        const row = sectionRow(path);
        if (currentSection === path && row?.isConnected) return;
        const root = $("folderRootAction");
        for (const el of root ? [...marks, root] : marks) {
            el.classList.remove("current-section", "current-ancestor");
            el.removeAttribute("aria-current");
        }
        marks = [];
        currentSection = path;
        const chain = chainOf(path);
        for (const node of chain.slice(0, -1)) {
            const ancestor = sectionRow(node.path);
            if (!ancestor) continue;
            ancestor.classList.add("current-ancestor");
            marks.push(ancestor);
        }
        if (!row) return;
        row.classList.add("current-section");
        row.setAttribute("aria-current", "location");
        marks.push(row);
        if (!ensureVisible || path === "/") return;
        for (const node of chain.slice(1, -1)) if (!expanded.has(node.path)) setExpanded(node.path, true);
        keepInView(row);
    }

    // The gallery marks a row in the middle of its frame, after its style writes: measuring the row there
    // laid the page out ahead of the frame. A resize observer reports a newly observed row after the frame's
    // own layout and before its paint, where the row is measured at no cost and scrolled in the same frame.
    let inViewRow = null;
    const inViewWatch = new ResizeObserver(() => {
        const row = inViewRow;
        const body = row?.isConnected ? row.closest(".panel-body") : null;
        // A row of a collapsed or hidden tree is reported too, without a box: it is kept in view once the
        // tree opens and gives it one.
        if (body && row.getClientRects().length === 0) return;
        inViewWatch.disconnect();
        inViewRow = null;
        if (!body) return;
        const r = row.getBoundingClientRect();
        const b = body.getBoundingClientRect();
        if (r.top < b.top + 8) body.scrollTop -= b.top + 8 - r.top;
        else if (r.bottom > b.bottom - 8) body.scrollTop += r.bottom - (b.bottom - 8);
    });
    function keepInView(row) {
        inViewRow = row;
        inViewWatch.disconnect();
        inViewWatch.observe(row);
    }

    function selectFolder(path, { viewportAnchor = null, scanned = null } = {}) {
        if (scan.isScanLoading() && !scanned) return;
        state.selectedFolder = path;
        markActive(path);
        markCurrentSection(path, { ensureVisible: true });
        state.folderFiles = filesOf(state.galleryData?.images, path);
        const select = $("selectImagesBtn");
        if (select) select.disabled = state.folderFiles.length === 0 && (state.shownFiles ?? []).length === 0;
        const duplicatesBtn = $("duplicatesBtn");
        if (duplicatesBtn) duplicatesBtn.disabled = !state.galleryData;
        const analyze = $("analyzeBtn");
        if (analyze) analyze.disabled = !state.folderFiles.some((f) => !isFileCardEntry(f));
        renderBreadcrumb(path);
        const g = gallery();
        if (!g) return showPlainCount();
        // A new scan answer replaces the gallery's data; a folder of the same answer only refilters and redraws.
        if (scanned) return g.show(state.galleryData, { ...scanned, selectedFolder: path, viewportAnchor });
        g.showFolder(path, { viewportAnchor });
    }

    // Until the grid is there the gallery shows how many files the chosen folder holds.
    function showPlainCount() {
        const p = document.createElement("p");
        p.className = "gallery-file-count";
        p.dataset.count = String(state.folderFiles.length);
        p.textContent = fileCountLabel(state.folderFiles.length);
        fillGallery(p);
    }

    function renderBreadcrumb(path, context = null) {
        const bar = $("currentFolder");
        if (!bar) return;
        const root = state.galleryData?.folderStructure;
        if (!root) {
            bar.textContent = displayName(null, path) ?? tr("Bitte wähle einen Ordner aus", "Please select a folder");
            return;
        }
        const chain = chainOf(path);
        const parts = [];
        const separator = () => {
            const s = document.createElement("span");
            s.className = "folder-breadcrumb-separator";
            s.setAttribute("aria-hidden", "true");
            s.textContent = "›";
            return s;
        };
        chain.forEach((node, i) => {
            const last = i === chain.length - 1;
            const label = node.name || tr("Alle Dateien", "All files");
            const seg = document.createElement(last ? "span" : "button");
            seg.className = "folder-breadcrumb-segment";
            if (i === 0) {
                seg.classList.add("is-root");
                seg.append(drawnIcon(HOME, "folder-breadcrumb-home"));
            }
            if (i === chain.length - 2) seg.classList.add("is-parent");
            if (last) {
                seg.classList.add("is-current");
                seg.setAttribute("aria-current", "page");
            } else {
                seg.type = "button";
                seg.addEventListener("click", () => selectFolder(node.path));
            }
            const text = document.createElement("span");
            text.textContent = label;
            seg.append(text);
            seg.title = label;
            seg.setAttribute("aria-label", label);
            if (i > 0) parts.push(separator());
            parts.push(seg);
        });
        if (context) {
            const c = document.createElement("span");
            c.className = "folder-breadcrumb-context";
            c.textContent = context;
            parts.push(separator(), c);
        }
        bar.replaceChildren(...parts);
    }

    function folderDisplayName(path) {
        return displayName(state.galleryData?.folderStructure, path) ?? tr("Geöffneter Ordner", "Opened folder");
    }

    function refreshFolderTreeLabels() {
        refreshRootTitle();
        for (const el of document.querySelectorAll("#folderList .folder-count, #folderRootCount")) {
            const n = Number(el.dataset.count) || 0;
            el.textContent = formatCount(n);
            if (el.id !== "folderRootCount") el.title = fileCountLabel(n);
        }
        for (const el of document.querySelectorAll("#folderList .folder-symbol.is-toggle")) el.setAttribute("aria-label", tr("Ordner ein- oder ausklappen", "Expand or collapse folder"));
        if (state.selectedFolder) renderBreadcrumb(state.selectedFolder);
    }

    // After a rescan the given paths that still exist become the selection; with a gallery, those it shows.
    // The rescan's render already drew tiles and batch bar without them, so both are brought up to date.
    function reselectByPath(paths) {
        const kept = survivingSelection(new Set(paths), state.galleryData?.images);
        const g = gallery();
        const apply = () => {
            if (g?.reselect) g.reselect(kept);
            else state.selection = new Set(kept);
            ctx.hooks?.afterRender?.();
        };
        // A large library's shown files land later: select among those, not the ones drawn before.
        if (g?.afterArranged) g.afterArranged(apply);
        else apply();
        return [...state.selection];
    }

    function wire() {
        $("collapseAllFoldersBtn")?.addEventListener("click", collapseAllFolders);
        $("folderRootAction")?.addEventListener("click", () => selectFolder("/"));
    }

    return {
        scanFolder: scan.scanFolder,
        cancelScan: scan.cancelScan,
        isScanLoading: scan.isScanLoading,
        startFolderWatcher: watcher.startFolderWatcher,
        stopFolderWatcher: watcher.stopFolderWatcher,
        renderFolderTree,
        selectFolder,
        markCurrentSection,
        collapseAllFolders,
        renderBreadcrumb,
        folderFiles: (path) => filesOf(state.galleryData?.images, path),
        folderDisplayName,
        refreshFolderTreeLabels,
        reselectByPath,
        fillGallery,
        wire,
    };
}
