import assert from "node:assert/strict";
import { test } from "node:test";
import {
    analyzablePaths,
    formatElapsed,
    modelChoices,
    pathIndex,
    progressView,
    providerCard,
    startButton,
    storedRun,
    summaryToast,
    unsavedResults,
} from "../../../web/js/analysis-logic.js";
import { batchFigures, batchTagEntries, rangeIndexes, splitTagAnswer, withAddedTags } from "../../../web/js/selection-logic.js";
import {
    bulkApplyPlan,
    comparisonText,
    editorContent,
    embeddingAltText,
    isEmbeddable,
    marketingHistory,
    mergedDraft,
    needsReview,
    nextRemaining,
    queueCounter,
} from "../../../web/js/review-logic.js";
import * as kinds from "../../../web/js/file-kinds.js";

const tr = (de, en) => en;
const trDe = (de) => de;

test("analysable files leave out documents, videos, code, RAW and the format categories of other kinds", () => {
    const files = [
        { path: "/a.jpg", fileKind: "image", fileExtension: "jpg" },
        { path: "a.jpg", fileKind: "image", fileExtension: "jpg" },
        { path: "b.cr2", fileKind: "image", fileExtension: "cr2" },
        { path: "c.pdf", fileKind: "document", fileExtension: "pdf" },
        { path: "d.mp4", fileKind: "video", fileExtension: "mp4" },
        { path: "e.js", fileKind: "code", fileExtension: "js" },
        { path: "f.zip", fileKind: "archive", fileExtension: "zip" },
        { path: "g.stl", fileKind: "model3d", fileExtension: "stl" },
        { path: "h.gif", fileKind: "image", fileExtension: "gif" },
    ];
    assert.deepEqual(analyzablePaths(files), ["a.jpg", "h.gif"]);
});

test("the model picker puts a configured model the server does not offer first, disabled and selected", () => {
    const missing = modelChoices(["a", " a ", "", "b", 7], "qwen3.8-27b-mlx", trDe);
    assert.deepEqual(missing.options, [
        { value: "qwen3.8-27b-mlx", label: "qwen3.8-27b-mlx · nicht angeboten", disabled: true },
        { value: "a", label: "a", disabled: false },
        { value: "b", label: "b", disabled: false },
    ]);
    assert.equal(missing.selected, "qwen3.8-27b-mlx");
    assert.equal(missing.disabled, false);
    const none = modelChoices([], "", tr);
    assert.equal(none.selected, "qwen3.8-27b-mlx");
    assert.equal(none.disabled, true);
    assert.equal(none.status, "The server currently offers no models.");
});

test("the provider card follows the availability answer in its order of precedence", () => {
    const base = { lmstudio: false, lmstudioCompatible: null, modelAvailable: null, compatibilityError: null, ollama: false, nativeOcr: false, model: "m" };
    const cases = [
        [{ ...base, lmstudio: true, ollama: true }, "ready", "Pallad / LM Studio · m", true, true],
        [{ ...base, lmstudio: true, lmstudioCompatible: false, ollama: true }, "ready", "Ollama", true, true],
        [{ ...base, ollama: true }, "ready", "Ollama", true, true],
        [{ ...base, lmstudio: true, lmstudioCompatible: false, modelAvailable: false, compatibilityError: "nicht geladen", nativeOcr: true }, "error", "Choose a model variant", false, true],
        [{ ...base, lmstudio: true, lmstudioCompatible: false, modelAvailable: true }, "error", "Model produces no final answer", false, false],
        [{ ...base, nativeOcr: true }, "fallback", "No vision AI connected", false, true],
        [{ error: "kaputt" }, "error", "Could not check AI status", false, false],
    ];
    for (const [answer, state, provider, vision, ocr] of cases) {
        const card = providerCard(answer, tr);
        assert.deepEqual([card.state, card.provider, card.vision, card.ocr], [state, provider, vision, ocr], JSON.stringify(answer));
    }
    assert.equal(providerCard(cases[3][0], tr).status, "nicht geladen");
    assert.equal(providerCard({ ...base, nativeOcr: true }, trDe).status, "Technische Tags und lokale, streng gefilterte Tesseract-OCR sind verfügbar.");
    assert.equal(providerCard({ error: "kaputt" }, tr).status, "kaputt");
});

test("the start button names the count and waits for an image, the card, an option and a complete brief", () => {
    const ready = { chosen: 3, cardState: "ready", tags: true, description: false, ocr: false, marketing: false, german: true, english: true, template: "alt-text", usage: "informative", context: "" };
    assert.deepEqual(startButton(ready, trDe), { label: "Diese 3 Bilder analysieren", disabled: false });
    assert.equal(startButton({ ...ready, chosen: 1 }, tr).label, "Analyze this image");
    const cases = [
        [{ chosen: 0 }, true],
        [{ cardState: "checking" }, true],
        [{ tags: false }, true],
        [{ marketing: true, german: false, english: false }, true],
        [{ marketing: true, usage: "functional", context: "  " }, true],
        [{ marketing: true, usage: "functional", context: "Shop" }, false],
        [{ marketing: true, template: "product", usage: "functional" }, false],
    ];
    for (const [change, disabled] of cases) assert.equal(startButton({ ...ready, ...change }, tr).disabled, disabled, JSON.stringify(change));
    assert.equal(startButton({ ...ready, chosen: 0 }, tr).label, "Start analysis");
});

test("the summary toast counts only the requested parts and names the path the run took", () => {
    const results = { "a.jpg": { tags: ["x"], description: "Ein Hund", text: "" }, "b.jpg": { tags: [], text: "Hallo" }, "c.jpg": { tags: [], marketing: { de: "x" } } };
    assert.equal(
        summaryToast({ stopped: false, count: 3, saved: 3, results, provider: "lmstudio", model: "m", options: { tags: true, description: true, ocr: true } }, trDe),
        "✅ Analyse abgeschlossen · 3 Bilder · Pallad / LM Studio · m · 1 Beschreibungen · 1 Texttreffer · lokale Entwürfe · Originale unverändert",
    );
    assert.equal(
        summaryToast({ stopped: true, count: 3, saved: 2, results, provider: "gone", model: null, options: { marketing: {} } }, tr),
        "⏹️ Analysis stopped · 2 drafts saved · Unknown analysis path · 1 content drafts · local drafts · originals unchanged",
    );
});

test("the progress panel counts saved drafts and shows elapsed time as m:ss", () => {
    const run = { savedPaths: new Set(["a"]), current: 2, total: 3, filename: "b.jpg", phase: "analyzing", startedAt: 0, finishedAt: null };
    const view = progressView(run, { running: true, stopping: false, now: 65_900 }, tr);
    assert.deepEqual([view.text, view.count, view.preparing], ["Analyzing image 2 of 3", "1 / 3 · 1:05", false]);
    assert.match(view.hint, /^b\.jpg · You can review completed results now\./);
    assert.equal(progressView({ ...run, current: 0, savedPaths: new Set() }, { running: true, stopping: false, now: 0 }, tr).preparing, true);
    assert.equal(progressView(run, { running: true, stopping: true, now: 0 }, tr).text, "Stopping after the current image…");
    const failed = progressView({ ...run, phase: "failed", error: "weg", finishedAt: 1000 }, { running: false, stopping: false, now: 99_000 }, tr);
    assert.deepEqual([failed.text, failed.hint, failed.count], ["AI analysis failed", "weg", "1 / 3 · 0:01"]);
    assert.equal(progressView({ ...run, total: 0 }, { running: false, stopping: false, now: 0 }, tr).percent, 0);
    assert.deepEqual([formatElapsed(-5), formatElapsed(600_000)], ["0:00", "10:00"]);
});

test("saving keeps only unsaved results; the path index finds a file with or without its leading slash", () => {
    assert.deepEqual(Object.keys(unsavedResults({ "/a.jpg": {}, "a.jpg": {}, "b.jpg": {}, "c.jpg": {} }, new Set(["b.jpg"]))), ["a.jpg", "c.jpg"]);
    const file = { path: "/x/a.jpg" };
    const index = pathIndex({ images: { "/": [{ path: "b.jpg" }], "/x": [file] } });
    assert.equal(index.get("x/a.jpg")[0], file);
    assert.equal(index.size, 2);
});

test("a stored run is read back only whole", () => {
    assert.equal(storedRun("{"), null);
    assert.equal(storedRun(JSON.stringify({ id: "r", basePath: "/l" })), null);
    const run = storedRun(JSON.stringify({ id: "r", basePath: "/l", paths: ["/a.jpg", "a.jpg", "b.jpg"], saved: ["a.jpg"], after: 1, startedAt: 5 }));
    assert.deepEqual([run.paths, run.saved, run.after, run.startedAt, run.options], [["a.jpg", "b.jpg"], ["a.jpg"], 1, 5, null]);
});

test("review: what needs review, the merged draft and the editor's record", () => {
    const image = { path: "a.jpg", fileKind: "image", fileExtension: "jpg" };
    assert.deepEqual(
        [
            needsReview({ ...image, analysisDraft: { tags: [] } }),
            needsReview({ ...image, marketing: { status: "needs-work" } }),
            needsReview({ ...image, marketing: { status: "approved" } }),
            needsReview({ path: "a.pdf", fileKind: "document", analysisDraft: { tags: ["x"] } }),
        ],
        [true, true, false, false],
    );
    const file = { ...image, tags: ["alt"], description: "Alt", text: "T", analysisDraft: { tags: ["neu"], description: "Neu", fields: { tags: true, description: false, text: false, marketing: false } } };
    const merged = mergedDraft(file);
    assert.deepEqual([merged.tags, merged.description, merged.text, merged.marketing], [["neu"], "Alt", "T", null]);
    // Without stored fields the draft's contents decide.
    assert.equal(mergedDraft({ ...file, analysisDraft: { tags: [], description: "D" } }).description, "D");
    assert.deepEqual(editorContent({ tags: "Beach, beach, , Sea", description: "  ", text: " x ", marketing: null }), { tags: ["Beach", "beach", "Sea"], description: null, text: "x", marketing: null });
    assert.equal(comparisonText({ tags: [], description: null, text: "" }, tr), "Tags: —\n\nDescription: —\n\nOCR: —\n\nProfessional content: —");
});

test("review queue: the counter, moving on, and the bulk plan's approved count", () => {
    const q = ["a", "b", "c", "d", "e"];
    assert.equal(queueCounter(q, "d", 2, tr), "4 / 5 · Remaining: 2");
    const open = new Set(["b", "d", "e"]);
    assert.deepEqual([nextRemaining(q, "d", (p) => open.has(p)), nextRemaining(q, "e", (p) => open.has(p)), nextRemaining(q, "b", () => false)], ["e", "b", null]);
    const img = (path, extra) => ({ path, fileKind: "image", fileExtension: "jpg", ...extra });
    const plan = bulkApplyPlan([
        img("a.jpg", { analysisDraft: { tags: ["x"] } }),
        img("/a.jpg", { analysisDraft: { tags: ["x"] } }),
        img("b.jpg", { marketing: { status: "approved" }, analysisDraft: { tags: [], marketing: { de: "x" } } }),
        img("c.jpg", {}),
    ]);
    assert.deepEqual([plan.paths, plan.replacing], [["a.jpg", "b.jpg"], 1]);
});

test("selection: ranges either way, the bar's figures in one pass, tags added case-insensitively", () => {
    assert.deepEqual([rangeIndexes(3, 6), rangeIndexes(6, 3), rangeIndexes(2, 2)], [[3, 4, 5, 6], [3, 4, 5, 6], [2]]);
    const files = [
        { path: "a.jpg", fileKind: "image", fileExtension: "jpg", analysisDraft: { tags: ["x"] } },
        { path: "b.jpg", fileKind: "image", fileExtension: "jpg", tags: ["t"] },
        { path: "c.gif", fileKind: "image", fileExtension: "gif", tags: ["t"] },
        { path: "d.pdf", fileKind: "document", fileExtension: "pdf" },
    ];
    assert.deepEqual(batchFigures(files), { count: 4, images: 3, drafts: 1, review: 1, exportable: 1 });
    assert.equal(batchFigures(files, { canWriteMetadata: false }).exportable, 0);
    const added = splitTagAnswer("Beach, beach, , Sea");
    assert.deepEqual(withAddedTags(["beach"], added, "de-DE"), ["beach", "Sea"]);
    assert.deepEqual(batchTagEntries(files, added, "de-DE"), { "a.jpg": { tags: ["Beach", "Sea"] }, "b.jpg": { tags: ["t", "Beach", "Sea"] }, "c.gif": { tags: ["t", "Beach", "Sea"] } });
});

// The bar's figures as the separate kind checks and needsReview give them, to hold the one-pass version to.
function figuresByEachCheck(files, canWriteMetadata) {
    const card = (f) =>
        kinds.isDocumentEntry(f) || kinds.isVideoEntry(f) || kinds.isRawEntry(f) || kinds.isCreativeEntry(f) || kinds.isArchiveEntry(f) || kinds.isFontEntry(f) || kinds.isCodeEntry(f) || kinds.isModelEntry(f);
    const images = files.filter((f) => f && !card(f));
    const applied = (f) => (Array.isArray(f.tags) && f.tags.length > 0) || Boolean(f.description) || Boolean(f.text);
    return {
        count: files.length,
        images: images.length,
        drafts: images.filter((f) => f.analysisDraft).length,
        review: images.filter(needsReview).length,
        exportable: images.filter((f) => (f.marketing && typeof f.marketing === "object") || (canWriteMetadata && applied(f) && isEmbeddable(f))).length,
    };
}

test("the bar's one-pass figures match the separate checks on every kind, extension spelling and state", () => {
    const kindsAndExtensions = [
        ...["document", "video", "code", "image", "creative", "archive", "font", "model3d"].flatMap((k) => ["jpg", "NEF", "nef", "psd", "zip", "ttf", "obj", "pdf", "webp"].map((x) => [k, x])),
        ["image", undefined],
        ["image", ""],
        ["image", 7],
        [undefined, "nef"],
        ["unknown", "jpg"],
        [null, null],
    ];
    const states = [{}, { analysisDraft: { tags: ["x"] } }, { marketing: { status: "unreviewed" } }, { marketing: { status: "approved" } }, { marketing: "text" }, { tags: ["t"] }, { tags: [] }, { description: "d" }, { text: "t" }];
    // Fields present but null or empty, beside ones that count.
    states.push({ marketing: null, tags: ["t"] }, { analysisDraft: null, description: "d" }, { tags: null, text: "" });
    // A draft beside an unapproved web text is one file to review, not two.
    states.push({ analysisDraft: { tags: ["x"] }, marketing: { status: "unreviewed" } });
    const files = [null, undefined];
    let i = 0;
    // Runs of one kind and extension and single changes of each, so a remembered last decision is tested both ways.
    for (const [fileKind, fileExtension] of kindsAndExtensions)
        for (const state of states) files.push({ path: `/a/f${i++}.${fileExtension}`, fileKind, fileExtension, ...state });
    for (let k = 0; k < files.length; k += 3) files.push(files[(k * 7) % files.length]);
    const picture = files.find((f) => f?.fileKind === "image" && f.fileExtension === "jpg");
    const raw = files.find((f) => f?.fileKind === "image" && f.fileExtension === "nef");
    const pdf = files.find((f) => f?.fileKind === "document");
    // Alternating pairs, then cycles of three both ways, so each remembered decision is replaced while another is kept.
    files.push(picture, raw, picture, raw, pdf, raw, picture, pdf, pdf, picture, raw, pdf, picture, raw, pdf, picture, pdf, raw, picture, pdf, raw, picture);
    for (const canWriteMetadata of [true, false]) assert.deepEqual(batchFigures(files, { canWriteMetadata }), figuresByEachCheck(files, canWriteMetadata));
    const isCard = kinds.fileCardTest();
    assert.deepEqual(
        files.map((f) => isCard(f)),
        files.map((f) => Boolean(f) && kinds.isFileCardEntry(f)),
    );
});

test("the alt text to embed: approved alt-text web texts, decorative empty, else the description", () => {
    const alt = (marketing, extra = {}) => ({ marketing: { template: "alt-text", ...marketing }, description: "Beschreibung", ...extra });
    const cases = [
        [alt({ status: "approved", usage: "decorative" }), false, { xDefault: "" }],
        [alt({ status: "approved", usage: "informative", de: " Hund ", en: "Dog" }), true, { xDefault: "Dog", de: "Hund", en: "Dog" }],
        [alt({ status: "approved", usage: "informative", de: "", en: null }), false, null],
        [alt({ status: "unreviewed", de: "Hund" }), false, null],
        [{ description: " Ein Hund " }, false, { xDefault: "Ein Hund", de: "Ein Hund" }],
        [{ description: "Ein Hund", marketing: { template: "product", status: "approved", de: "x" } }, true, { xDefault: "Ein Hund", en: "Ein Hund" }],
        [{ description: "  " }, false, null],
    ];
    for (const [file, english, want] of cases) assert.deepEqual(embeddingAltText(file, english), want, JSON.stringify(file));
});

test("the web texts' history lists the originals, the revision count and each revision newest first", () => {
    const m = { originalDe: "Alt", originalEn: null, editedAt: 0, revisions: [{ editedAt: 0, previousDe: "Alt", newDe: "Neu", previousEn: null, newEn: null }, { editedAt: 0, previousDe: "Neu", newDe: "Neu", previousEn: null, newEn: "New" }] };
    const text = marketingHistory(m, tr, "en-US");
    assert.match(text, /^Original DE: Alt\nOriginal EN: —\n2 manual revisions recorded\.\n\nRevision 2 · .+\nEN: — → New\n\nRevision 1 · .+\nDE: Alt → Neu$/);
    assert.equal(marketingHistory({}, tr, "en-US"), "Original DE: —\nOriginal EN: —\n0 manual revisions recorded.");
});
