// The image editor dialog: tone, fine rotation, vertical perspective and crop on a reduced preview, with the
// native side's suggestions; saving sends only the parameters and the native side writes a full-resolution
// copy beside the untouched original. Every awaited answer is checked against the opening it belongs to.
import { isEditableImageEntry, stripLeadingSlash } from "./file-kinds.js";
import {
    EPSILON,
    TONE_KEYS,
    applyTone,
    clamp,
    correctedSize,
    cropAspect,
    cropForMode,
    cropOutputSize,
    curveTable,
    degreeLabel,
    fineRotationSize,
    heightFactor,
    moveCrop,
    percentLabel,
    perspectiveRow,
    resizeCrop,
} from "./image-editor-logic.js";
import { captureEscape } from "./notify.js";

const GEOMETRY_KEYS = ["rotationDegrees", "verticalPerspective"];
const SLIDERS = [
    ["imageEditorBrightness", "brightness"],
    ["imageEditorContrast", "contrast"],
    ["imageEditorSaturation", "saturation"],
    ["imageEditorShadows", "shadows"],
    ["imageEditorHighlights", "highlights"],
    ["imageEditorRotation", "rotationDegrees"],
    ["imageEditorVerticalPerspective", "verticalPerspective"],
];
const MIN_CONFIDENCE = 0.12;
const CROP_MIN_PX = 28;
const FRAME_MARGIN = 64;
const zeroParameters = () => Object.fromEntries(SLIDERS.map(([, key]) => [key, 0]));
const finite = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const errorText = (error) => error?.message ?? String(error);

// `page`: { tr, state, invokeCommand, showToast, hooks, lightbox(), scanFolder(path, options) }
export function createImageEditor(page, doc = document) {
    const { tr, state } = page;
    const win = doc.defaultView;
    const $ = (id) => doc.getElementById(id);
    const ed = {
        loadToken: 0,
        entry: null,
        preview: null,
        toned: null,
        curve: null,
        curveKey: "",
        originalWidth: 0,
        originalHeight: 0,
        suggestions: null,
        autoTone: null,
        autoGeometry: null,
        params: zeroParameters(),
        grid: false,
        density: 2,
        builtDensity: 0,
        showOriginal: false,
        cropMode: "original",
        aspect: null,
        crop: { x: 0, y: 0, width: 1, height: 1 },
        frame: 0,
        gesture: null,
        toneCanvas: null,
        rotationCanvas: null,
        saving: false,
        capabilities: { available: false, supportedFormats: [], unavailableReason: null },
    };

    const isOpen = () => $("imageEditorModal")?.classList.contains("active") === true;
    const exportAvailable = () => ed.capabilities.available === true;

    function setStatus(text) {
        $("imageEditorStatus").textContent = text;
    }

    function showLoading(text, failed) {
        const box = $("imageEditorLoading");
        box.hidden = false;
        box.classList.toggle("error", failed);
        box.querySelector(".image-editor-spinner").hidden = failed;
        box.querySelector(".image-editor-loading-text").textContent = text;
    }

    // ---- sizes and status ----------------------------------------------------------------------------------

    const outputSize = () => correctedSize(ed.originalWidth, ed.originalHeight, ed.params);
    const previewSize = () => {
        const p = ed.showOriginal ? zeroParameters() : ed.params;
        return correctedSize(ed.preview.width, ed.preview.height, p);
    };

    function cropStatus() {
        if (!ed.preview || ed.saving || !exportAvailable()) return;
        const canvas = previewSize();
        const out = cropOutputSize(outputSize(), ed.crop);
        setStatus(
            tr(
                `Vorschau ${canvas.width} × ${canvas.height} · Ausgabe ${out.width} × ${out.height} Pixel`,
                `Preview ${canvas.width} × ${canvas.height} · output ${out.width} × ${out.height} pixels`,
            ),
        );
    }

    // ---- crop ----------------------------------------------------------------------------------------------

    function layoutCrop() {
        const box = $("imageEditorCropBox");
        const c = ed.crop;
        box.style.left = `${c.x * 100}%`;
        box.style.top = `${c.y * 100}%`;
        box.style.width = `${c.width * 100}%`;
        box.style.height = `${c.height * 100}%`;
    }

    function setCrop(rect) {
        ed.crop = rect;
        layoutCrop();
        cropStatus();
    }

    function setCropMode(mode) {
        if (!["free", "original", "square", "four-three", "sixteen-nine"].includes(mode)) return;
        const out = outputSize();
        const outputAspect = out.width / out.height;
        ed.cropMode = mode;
        ed.aspect = cropAspect(mode, outputAspect);
        for (const button of $("imageEditorAspects").querySelectorAll("[data-crop-mode]")) button.classList.toggle("active", button.dataset.cropMode === mode);
        setCrop(cropForMode(mode, outputAspect, ed.crop));
    }

    const reapplyCropMode = () => {
        if (ed.cropMode !== "free") setCropMode(ed.cropMode);
        else cropStatus();
    };

    function framePoint(event) {
        const box = $("imageEditorFrame").getBoundingClientRect();
        return { x: clamp((event.clientX - box.left) / box.width, 0, 1), y: clamp((event.clientY - box.top) / box.height, 0, 1), box };
    }

    function onCropDown(event) {
        if (event.button !== 0 || !ed.preview || ed.saving) return;
        const handle = event.target.closest(".image-editor-crop-handle");
        const point = framePoint(event);
        ed.gesture = { id: event.pointerId, kind: handle ? "resize" : "move", corner: handle?.dataset.corner ?? "", start: point, rect: { ...ed.crop } };
        event.preventDefault();
        try {
            $("imageEditorCropBox").setPointerCapture(event.pointerId);
        } catch {}
    }

    function onCropMove(event) {
        const g = ed.gesture;
        if (!g || g.id !== event.pointerId) return;
        const point = framePoint(event);
        if (g.kind === "move") {
            setCrop(moveCrop(g.rect, point.x - g.start.x, point.y - g.start.y));
            return;
        }
        const out = outputSize();
        const min = { width: Math.max(0.01, CROP_MIN_PX / point.box.width), height: Math.max(0.01, CROP_MIN_PX / point.box.height) };
        setCrop(resizeCrop(g.rect, g.corner, point, { aspect: ed.aspect, outputAspect: out.width / out.height, min }));
    }

    function endCrop(event) {
        if (!ed.gesture || ed.gesture.id !== event.pointerId) return;
        ed.gesture = null;
        try {
            $("imageEditorCropBox").releasePointerCapture(event.pointerId);
        } catch {}
    }

    // ---- grid and frame ------------------------------------------------------------------------------------

    function renderGrid() {
        const grid = $("imageEditorPerspectiveGrid");
        grid.hidden = !(ed.grid && ed.preview);
        $("imageEditorGridBtn").setAttribute("aria-pressed", String(ed.grid));
        $("imageEditorGridDensity").disabled = !ed.grid;
        $("imageEditorGridDensityValue").textContent = `${ed.density} × ${ed.density}`;
        if (ed.builtDensity === ed.density) return;
        ed.builtDensity = ed.density;
        const lines = [];
        for (let k = 1; k <= ed.density; k++) {
            const at = `${(k / (ed.density + 1)) * 100}%`;
            const vertical = doc.createElement("span");
            vertical.className = "image-editor-grid-line vertical";
            vertical.style.left = at;
            const horizontal = doc.createElement("span");
            horizontal.className = "image-editor-grid-line horizontal";
            horizontal.style.top = at;
            lines.push(vertical, horizontal);
        }
        grid.replaceChildren(...lines);
    }

    function fitFrame() {
        const canvas = $("imageEditorCanvas");
        const stage = $("imageEditorStage").getBoundingClientRect();
        if (!canvas.width || !canvas.height) return;
        const width = Math.max(120, stage.width - FRAME_MARGIN);
        const height = Math.max(120, stage.height - FRAME_MARGIN);
        const scale = Math.min(width / canvas.width, height / canvas.height);
        const frame = $("imageEditorFrame");
        frame.style.width = `${canvas.width * scale}px`;
        frame.style.height = `${canvas.height * scale}px`;
    }

    // ---- rendering -----------------------------------------------------------------------------------------

    function scratch(name) {
        ed[name] ??= doc.createElement("canvas");
        return ed[name];
    }

    function drawPreview() {
        const source = ed.preview;
        if (!source) return;
        const zero = zeroParameters();
        const p = ed.showOriginal ? zero : ed.params;
        const toneCanvas = scratch("toneCanvas");
        if (toneCanvas.width !== source.width || toneCanvas.height !== source.height) {
            toneCanvas.width = source.width;
            toneCanvas.height = source.height;
        }
        ed.toned ??= new win.ImageData(source.width, source.height);
        const key = TONE_KEYS.map((k) => p[k]).join(",");
        if (key !== ed.curveKey) {
            ed.curveKey = key;
            ed.curve = curveTable(p);
        }
        applyTone(source.data, ed.toned.data, p, ed.curve);
        toneCanvas.getContext("2d").putImageData(ed.toned, 0, 0);

        let stage = toneCanvas;
        const rotation = p.rotationDegrees;
        if (Math.abs(rotation) >= EPSILON) {
            const size = fineRotationSize(source.width, source.height, rotation);
            const turned = scratch("rotationCanvas");
            turned.width = size.width;
            turned.height = size.height;
            const ctx = turned.getContext("2d");
            ctx.imageSmoothingEnabled = true;
            ctx.imageSmoothingQuality = "high";
            ctx.translate(size.width / 2, size.height / 2);
            ctx.rotate((rotation * Math.PI) / 180);
            ctx.drawImage(toneCanvas, -source.width / 2, -source.height / 2);
            stage = turned;
        }

        const out = $("imageEditorCanvas");
        const v = p.verticalPerspective;
        const rows = Math.abs(v) < EPSILON ? stage.height : Math.max(1, Math.round(stage.height * heightFactor(v)));
        out.width = stage.width;
        out.height = rows;
        const ctx = out.getContext("2d");
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = "high";
        if (Math.abs(v) < EPSILON) ctx.drawImage(stage, 0, 0);
        else
            for (let row = 0; row < rows; row++) {
                const strip = perspectiveRow(row, rows, v, stage.width, stage.height);
                const y = Math.min(stage.height - 1, Math.round(strip.sourceY));
                ctx.drawImage(stage, strip.sourceX, y, strip.sourceWidth, 1, 0, row, out.width, 1);
            }
        fitFrame();
        renderGrid();
    }

    function renderEditorPreview() {
        if (ed.frame || !ed.preview) return;
        ed.frame = win.requestAnimationFrame(() => {
            ed.frame = 0;
            drawPreview();
        });
    }

    // ---- controls ------------------------------------------------------------------------------------------

    function syncSliders() {
        for (const [id, key] of SLIDERS) {
            const value = ed.params[key];
            const rotation = key === "rotationDegrees";
            $(id).value = String(rotation ? Math.round(value * 10) / 10 : Math.round(value * 100));
            $(`${id}Value`).textContent = rotation ? degreeLabel(value) : percentLabel(value * 100);
        }
        $("imageEditorAutoBtn").setAttribute("aria-pressed", String(Boolean(ed.autoTone)));
        $("imageEditorGeometryAutoBtn").setAttribute("aria-pressed", String(Boolean(ed.autoGeometry)));
        const compare = $("imageEditorCompareBtn");
        compare.setAttribute("aria-pressed", String(ed.showOriginal));
        compare.textContent = ed.showOriginal ? tr("Bearbeitung anzeigen", "Show edits") : tr("Original anzeigen", "Show original");
        $("imageEditorGridDensity").value = String(ed.density);
        renderGrid();
    }

    function onSlider(id, key) {
        const raw = Number($(id).value);
        ed.params[key] = key === "rotationDegrees" ? raw : raw / 100;
        if (TONE_KEYS.includes(key)) ed.autoTone = null;
        else ed.autoGeometry = null;
        if (key === "verticalPerspective" && Math.abs(ed.params[key]) >= EPSILON) ed.grid = true;
        syncSliders();
        if (GEOMETRY_KEYS.includes(key)) reapplyCropMode();
        renderEditorPreview();
    }

    function refreshAutoButtons() {
        $("imageEditorAutoBtn").disabled = ed.saving || !ed.suggestions?.adjustments;
        $("imageEditorGeometryAutoBtn").disabled = ed.saving || !ed.suggestions?.geometry;
    }

    function toggleAutoTone() {
        const suggested = ed.suggestions?.adjustments;
        if (!suggested || !ed.preview) return;
        if (ed.autoTone) {
            for (const key of TONE_KEYS) ed.params[key] = finite(ed.autoTone[key]);
            ed.autoTone = null;
            setStatus(tr("Automatische Tonwerte deaktiviert. Die vorherigen Einstellungen sind wiederhergestellt.", "Automatic tone adjustments disabled. Previous settings restored."));
        } else {
            ed.autoTone = Object.fromEntries(TONE_KEYS.map((key) => [key, ed.params[key]]));
            for (const key of TONE_KEYS) ed.params[key] = clamp(finite(suggested[key]), -1, 1);
            ed.showOriginal = false;
            setStatus(tr("Automatischer Vorschlag angewendet. Alle Regler bleiben manuell anpassbar.", "Automatic suggestion applied. You can adjust all controls manually."));
        }
        syncSliders();
        renderEditorPreview();
    }

    function toggleAutoGeometry() {
        const suggested = ed.suggestions?.geometry;
        if (!suggested || !ed.preview) return;
        if (ed.autoGeometry) {
            const remembered = ed.autoGeometry;
            ed.params.rotationDegrees = finite(remembered.rotationDegrees);
            ed.params.verticalPerspective = finite(remembered.verticalPerspective);
            ed.autoGeometry = null;
            syncSliders();
            const out = outputSize();
            ed.aspect = cropAspect(ed.cropMode, out.width / out.height);
            setCrop({ ...remembered.crop });
            setStatus(tr("Automatische Entzerrung deaktiviert. Die vorherigen Einstellungen sind wiederhergestellt.", "Automatic straightening disabled. Previous settings restored."));
            renderEditorPreview();
            return;
        }
        if (!(finite(suggested.confidence) >= MIN_CONFIDENCE)) {
            page.showToast(tr("Keine ausreichend verlässlichen Architektur- oder Horizontlinien erkannt.", "No sufficiently reliable architectural or horizon lines were detected."), "error");
            return;
        }
        ed.autoGeometry = { rotationDegrees: ed.params.rotationDegrees, verticalPerspective: ed.params.verticalPerspective, crop: { ...ed.crop } };
        ed.params.rotationDegrees = clamp(finite(suggested.rotationDegrees), -10, 10);
        ed.params.verticalPerspective = clamp(finite(suggested.verticalPerspective), -1, 1);
        ed.showOriginal = false;
        ed.grid = true;
        syncSliders();
        reapplyCropMode();
        setStatus(tr("Automatische Entzerrung angewendet. Beide Regler bleiben manuell anpassbar.", "Automatic straightening applied. Both controls remain manually adjustable."));
        renderEditorPreview();
    }

    function toggleShowOriginal() {
        if (!ed.preview) return;
        ed.showOriginal = !ed.showOriginal;
        syncSliders();
        renderEditorPreview();
    }

    function resetImageEditor() {
        ed.autoTone = null;
        ed.autoGeometry = null;
        ed.params = zeroParameters();
        ed.grid = false;
        ed.density = 2;
        ed.showOriginal = false;
        syncSliders();
        setCropMode("original");
        renderEditorPreview();
    }

    // ---- opening and closing -------------------------------------------------------------------------------

    function loadImage(url) {
        return new Promise((resolve, reject) => {
            const image = new win.Image();
            image.decoding = "async";
            image.onload = () => resolve(image);
            image.onerror = () => reject(new Error("image"));
            if (typeof url === "string" && url) image.src = url;
            else reject(new Error("image"));
        });
    }

    async function openImageEditor() {
        const entry = page.lightbox()?.currentItem?.() ?? null;
        if (!entry || !isEditableImageEntry(entry)) {
            page.showToast(tr("Die einfache Bildbearbeitung unterstützt zunächst JPEG und PNG.", "Simple image editing currently supports JPEG and PNG."), "error");
            return;
        }
        const token = ++ed.loadToken;
        ed.entry = entry;
        ed.preview = null;
        ed.toned = null;
        ed.suggestions = null;
        ed.autoTone = null;
        ed.autoGeometry = null;
        $("imageEditorTitle").textContent = entry.name || entry.path;
        $("imageEditorFrame").hidden = true;
        $("imageEditorModal").classList.add("active");
        doc.body.classList.add("image-editor-open");
        $("imageEditorSaveBtn").disabled = true;
        refreshAutoButtons();
        setStatus(tr("Das Original bleibt unverändert.", "The original remains unchanged."));
        showLoading(tr("Vorschau wird vorbereitet…", "Preparing preview…"), false);

        let answer;
        try {
            answer = await page.invokeCommand("load_image_editor_preview", { basePath: state.currentLibraryFolder, imagePath: stripLeadingSlash(entry.path) });
        } catch (error) {
            if (token !== ed.loadToken) return;
            const message = errorText(error);
            showLoading(tr(`Die Bearbeitungsvorschau konnte nicht vorbereitet werden: ${message}`, `The editing preview could not be prepared: ${message}`), true);
            return;
        }
        if (token !== ed.loadToken) return;
        let image;
        try {
            image = await loadImage(answer?.dataUrl);
        } catch {
            if (token === ed.loadToken) showLoading(tr("Das Bild konnte nicht geladen werden.", "The image could not be loaded."), true);
            return;
        }
        if (token !== ed.loadToken) return;
        const width = Number(answer.previewWidth) || image.naturalWidth;
        const height = Number(answer.previewHeight) || image.naturalHeight;
        const originalWidth = Number(answer.originalWidth) || 0;
        const originalHeight = Number(answer.originalHeight) || 0;
        if (!(width > 0 && height > 0 && originalWidth > 0 && originalHeight > 0)) {
            showLoading(tr("Das Bild besitzt keine gültigen Abmessungen.", "The image has no valid dimensions."), true);
            return;
        }
        try {
            const reader = doc.createElement("canvas");
            reader.width = width;
            reader.height = height;
            const ctx = reader.getContext("2d", { willReadFrequently: true });
            ctx.drawImage(image, 0, 0, width, height);
            ed.preview = ctx.getImageData(0, 0, width, height);
        } catch {
            showLoading(tr("Die Bearbeitungsvorschau konnte nicht gelesen werden.", "The editing preview could not be read."), true);
            return;
        }
        ed.originalWidth = originalWidth;
        ed.originalHeight = originalHeight;
        ed.suggestions = { adjustments: answer.suggestedAdjustments ?? null, geometry: answer.suggestedGeometry ?? null };
        resetImageEditor();
        refreshAutoButtons();
        drawPreview();
        $("imageEditorFrame").hidden = false;
        fitFrame();
        $("imageEditorLoading").hidden = true;
        $("imageEditorSaveBtn").disabled = !exportAvailable();
        if (exportAvailable()) cropStatus();
        else setStatus(tr("Vorschau verfügbar · Das Speichern ist auf dieser Plattform nicht verfügbar.", "Preview available · Saving is not available on this platform."));
        $("imageEditorAutoBtn").focus();
    }

    // Answers whether the editor is closed afterwards: a running save keeps it open.
    function closeImageEditor() {
        if (ed.saving) return false;
        if (!isOpen()) return true;
        ed.loadToken += 1;
        if (ed.frame) win.cancelAnimationFrame(ed.frame);
        ed.frame = 0;
        Object.assign(ed, { entry: null, preview: null, toned: null, toneCanvas: null, rotationCanvas: null, suggestions: null, autoTone: null, autoGeometry: null, gesture: null });
        refreshAutoButtons();
        $("imageEditorModal").classList.remove("active");
        doc.body.classList.remove("image-editor-open");
        $("lightboxImageEditor")?.focus();
        return true;
    }

    // ---- saving --------------------------------------------------------------------------------------------

    function lockControls(locked) {
        for (const id of ["imageEditorResetBtn", "imageEditorCancelBtn"]) $(id).disabled = locked;
        $("imageEditorSaveBtn").disabled = locked || !ed.preview || !exportAvailable();
        refreshAutoButtons();
    }

    async function refreshGallery(entry) {
        page.hooks.clearFolderCaches?.();
        const folder = state.currentLibraryFolder;
        const scanned = await page.scanFolder(folder, { background: true, preserveFolder: true });
        const lightbox = page.lightbox();
        if (scanned && lightbox?.isOpen() && entry) lightbox.setFiles(state.shownFiles);
    }

    async function saveEditedCopy() {
        const entry = ed.entry;
        if (ed.saving || !entry || !ed.preview || !state.currentLibraryFolder || !state.inShell || !exportAvailable()) return;
        ed.saving = true;
        lockControls(true);
        setStatus(tr("Kopie wird in voller Auflösung gespeichert…", "Saving full-resolution copy…"));
        const p = ed.params;
        const parameters = {
            ...Object.fromEntries(SLIDERS.map(([, key]) => [key, p[key]])),
            cropX: ed.crop.x,
            cropY: ed.crop.y,
            cropWidth: ed.crop.width,
            cropHeight: ed.crop.height,
        };
        try {
            const copy = await page.invokeCommand("export_edited_image", { basePath: state.currentLibraryFolder, imagePath: stripLeadingSlash(entry.path), parameters });
            setStatus(tr("Kopie gespeichert. Du kannst weiter bearbeiten.", "Copy saved. You can continue editing."));
            const name = String(copy?.fileName ?? "");
            page.showToast(tr(`Bearbeitete Kopie gespeichert: ${name}`, `Edited copy saved: ${name}`), "success", 6000);
            try {
                await refreshGallery(entry);
            } catch (error) {
                const message = errorText(error);
                page.showToast(tr(`Kopie gespeichert, aber die Galerie konnte nicht aktualisiert werden: ${message}`, `Copy saved, but the gallery could not be refreshed: ${message}`), "error", 7000);
            }
        } catch (error) {
            const message = errorText(error);
            setStatus(tr(`Speichern fehlgeschlagen: ${message}`, `Save failed: ${message}`));
            page.showToast(tr(`Bearbeitete Kopie konnte nicht gespeichert werden: ${message}`, `Could not save edited copy: ${message}`), "error", 7000);
        } finally {
            ed.saving = false;
            lockControls(false);
        }
    }

    // ---- capabilities and wiring ---------------------------------------------------------------------------

    function applyCapabilities() {
        const save = $("imageEditorSaveBtn");
        save.title = exportAvailable() ? "" : tr("Das Speichern bearbeiteter Bildkopien ist auf dieser Plattform nicht verfügbar.", "Saving edited image copies is not available on this platform.");
        if (!exportAvailable()) save.disabled = true;
    }

    async function loadImageEditorCapabilities() {
        try {
            const answer = await page.invokeCommand("get_image_editor_capabilities");
            const record = answer?.export ?? {};
            ed.capabilities = {
                available: record.available === true,
                supportedFormats: Array.isArray(record.supportedFormats) ? record.supportedFormats : [],
                unavailableReason: record.unavailableReason ?? null,
            };
        } catch (error) {
            ed.capabilities = { available: false, supportedFormats: [], unavailableReason: errorText(error) };
        }
        applyCapabilities();
    }

    function wire() {
        const on = (id, fn) => $(id)?.addEventListener("click", fn);
        on("imageEditorCloseBtn", closeImageEditor);
        on("imageEditorCancelBtn", closeImageEditor);
        on("imageEditorResetBtn", resetImageEditor);
        on("imageEditorAutoBtn", toggleAutoTone);
        on("imageEditorGeometryAutoBtn", toggleAutoGeometry);
        on("imageEditorCompareBtn", toggleShowOriginal);
        on("imageEditorSaveBtn", saveEditedCopy);
        on("imageEditorGridBtn", () => {
            ed.grid = !ed.grid;
            renderGrid();
        });
        $("imageEditorGridDensity").addEventListener("input", (event) => {
            const n = Math.round(Number(event.target.value));
            ed.density = Number.isFinite(n) && event.target.value !== "" ? clamp(n, 1, 8) : 2;
            renderGrid();
        });
        for (const [id, key] of SLIDERS) $(id).addEventListener("input", () => onSlider(id, key));
        $("imageEditorAspects").addEventListener("click", (event) => {
            const button = event.target.closest("[data-crop-mode]");
            if (button) setCropMode(button.dataset.cropMode);
        });
        const cropBox = $("imageEditorCropBox");
        cropBox.addEventListener("pointerdown", onCropDown);
        cropBox.addEventListener("pointermove", onCropMove);
        cropBox.addEventListener("pointerup", endCrop);
        cropBox.addEventListener("pointercancel", endCrop);
        // Escape belongs to the editor while it is open, before the lightbox under it.
        captureEscape(doc, isOpen, closeImageEditor);
        if (typeof win.ResizeObserver === "function") new win.ResizeObserver(() => fitFrame()).observe($("imageEditorStage"));
        applyCapabilities();
        if (state.inShell) loadImageEditorCapabilities();
    }

    return {
        wire,
        isOpen,
        open: openImageEditor,
        close: closeImageEditor,
        refreshTexts: () => {
            if (isOpen()) syncSliders();
        },
        api: Object.freeze({
            open: openImageEditor,
            close: closeImageEditor,
            isOpen,
            reset: resetImageEditor,
            toggleAutoTone,
            toggleAutoGeometry,
            toggleShowOriginal,
            setCropMode,
            render: renderEditorPreview,
            save: saveEditedCopy,
            state: () => ({
                params: { ...ed.params },
                crop: { ...ed.crop },
                cropMode: ed.cropMode,
                saving: ed.saving,
                grid: ed.grid,
                showOriginal: ed.showOriginal,
                autoTone: Boolean(ed.autoTone),
                autoGeometry: Boolean(ed.autoGeometry),
                preview: ed.preview ? { width: ed.preview.width, height: ed.preview.height } : null,
            }),
        }),
    };
}
