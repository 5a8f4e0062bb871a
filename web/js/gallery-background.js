// The blurred picture behind the gallery: one plain image of the shown files, picked at random.
import { fileCardTest } from "./file-kinds.js";
import { SLICED_FROM, nextTask, runSliced, runToEnd } from "./sliced.js";

// Files between yields of the choice's two passes.
const FILES_PER_STEP = 8192;

// Counted, then found by its place among the images: a copy of the images of a million files is a
// long task and a heap of garbage for one picture.
export function backgroundCandidate(files, random = Math.random) {
    return runToEnd(backgroundCandidateSteps(files, random));
}

// The same choice as steps (yielding the part done): the two passes over a million files take longer
// than a frame.
export function* backgroundCandidateSteps(files, random = Math.random) {
    const decide = fileCardTest();
    // Neighbours mostly share their kind and extension: the last pair's answer is kept at hand.
    let held = false;
    let kind;
    let extension;
    let card = false;
    const isCard = (file) => {
        if (!file) return false;
        if (!held || file.fileKind !== kind || file.fileExtension !== extension) {
            held = true;
            kind = file.fileKind;
            extension = file.fileExtension;
            card = decide(file);
        }
        return card;
    };
    const n = files.length;
    let images = 0;
    for (let from = 0; from < n; from += FILES_PER_STEP) {
        const to = Math.min(n, from + FILES_PER_STEP);
        images += imagesAmong(files, from, to, isCard);
        if (to - from === FILES_PER_STEP) yield (0.5 * to) / n;
    }
    if (images === 0) return null;
    const wanted = Math.min(images - 1, Math.floor(random() * images));
    let before = 0;
    for (let from = 0; from < n; from += FILES_PER_STEP) {
        const to = Math.min(n, from + FILES_PER_STEP);
        const here = imagesAmong(files, from, to, isCard);
        if (before + here > wanted) return files[nthImage(files, from, isCard, wanted - before)];
        before += here;
        if (to - from === FILES_PER_STEP) yield 0.5 + (0.5 * to) / n;
    }
    return null;
}

// The passes' loops, out of the generator above: V8 leaves a loop inside a generator unoptimised.
function imagesAmong(files, from, to, isCard) {
    let images = 0;
    for (let i = from; i < to; i += 1) if (!isCard(files[i])) images += 1;
    return images;
}

function nthImage(files, from, isCard, nth) {
    for (let i = from; ; i += 1) {
        if (isCard(files[i])) continue;
        if (nth === 0) return i;
        nth -= 1;
    }
}

// A CSS url() of an address: quotes, backslashes and line breaks cannot end the string early.
export function cssUrl(address) {
    const escaped = String(address).replace(/["\\\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `);
    return `url("${escaped}")`;
}

// layer: the background element; thumbnail(path) answers an address or null; fileUrl(path) the file's own.
export function createBackground({ layer, thumbnail, fileUrl, random = Math.random }) {
    let generation = 0;
    const clear = () => {
        layer.style.backgroundImage = "";
        layer.classList.remove("loaded");
    };
    return {
        async pick(files) {
            generation += 1;
            const mine = generation;
            let file;
            if (files.length < SLICED_FROM) file = backgroundCandidate(files, random);
            else {
                const chosen = await runSliced(backgroundCandidateSteps(files, random), { now: () => performance.now(), later: nextTask, alive: () => mine === generation });
                if (!chosen) return;
                file = chosen.value;
            }
            if (!layer) return;
            if (!file) {
                clear();
                return;
            }
            let address = null;
            try {
                address = await thumbnail(file.path);
            } catch {
                address = null;
            }
            if (mine !== generation) return;
            if (typeof address !== "string" || address === "") address = fileUrl(file.path);
            if (!address) return;
            // Loaded detached first, so the layer only fades in once the picture is there.
            const image = new Image();
            image.decoding = "async";
            image.onload = () => {
                if (mine !== generation) return;
                layer.style.backgroundImage = cssUrl(address);
                layer.classList.add("loaded");
            };
            image.src = address;
        },
        clear() {
            generation += 1;
            if (layer) clear();
        },
    };
}
