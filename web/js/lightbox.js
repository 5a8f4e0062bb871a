// The full-window viewer: one entry of a list at a time, zoom and pan, view rotation with its lossless save,
// the info panel, and the video player over the same picture area.
import { isArchiveEntry, isEditableImageEntry, isFileCardEntry, isVideoEntry, isViewerModelEntry, stripLeadingSlash } from "./file-kinds.js";
import { formatCoordinates, formatDimensions, infoRows, validPoint } from "./info-format.js";
import {
    CLICK_SUPPRESS_MS,
    INFO_WIDTH,
    PAN_THRESHOLD,
    clampInfoWidth,
    clampPan,
    clickThird,
    clickZone,
    fitScale,
    maxInfoWidth,
    normalizeWheelDelta,
    quarterTurns,
    rotated,
    rotationFit,
    sourceTransform,
    wheelZoom,
    zoomAbout,
} from "./lightbox-geometry.js";
import { View as PanoramaView } from "./panorama-view.js";
import { buildLightboxRating } from "./ratings.js";
import { localFileUrl } from "./urls.js";
import { createVideoPlayer } from "./video-player.js";

const isJpeg = (entry) => {
    const ext = String(entry?.fileExtension || /\.([^.]+)$/.exec(entry?.name ?? "")?.[1] || "").toLowerCase();
    return ext === "jpg" || ext === "jpeg";
};

// `page`: { tr, uiLocale, state, invokeCommand, showToast, confirmExpertMetadataWrite, mediaUrl, external,
// readProfileSetting, writeProfileSetting, onRotationSaved(path), setRating(entry, n), renderToken(),
// galleryScroll: { get() the view as an anchor with its scrollTop, restore(anchor) } }
export function createLightbox(page, doc = document) {
    const { tr, state } = page;
    const win = doc.defaultView;
    const $ = (id) => doc.getElementById(id);
    let root, container, canvas, image, panel, footer;
    const lb = {
        files: [],
        index: 0,
        basePath: "",
        zoom: 1,
        pan: { x: 0, y: 0 },
        rotation: 0,
        saving: false,
        gesture: null,
        suppressUntil: 0,
        pointer: null,
        infoWidth: INFO_WIDTH.fallback,
        // A temporary list shown instead of the gallery's: what it replaced and what to run on close.
        group: null,
        // Where the gallery stood when the lightbox opened, to go back there on close.
        gallery: null,
    };

    const isOpen = () => root?.classList.contains("active") === true;
    const current = () => lb.files[lb.index] ?? null;
    const absolutePath = (entry) => `${lb.basePath.replace(/\/$/, "")}/${stripLeadingSlash(entry.path)}`;
    const showingVideo = () => root.classList.contains("video-active");
    const showingPanorama = () => root.classList.contains("panorama-active");
    let panorama = null;

    const player = createVideoPlayer(
        {
            tr,
            invokeCommand: page.invokeCommand,
            mediaUrl: page.mediaUrl,
            absolutePath,
            currentEntry: () => (isOpen() ? current() : null),
            openExternally: (entry) => page.external.openExternally(entry),
            onEscape: () => escape(),
            onMetadata: (video) => {
                if (video.dataset.path === current()?.path) setDimensions(video.videoWidth, video.videoHeight);
                applyTransform();
            },
        },
        doc,
    );

    // ---- geometry ----------------------------------------------------------------------------------------

    function viewportBox() {
        const el = showingVideo() ? $("lightboxVideoViewport") : container;
        const box = el.getBoundingClientRect();
        if (box.width > 0 && box.height > 0) return box;
        return { left: 0, top: 0, width: win.innerWidth, height: win.innerHeight };
    }

    function mediaSize() {
        if (showingVideo()) return { width: player.element.videoWidth, height: player.element.videoHeight };
        return { width: image.naturalWidth, height: image.naturalHeight };
    }

    function applyTransform() {
        const box = viewportBox();
        const viewport = { width: box.width, height: box.height };
        lb.pan = clampPan(lb.pan, viewport, mediaSize(), showingVideo() ? 0 : lb.rotation, lb.zoom);
        if (showingVideo()) {
            player.element.style.transform = sourceTransform({ pan: lb.pan, rotation: 0, scale: lb.zoom });
        } else {
            const media = mediaSize();
            const scale = fitScale(viewport, media) * rotationFit(viewport, media, lb.rotation) * lb.zoom;
            canvas.style.transform = sourceTransform({ pan: lb.pan, rotation: lb.rotation, scale });
        }
        const badge = $("lightboxZoomLevel");
        badge.textContent = `${Math.round(lb.zoom * 100)} %`;
        badge.hidden = !(lb.zoom > 1);
        container.classList.toggle("zoomed", lb.zoom > 1);
    }

    function resetZoom() {
        lb.zoom = 1;
        lb.pan = { x: 0, y: 0 };
        endGesture();
        applyTransform();
    }

    function updateLayout() {
        const hidden = panel.classList.contains("hidden");
        root.style.setProperty("--lightbox-panel-width", hidden ? "0px" : `${lb.infoWidth}px`);
        const footerHeight = Math.ceil(footer.getBoundingClientRect().height);
        if (footerHeight > 0) root.style.setProperty("--lightbox-footer-height", `${footerHeight}px`);
        if (isOpen()) applyTransform();
    }

    // ---- info panel --------------------------------------------------------------------------------------

    function setInfoWidth(width, store) {
        lb.infoWidth = clampInfoWidth(width, win.innerWidth);
        const handle = $("lightboxInfoResize");
        handle.setAttribute("aria-valuemin", String(INFO_WIDTH.min));
        handle.setAttribute("aria-valuemax", String(maxInfoWidth(win.innerWidth)));
        handle.setAttribute("aria-valuenow", String(Math.round(lb.infoWidth)));
        if (store) page.writeProfileSetting("lightboxInfoWidth", String(Math.round(lb.infoWidth)));
        updateLayout();
    }

    function setInfoPanelVisible(visible) {
        panel.classList.toggle("hidden", !visible);
        panel.setAttribute("aria-hidden", String(!visible));
        const toggle = $("lightboxToggleInfo");
        toggle.classList.toggle("info-hidden", !visible);
        toggle.setAttribute("aria-pressed", String(visible));
        updateLayout();
    }

    function setDimensions(width, height) {
        const text = formatDimensions(width, height, page.uiLocale());
        const value = doc.querySelector('#imageInfo [data-info-key="dimensions"] .info-value');
        if (text && value) {
            value.textContent = text;
            value.title = text;
        }
    }

    function folderLabel(entry) {
        const path = stripLeadingSlash(entry.path);
        const slash = path.lastIndexOf("/");
        if (slash > 0) return path.slice(0, slash);
        const base = lb.basePath.replace(/\/$/, "");
        return base.slice(base.lastIndexOf("/") + 1) || base;
    }

    function renderInfoPanel(entry) {
        const grid = $("imageInfo");
        const rows = infoRows(entry, { locale: page.uiLocale(), tr, folderLabel: folderLabel(entry) });
        grid.replaceChildren(
            ...rows.map((row) => {
                const item = doc.createElement("div");
                item.className = "info-row";
                if (row.key) item.dataset.infoKey = row.key;
                const label = doc.createElement("span");
                label.className = "info-label";
                label.textContent = row.label;
                const value = doc.createElement("span");
                value.className = "info-value";
                value.textContent = row.value;
                value.title = row.value;
                item.append(label, value);
                return item;
            }),
        );
        // The map view itself comes with the maps module; until then the slot shows the coordinates.
        const location = $("lightboxLocation");
        const point = validPoint(entry.latitude, entry.longitude);
        location.hidden = !point;
        location.dataset.point = point ? JSON.stringify(point) : "";
        $("lightboxLocationText").textContent = point ? formatCoordinates(entry.latitude, entry.longitude) : "";
        page.showLocation?.(entry, point, point ? formatCoordinates(entry.latitude, entry.longitude) : "", lb.basePath);

        const tags = Array.isArray(entry.tags) ? entry.tags.filter((t) => typeof t === "string" && t) : [];
        const chips = tags.map((t) => {
            const chip = doc.createElement("span");
            chip.className = "tag";
            chip.textContent = t;
            return chip;
        });
        if (!chips.length) {
            const none = doc.createElement("span");
            none.className = "no-tags";
            none.textContent = tr("Keine Tags", "No tags");
            chips.push(none);
        }
        $("lightboxTags").replaceChildren(...chips);
        const section = (id, contentId, text) => {
            $(id).hidden = !text;
            $(contentId).textContent = text || "";
        };
        section("lightboxDescription", "lightboxDescriptionContent", entry.description);
        section("lightboxText", "lightboxTextContent", entry.text);
    }

    // ---- showing entries ---------------------------------------------------------------------------------

    function entryUrl(entry) {
        return localFileUrl(entry.path, {
            libraryFolder: lb.basePath,
            modifiedTimes: state.modifiedTimes,
            toUrl: win.KestrovaBridge?.fileUrl ? (absolute) => win.KestrovaBridge.fileUrl(absolute) : undefined,
        });
    }

    // A picture that failed to decode says so instead of leaving the stage empty or "Loading…".
    function showImageFailure(failed) {
        root.classList.toggle("image-failed", failed);
        const box = $("lightboxImageError");
        if (!box) return;
        box.hidden = !failed;
        if (!failed) return;
        $("lightboxImageErrorText").textContent = tr("Das Bild konnte nicht geladen werden.", "The image could not be loaded.");
        const value = doc.querySelector('#imageInfo [data-info-key="dimensions"] .info-value');
        if (value) value.textContent = value.title = tr("Nicht verfügbar", "Not available");
    }

    function showPicture(entry) {
        image.dataset.infoPath = entry.path;
        player.stopVideo();
        root.classList.remove("video-active");
        const url = entryUrl(entry);
        if (image.getAttribute("src") === url) {
            if (root.classList.contains("image-failed")) showImageFailure(true);
            // The same picture fires no new load: the panorama module is asked about it now.
            else if (image.complete && image.naturalWidth > 0) panorama.inspect(image.naturalWidth, image.naturalHeight);
            return;
        }
        showImageFailure(false);
        // Until the new picture has loaded the old one stays hidden, so it never shows beside the new details.
        root.classList.add("image-pending");
        image.src = url;
        page.imageShown?.(image, lb.opening);
    }

    function showVideo(entry) {
        root.classList.add("video-active");
        image.dataset.infoPath = entry.path;
        image.removeAttribute("src");
        root.classList.remove("image-pending");
        showImageFailure(false);
        player.showVideoEntry(entry);
    }

    function refreshSaveButton() {
        const entry = current();
        const save = $("lightboxSaveRotation");
        const jpeg = isJpeg(entry);
        save.disabled = lb.saving || lb.rotation === 0 || !jpeg || !state.inShell || !lb.basePath;
        save.classList.toggle("saving", lb.saving);
        if (lb.saving) save.setAttribute("aria-busy", "true");
        else save.removeAttribute("aria-busy");
        save.title = !jpeg
            ? tr("Verlustfreies Speichern wird derzeit nur für JPEG unterstützt", "Lossless saving is currently available for JPEG only")
            : lb.rotation !== 0
              ? tr("Drehung verlustfrei in den EXIF-Bildeigenschaften speichern", "Save rotation losslessly in the EXIF image properties")
              : tr("Zuerst die Ansicht mit ↺ oder ↻ drehen", "Rotate the view with ↺ or ↻ first");
        for (const id of ["lightboxRotate", "lightboxRotateLeft"]) {
            $(id).disabled = lb.saving;
            $(id).dataset.rotation = String(lb.rotation);
        }
    }

    function renderCounter() {
        $("imageCounter").textContent = `${lb.index + 1} / ${lb.files.length}`;
    }

    function showLightboxItem() {
        const entry = current();
        if (!entry) return;
        // A re-render of the same entry (a language change) keeps an open panorama.
        if (panorama.item !== entry || panorama.root !== lb.basePath) panorama.setImage(entry, lb.basePath);
        else panorama.translate();
        lb.rotation = 0;
        resetZoom();
        if (isVideoEntry(entry)) showVideo(entry);
        else showPicture(entry);
        renderCounter();
        buildLightboxRating($("lightboxRating"), tr, { name: entry.name || entry.path, rating: entry.rating });
        renderInfoPanel(entry);
        $("lightboxPrev").disabled = lb.index <= 0;
        $("lightboxNext").disabled = lb.index >= lb.files.length - 1;
        const editor = $("lightboxImageEditor");
        const editable = isEditableImageEntry(entry) && Boolean(lb.basePath) && state.inShell;
        editor.disabled = !editable;
        editor.title = editable ? tr("Bild bearbeiten", "Edit image") : tr("Die einfache Bildbearbeitung unterstützt JPEG und PNG.", "Simple image editing supports JPEG and PNG.");
        refreshSaveButton();
        page.hooks?.lightboxShown?.(entry);
    }

    function open({ basePath = state.currentLibraryFolder, files = [], index = 0, onClose = null } = {}) {
        if (!Array.isArray(files) || files.length === 0) return false;
        lb.onClose = onClose;
        const i = Math.min(files.length - 1, Math.max(0, Number(index) || 0));
        const entry = files[i];
        lb.basePath = basePath || "";
        if (isFileCardEntry(entry) && !isVideoEntry(entry)) {
            if (isViewerModelEntry(entry) && page.openModelViewer) page.openModelViewer(entry);
            else if (isArchiveEntry(entry)) page.external.openExternally(entry);
            else page.external.openInDefaultApp(entry);
            return false;
        }
        if (!isOpen()) lb.gallery = { anchor: page.galleryScroll?.get() ?? null, token: page.renderToken?.() };
        lb.files = files;
        lb.index = i;
        setInfoPanelVisible(true);
        root.classList.add("active");
        root.setAttribute("aria-hidden", "false");
        state.lightboxOpen = true;
        lb.opening = true;
        showLightboxItem();
        lb.opening = false;
        updateLayout();
        return true;
    }

    function step(delta) {
        const next = lb.index + delta;
        if (!isOpen() || next < 0 || next >= lb.files.length) return;
        lb.index = next;
        showLightboxItem();
        updateZone();
    }

    function close() {
        if (!isOpen()) return;
        // A running export keeps the editor open, and the lightbox under it.
        const editor = page.imageEditor?.();
        if (editor?.isOpen() && !editor.close()) return;
        root.classList.remove("active");
        root.setAttribute("aria-hidden", "true");
        lb.pointer = null;
        container.dataset.clickZone = "";
        player.stopVideo();
        root.classList.remove("video-active");
        panorama.reset();
        lb.rotation = 0;
        resetZoom();
        image.removeAttribute("src");
        delete image.dataset.infoPath;
        root.classList.remove("image-pending");
        showImageFailure(false);
        state.lightboxOpen = false;
        page.hooks?.lightboxShown?.(null);
        page.showLocation?.(null);
        endGroup();
        const onClose = lb.onClose;
        lb.onClose = null;
        if (typeof onClose === "function") onClose();
        // A re-render while the lightbox was open (a saved rotation, a rating, a rescan) may have moved the
        // gallery or changed the rows above the view: the tile that was at the top is found again.
        const saved = lb.gallery;
        lb.gallery = null;
        if (saved?.anchor && page.galleryScroll && (page.renderToken?.() !== saved.token || Math.abs((page.galleryScroll.get()?.scrollTop ?? 0) - saved.anchor.scrollTop) > 0.5))
            page.galleryScroll.restore(saved.anchor);
    }

    // The gallery's current list at an index.
    function openLightbox(index) {
        return open({ files: state.shownFiles, index });
    }

    // A list of the caller's (a duplicate group) in place of the gallery's until the lightbox closes.
    function openLightboxGroup(items, index, onClose) {
        if (!Array.isArray(items) || items.length === 0 || lb.group) return false;
        lb.group = { files: state.shownFiles, selection: state.selection, token: page.renderToken?.(), onClose };
        state.shownFiles = items;
        state.selection = new Set();
        const opened = open({ files: items, index });
        if (!opened) endGroup();
        return opened;
    }

    // The saved list comes back only while the gallery still shows the render it was taken from.
    function endGroup() {
        const group = lb.group;
        if (!group) return;
        lb.group = null;
        if (page.renderToken?.() === group.token && state.viewMode !== "map") {
            state.shownFiles = group.files;
            state.selection = group.selection;
        }
        if (typeof group.onClose === "function") group.onClose();
    }

    // Escape leaves the panorama first; the next one closes.
    function escape() {
        if (!isOpen() || panorama.exit()) return;
        close();
    }

    // The entry shown, found again by path after the list changed.
    function currentItem() {
        if (!isOpen()) return current();
        const path = stripLeadingSlash(image.dataset.infoPath ?? "");
        const i = lb.files.findIndex((f) => stripLeadingSlash(f.path) === path);
        if (i < 0) return null;
        lb.index = i;
        return lb.files[i];
    }

    function setFiles(files) {
        lb.files = Array.isArray(files) ? files : [];
        if (isOpen() && currentItem()) renderCounter();
    }

    // ---- rotation ----------------------------------------------------------------------------------------

    function rotateView(direction) {
        if (lb.saving || !isOpen() || !image.getAttribute("src") || showingVideo() || showingPanorama()) return;
        lb.rotation = rotated(lb.rotation, direction);
        resetZoom();
        refreshSaveButton();
    }

    async function saveViewRotation() {
        if (lb.saving || lb.rotation === 0) return;
        const entry = current();
        if (!isJpeg(entry)) {
            page.showToast(tr("Verlustfreies Speichern wird derzeit nur für JPEG unterstützt.", "Lossless saving is currently available for JPEG only."), "error");
            return;
        }
        // The turn the user confirms is the one on screen now, whatever happens while the question is open.
        const request = { basePath: lb.basePath, imagePath: stripLeadingSlash(entry.path), quarterTurns: quarterTurns(lb.rotation) };
        if (!(await page.confirmExpertMetadataWrite())) return;
        lb.saving = true;
        refreshSaveButton();
        try {
            // The turn is written only into the state the preflight saw; the native side backs it up first.
            const preflight = await page.invokeCommand("preflight_metadata_write", { basePath: request.basePath, metadataMap: { [request.imagePath]: {} } });
            const item = preflight?.items?.find((i) => i.imagePath === request.imagePath);
            if (!item) throw new Error(preflight?.errors?.[0]?.errorMessage ?? tr("Die Datei konnte nicht vorgeprüft werden.", "The file could not be preflighted."));
            await page.invokeCommand("save_image_rotation", { ...request, revision: item.revision });
            const now = Date.now();
            state.modifiedTimes.set(stripLeadingSlash(entry.path), now);
            entry.modifiedAt = now;
            page.onRotationSaved?.(entry.path);
            if (isOpen() && current() === entry) {
                lb.rotation = 0;
                resetZoom();
                showPicture(entry);
            }
            if (isOpen() && currentItem()) renderCounter();
            page.showToast(tr("Drehung wurde verlustfrei in den Bildeigenschaften gespeichert.", "Rotation saved losslessly in the image properties."), "success");
        } catch (error) {
            const message = error?.message ?? String(error);
            page.showToast(tr(`Drehung konnte nicht gespeichert werden: ${message}`, `Could not save rotation: ${message}`), "error");
        } finally {
            lb.saving = false;
            refreshSaveButton();
        }
    }

    // ---- pointer, wheel and keys -------------------------------------------------------------------------

    const ignoredTarget = (target) =>
        Boolean(target.closest("button, .lightbox-info, .lightbox-footer, input, .lightbox-video-controls")) || !container.contains(target);

    function updateZone() {
        const p = lb.pointer;
        let zone = "";
        if (p && isOpen() && !showingVideo() && !(lb.zoom > 1) && !ignoredTarget(p.target)) {
            const box = viewportBox();
            zone = clickZone(p.x, box.left, box.width, { hasPrev: lb.index > 0, hasNext: lb.index < lb.files.length - 1 });
        }
        container.dataset.clickZone = zone;
    }

    function endGesture() {
        if (!lb.gesture) return;
        try {
            container.releasePointerCapture(lb.gesture.id);
        } catch {}
        lb.gesture = null;
        container.classList.remove("panning");
    }

    function onClick(event) {
        if (!isOpen()) return;
        if (performance.now() < lb.suppressUntil) {
            event.stopPropagation();
            event.preventDefault();
            return;
        }
        if (showingVideo()) {
            if (event.target.closest("#lightboxVideoViewport") || (container.contains(event.target) && !ignoredTarget(event.target))) player.toggleVideoPlayback();
            return;
        }
        if (ignoredTarget(event.target)) return;
        const box = viewportBox();
        const third = clickThird(event.clientX, box.left, box.width);
        if (third === "prev") step(-1);
        else if (third === "next") step(1);
        else close();
    }

    function onWheel(event) {
        if (!isOpen()) return;
        if (showingVideo() ? !event.target.closest("#lightboxVideoViewport") : !image.getAttribute("src")) return;
        event.preventDefault();
        const delta = normalizeWheelDelta(event.deltaY, event.deltaMode, win.innerHeight);
        if (delta === 0) return;
        const next = wheelZoom(lb.zoom, delta);
        if (Math.abs(next - lb.zoom) < 0.0001) return;
        const box = viewportBox();
        const pointer = { x: event.clientX - (box.left + box.width / 2), y: event.clientY - (box.top + box.height / 2) };
        const result = zoomAbout(lb.zoom, next, pointer, lb.pan);
        lb.zoom = result.zoom;
        lb.pan = result.pan;
        applyTransform();
        updateZone();
    }

    function onPointerDown(event) {
        if (event.button !== 0 || !(lb.zoom > 1) || !isOpen()) return;
        if (showingVideo() && !event.target.closest("#lightboxVideoViewport")) return;
        if (ignoredTarget(event.target)) return;
        lb.gesture = { id: event.pointerId, x: event.clientX, y: event.clientY, pan: { ...lb.pan }, moved: false };
        try {
            container.setPointerCapture(event.pointerId);
        } catch {}
    }

    function onPointerMove(event) {
        lb.pointer = { target: event.target, x: event.clientX };
        updateZone();
        const g = lb.gesture;
        if (!g || g.id !== event.pointerId) return;
        const dx = event.clientX - g.x;
        const dy = event.clientY - g.y;
        if (!g.moved && Math.hypot(dx, dy) < PAN_THRESHOLD) return;
        g.moved = true;
        container.classList.add("panning");
        lb.pan = { x: g.pan.x + dx, y: g.pan.y + dy };
        applyTransform();
    }

    function onPointerUp(event) {
        const g = lb.gesture;
        if (!g || g.id !== event.pointerId) return;
        if (g.moved) lb.suppressUntil = performance.now() + CLICK_SUPPRESS_MS;
        endGesture();
    }

    // Every open dialog of the page (the settings, the library access, the expert warning, the open menus)
    // takes the keys itself.
    const DIALOGS = ".modal.active, .metadata-modal.active, .analysis-modal.active";

    function onKey(event) {
        if (!isOpen() || event.metaKey || event.ctrlKey || event.altKey) return;
        if (doc.querySelector(DIALOGS)) return;
        const t = event.target;
        if (t instanceof win.HTMLElement && (t.closest("input, textarea, select") || t.isContentEditable)) return;
        let action = null;
        if (event.key === "Escape") action = event.repeat ? () => {} : escape;
        else if (event.key === "ArrowLeft") action = () => step(-1);
        else if (event.key === "ArrowRight") action = () => step(1);
        else if (event.key === "r") action = () => rotateView(1);
        else if (event.key === "R") action = () => rotateView(-1);
        else if (/^[0-5]$/.test(event.key)) action = () => page.setRating?.(current(), Number(event.key));
        if (!action) return;
        event.preventDefault();
        action();
    }

    function wireResize() {
        const handle = $("lightboxInfoResize");
        let drag = null;
        handle.addEventListener("pointerdown", (event) => {
            if (event.button !== 0) return;
            event.preventDefault();
            handle.setPointerCapture(event.pointerId);
            drag = { x: event.clientX, width: lb.infoWidth };
            panel.classList.add("resizing");
            doc.body.style.cursor = "col-resize";
            doc.body.style.userSelect = "none";
        });
        handle.addEventListener("pointermove", (event) => {
            if (drag) setInfoWidth(drag.width + (drag.x - event.clientX), false);
        });
        const end = () => {
            if (!drag) return;
            drag = null;
            panel.classList.remove("resizing");
            doc.body.style.cursor = "";
            doc.body.style.userSelect = "";
            setInfoWidth(lb.infoWidth, true);
        };
        handle.addEventListener("pointerup", end);
        handle.addEventListener("pointercancel", end);
    }

    function wire() {
        root = $("lightbox");
        container = root.querySelector(".lightbox-image-container");
        canvas = $("lightboxSourceCanvas");
        image = $("lightboxImage");
        panel = root.querySelector(".lightbox-info");
        footer = root.querySelector(".lightbox-footer");
        player.wire();
        panorama = new PanoramaView(container, {
            invoke: (command, args) => page.invokeCommand(command, { ...args, imagePath: stripLeadingSlash(args.imagePath ?? "") }),
            tr,
            onActive: (active) => {
                root.classList.toggle("panorama-active", active);
                if (!active) return;
                lb.rotation = 0;
                resetZoom();
                refreshSaveButton();
            },
        });
        const stored = Number.parseFloat(page.readProfileSetting("lightboxInfoWidth") ?? "");
        setInfoWidth(Number.isFinite(stored) ? stored : INFO_WIDTH.fallback, false);
        image.addEventListener("dragstart", (event) => event.preventDefault());
        const forCurrent = () => stripLeadingSlash(image.dataset.infoPath ?? "") === stripLeadingSlash(current()?.path ?? "");
        image.addEventListener("error", () => {
            if (showingVideo() || !image.getAttribute("src") || !forCurrent()) return;
            root.classList.remove("image-pending");
            showImageFailure(true);
        });
        image.addEventListener("load", () => {
            if (showingVideo()) return;
            if (forCurrent()) root.classList.remove("image-pending");
            canvas.style.width = `${image.naturalWidth}px`;
            canvas.style.height = `${image.naturalHeight}px`;
            canvas.style.marginLeft = `${-image.naturalWidth / 2}px`;
            canvas.style.marginTop = `${-image.naturalHeight / 2}px`;
            applyTransform();
            if (!forCurrent()) return;
            panorama.inspect(image.naturalWidth, image.naturalHeight);
            setDimensions(image.naturalWidth, image.naturalHeight);
        });
        const on = (id, fn) =>
            $(id)?.addEventListener("click", (event) => {
                event.stopPropagation();
                fn();
            });
        on("lightboxClose", close);
        on("lightboxToggleInfo", () => setInfoPanelVisible(panel.classList.contains("hidden")));
        on("lightboxPrev", () => step(-1));
        on("lightboxNext", () => step(1));
        on("lightboxRotate", () => rotateView(1));
        on("lightboxRotateLeft", () => rotateView(-1));
        on("lightboxSaveRotation", saveViewRotation);
        on("lightboxImageEditor", () => page.imageEditor?.()?.open());
        on("lightboxShowInFinder", () => page.external.revealInFinder(current()));
        $("lightboxRating").addEventListener("click", (event) => {
            event.stopPropagation();
            const star = event.target.closest("[data-rating]");
            if (star) page.setRating?.(current(), Number(star.dataset.rating));
        });
        root.addEventListener("click", onClick);
        container.addEventListener("wheel", onWheel, { passive: false });
        container.addEventListener("pointerdown", onPointerDown);
        root.addEventListener("pointermove", onPointerMove);
        root.addEventListener("pointerleave", () => {
            lb.pointer = null;
            updateZone();
        });
        container.addEventListener("pointerup", onPointerUp);
        container.addEventListener("pointercancel", onPointerUp);
        doc.addEventListener("keydown", onKey);
        wireResize();
        win.addEventListener("resize", () => setInfoWidth(lb.infoWidth, false));
        if (typeof win.ResizeObserver === "function") {
            const observer = new win.ResizeObserver(() => updateLayout());
            observer.observe(container);
            observer.observe(footer);
        }
    }

    function refreshTexts() {
        if (isOpen()) showLightboxItem();
    }

    return {
        wire,
        refreshTexts,
        api: Object.freeze({
            open,
            openLightbox,
            openLightboxGroup,
            close,
            step,
            isOpen,
            currentItem,
            setFiles,
            // After a rating change: the shown entry's info rows again, without touching the view.
            redrawInfo: () => {
                const entry = isOpen() ? current() : null;
                if (entry) renderInfoPanel(entry);
            },
            rotate: rotateView,
            saveRotation: saveViewRotation,
            setInfoPanelVisible,
            panorama: () => panorama,
            state: () => ({ zoom: lb.zoom, pan: { ...lb.pan }, rotation: lb.rotation, index: lb.index, infoWidth: lb.infoWidth }),
        }),
    };
}
