// Pure rules of the AI analysis page: which files can be analysed, the provider card, the start button, the
// progress panel's texts and the run's bookkeeping. No DOM; texts come back through the given tr.
import { isArchiveEntry, isCreativeEntry, isFontEntry, isModelEntry, isRawEntry, stripLeadingSlash } from "./file-kinds.js";

import { DEFAULT_MODEL } from "./settings.js";

export { DEFAULT_MODEL };
export const PROVIDER_LM = "Pallad / LM Studio";

const NEVER_ANALYZED = new Set(["document", "video", "code"]);

export function isAnalyzableFile(file) {
    if (!file || NEVER_ANALYZED.has(file.fileKind)) return false;
    return !(isRawEntry(file) || isCreativeEntry(file) || isArchiveEntry(file) || isFontEntry(file) || isModelEntry(file));
}

export const relativePath = (path) => stripLeadingSlash(String(path ?? ""));

// Distinct non-empty paths in their first order.
export function distinctPaths(paths) {
    const seen = new Set();
    for (const p of paths ?? []) {
        const path = relativePath(p);
        if (path) seen.add(path);
    }
    return [...seen];
}

export const analyzablePaths = (files) => distinctPaths((files ?? []).filter(isAnalyzableFile).map((f) => f.path));

// The picker's options: the offered ids, with the current one put first as a disabled entry when it is not offered.
export function modelChoices(ids, current, tr) {
    const offered = distinctStrings(ids);
    const wanted = String(current ?? "").trim() || DEFAULT_MODEL;
    const options = offered.map((id) => ({ value: id, label: id, disabled: false }));
    if (!offered.includes(wanted)) options.unshift({ value: wanted, label: `${wanted} · ${tr("nicht angeboten", "not offered")}`, disabled: true });
    return {
        options,
        selected: wanted,
        disabled: offered.length === 0,
        status: offered.length === 0 ? tr("Der Server bietet derzeit keine Modelle an.", "The server currently offers no models.") : "",
    };
}

function distinctStrings(values) {
    const out = [];
    for (const v of Array.isArray(values) ? values : []) {
        const id = typeof v === "string" ? v.trim() : "";
        if (id && !out.includes(id)) out.push(id);
    }
    return out;
}

const READY_HINT = [
    "Unsichere OCR-Ausgaben werden nicht gespeichert. Die Analyse kann nach dem aktuellen Bild abgebrochen werden.",
    "Unreliable OCR output is not saved. The analysis can be stopped after the current image.",
];

// The provider card for an availability answer, or for the command's failure ({ error }).
export function providerCard(answer, tr) {
    if (!answer || answer.error !== undefined) {
        return {
            state: "error",
            provider: tr("KI-Status konnte nicht geprüft werden", "Could not check AI status"),
            status: String(answer?.error ?? ""),
            hint: tr("Du kannst weiterhin ausschließlich technische Tags erzeugen.", "You can still create technical tags only."),
            vision: false,
            ocr: false,
            failed: true,
        };
    }
    const lmReady = answer.lmstudio === true && answer.lmstudioCompatible !== false;
    const vision = lmReady || answer.ollama === true;
    const ocr = vision || answer.nativeOcr === true;
    const base = { vision, ocr, failed: false };
    if (lmReady) {
        const model = typeof answer.model === "string" && answer.model.trim() ? answer.model.trim() : "";
        return {
            ...base,
            state: "ready",
            provider: model ? `${PROVIDER_LM} · ${model}` : PROVIDER_LM,
            status: tr(
                "Vision-Modell verbunden · Tags, Beschreibung und qualitätsgeprüfte OCR verfügbar.",
                "Vision model connected · tags, descriptions and quality-checked OCR are available.",
            ),
            hint: tr(...READY_HINT),
        };
    }
    if (answer.ollama === true) {
        return {
            ...base,
            state: "ready",
            provider: "Ollama",
            status: tr(
                "Lokales Vision-Modell verbunden · Tags, Beschreibung und qualitätsgeprüfte OCR verfügbar.",
                "Local vision model connected · tags, descriptions and quality-checked OCR are available.",
            ),
            hint: tr(...READY_HINT),
        };
    }
    if (answer.lmstudio === true) {
        const missing = answer.modelAvailable === false;
        return {
            ...base,
            state: "error",
            provider: missing ? tr("Modellvariante auswählen", "Choose a model variant") : tr("Modell liefert keine Nutzantwort", "Model produces no final answer"),
            status:
                typeof answer.compatibilityError === "string" && answer.compatibilityError
                    ? answer.compatibilityError
                    : tr(
                          "Das gewählte Pallad-/LM-Studio-Modell ist für die kurze Bildanalyse nicht verwendbar.",
                          "The selected Pallad / LM Studio model cannot be used for the short image analysis.",
                      ),
            hint: missing
                ? tr("Wähle oben eine angebotene Modellvariante und starte dann die Analyse.", "Choose an offered model variant above, then start the analysis.")
                : tr(
                      "Deaktiviere Thinking im Modell-Template oder wähle Qwen3-VL. Technische Tags und lokale Tesseract-OCR bleiben verfügbar.",
                      "Turn off thinking in the model template or choose Qwen3-VL. Technical tags and local Tesseract OCR remain available.",
                  ),
        };
    }
    return {
        ...base,
        state: "fallback",
        provider: tr("Keine Vision-KI verbunden", "No vision AI connected"),
        status: answer.nativeOcr
            ? tr("Technische Tags und lokale, streng gefilterte Tesseract-OCR sind verfügbar.", "Technical tags and local, strictly filtered Tesseract OCR are available.")
            : tr("Nur technische Format-, Farb- und Helligkeits-Tags sind verfügbar.", "Only technical format, colour and brightness tags are available."),
        hint: tr(
            "Bildbeschreibungen benötigen Pallad, LM Studio oder Ollama. Die Basisanalyse wird deutlich als Fallback ausgewiesen.",
            "Image descriptions need Pallad, LM Studio or Ollama. The basic analysis is clearly marked as a fallback.",
        ),
    };
}

// The start button for the dialog's choices.
export function startButton({ chosen, cardState, tags, description, ocr, marketing, german, english, template, usage, context }, tr) {
    const n = chosen;
    const label =
        n === 1 ? tr("Dieses Bild analysieren", "Analyze this image") : n > 1 ? tr(`Diese ${n} Bilder analysieren`, `Analyze these ${n} images`) : tr("Analyse starten", "Start analysis");
    const briefIncomplete = marketing && (!(german || english) || (template === "alt-text" && usage === "functional" && !String(context ?? "").trim()));
    const disabled = n === 0 || cardState === "checking" || !(tags || description || ocr || marketing) || briefIncomplete;
    return { label, disabled: Boolean(disabled) };
}

export function providerName(provider, model, tr) {
    switch (provider) {
        case "lmstudio":
            return model ? `${PROVIDER_LM} · ${model}` : PROVIDER_LM;
        case "ollama":
            return "Ollama";
        case "vision":
            return "Tesseract OCR";
        case "basic":
            return tr("Technische Basisanalyse", "Basic technical analysis");
        default:
            return tr("Unbekannter Analyseweg", "Unknown analysis path");
    }
}

const hasText = (v) => typeof v === "string" && v.trim() !== "";

export function summaryToast({ stopped, count, saved, results, provider, model, options }, tr) {
    const list = Object.values(results ?? {});
    const parts = [
        (stopped ? "⏹️ " : "✅ ") +
            (stopped
                ? tr(`Analyse abgebrochen · ${saved} Entwürfe gesichert · `, `Analysis stopped · ${saved} drafts saved · `)
                : tr(`Analyse abgeschlossen · ${count} Bilder · `, `Analysis complete · ${count} images · `)) +
            providerName(provider, model, tr),
    ];
    if (options?.description) {
        const n = list.filter((r) => hasText(r?.description)).length;
        parts.push(tr(`${n} Beschreibungen`, `${n} descriptions`));
    }
    if (options?.ocr) {
        const n = list.filter((r) => hasText(r?.text)).length;
        parts.push(tr(`${n} Texttreffer`, `${n} text results`));
    }
    if (options?.marketing) {
        const n = list.filter((r) => r?.marketing && typeof r.marketing === "object").length;
        parts.push(tr(`${n} Content-Entwürfe`, `${n} content drafts`));
    }
    parts.push(tr("lokale Entwürfe · Originale unverändert", "local drafts · originals unchanged"));
    return parts.join(" · ");
}

export function formatElapsed(ms) {
    const seconds = Math.max(0, Math.floor(ms / 1000));
    return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// Everything the progress panel shows for a run record at `now`.
export function progressView(run, { running, stopping, now }, tr) {
    if (!run) return null;
    const saved = run.savedPaths.size;
    const preparing = running && run.current === 0;
    const total = run.total;
    let text;
    if (running) {
        text = stopping
            ? tr("Beende die Analyse nach dem aktuellen Bild…", "Stopping after the current image…")
            : preparing
              ? tr("KI Analyse wird vorbereitet …", "Preparing AI analysis …")
              : tr(`Bild ${run.current} von ${total} wird analysiert`, `Analyzing image ${run.current} of ${total}`);
    } else if (run.phase === "failed") text = tr("KI Analyse fehlgeschlagen", "AI analysis failed");
    else if (run.phase === "cancelled") text = tr("KI Analyse abgebrochen", "AI analysis stopped");
    else text = tr("KI Analyse abgeschlossen", "AI analysis complete");
    let hint;
    if (run.phase === "failed") hint = String(run.error ?? "");
    else if (running && saved === 0)
        hint = tr(
            "Beim ersten Start muss das lokale Modell gegebenenfalls geladen werden. Das kann etwas dauern. Du kannst weiter durch die Galerie gehen.",
            "On first use, the local model may need to load. This can take a while. You can continue browsing the gallery.",
        );
    else if (running)
        hint = tr(
            "Fertige Ergebnisse kannst du schon prüfen. Die übrigen Bilder werden weiter analysiert.",
            "You can review completed results now. The remaining images continue to be analyzed.",
        );
    else hint = tr(`${saved} Entwürfe gesichert. Du kannst die Ergebnisse jetzt oder später prüfen.`, `${saved} drafts saved. You can review the results now or later.`);
    if (running && run.filename) hint = `${run.filename} · ${hint}`;
    const elapsed = formatElapsed((run.finishedAt ?? now) - run.startedAt);
    return {
        text,
        count: `${saved} / ${total} · ${elapsed}`,
        hint,
        preparing,
        saved,
        total,
        percent: total > 0 ? Math.min(100, (saved / total) * 100) : 0,
    };
}

// The results of an answer not saved yet, keyed by their relative path.
export function unsavedResults(results, savedPaths) {
    const out = {};
    for (const [path, result] of Object.entries(results ?? {})) {
        const rel = relativePath(path);
        if (rel && !savedPaths.has(rel) && !(rel in out)) out[rel] = result;
    }
    return out;
}

// An analyze_folder answer's results; an answer that is itself a map of results counts as those.
export function resultsOf(answer) {
    if (answer && typeof answer === "object" && answer.results && typeof answer.results === "object") return answer.results;
    return answer && typeof answer === "object" ? answer : {};
}

export const lastSegment = (path) => String(path ?? "").split("/").filter(Boolean).pop() ?? "";

// One pass over the gallery data: relative path -> its file records (one per folder list it appears in).
export function pathIndex(galleryData) {
    const index = new Map();
    for (const files of Object.values(galleryData?.images ?? {})) {
        for (const file of files ?? []) {
            const key = relativePath(file?.path);
            const list = index.get(key);
            if (list) list.push(file);
            else index.set(key, [file]);
        }
    }
    return index;
}

// The run record kept in the window's session storage while a run goes on, so a reload can re-attach.
export function storedRun(text) {
    try {
        const v = JSON.parse(text ?? "null");
        if (!v || typeof v.id !== "string" || typeof v.basePath !== "string" || !Array.isArray(v.paths)) return null;
        return {
            id: v.id,
            basePath: v.basePath,
            paths: distinctPaths(v.paths),
            options: v.options && typeof v.options === "object" ? v.options : null,
            saved: Array.isArray(v.saved) ? distinctPaths(v.saved) : [],
            after: Number.isInteger(v.after) && v.after >= 0 ? v.after : null,
            startedAt: Number.isFinite(v.startedAt) ? v.startedAt : Date.now(),
        };
    } catch {
        return null;
    }
}
