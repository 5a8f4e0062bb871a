// The intro tour: a ring around the real controls, one card per step, shown once unless started again from
// About. Published as KestrovaIntroTour for the page and imported by the node tests.

export const DONE_KEY = "introTourDone";
const MARGIN = 12;
const RING_PAD = 6;
const SIDE_GAP = 18;

export const defaultSteps = Object.freeze([
    {
        id: "folders",
        target: "#navigationSidebar",
        title: ["Deine Ordner", "Your folders"],
        text: [
            "Links stehen die Ordner, die du Kestrova gezeigt hast. Ein Klick öffnet einen Ordner mit seinen Unterordnern, das Plus fügt weitere hinzu. Nichts wird verschoben oder kopiert.",
            "On the left are the folders you have shown Kestrova. A click opens a folder with its subfolders; the plus adds more. Nothing is moved or copied.",
        ],
    },
    {
        id: "views",
        target: "#viewModeToggle",
        title: ["Ordner, Zeit oder Karte", "Folders, time or map"],
        text: [
            "Wechsle zwischen Ordnern, Aufnahmezeit und der Karte, auf der Fotos mit Ort zeigen, wo sie entstanden sind.",
            "Switch between folders, capture time and the map, where photos with a location show where they were taken.",
        ],
    },
    {
        id: "search",
        target: "#galleryFilterControls",
        title: ["Suchen, filtern, bewerten", "Search, filter, rate"],
        text: [
            "Durchsuche Dateinamen und Tags, grenze nach Format oder Sternen ein. In der Einzelansicht setzen die Tasten 1 bis 5 die Sterne.",
            "Search file names and tags, narrow by format or stars. In the single photo view the keys 1 to 5 set the stars.",
        ],
    },
    {
        id: "ai",
        target: "#analyzeBtn",
        optional: true,
        title: ["Lokale KI – wenn du möchtest", "Local AI – if you like"],
        text: [
            "Eine lokale KI auf diesem Computer kann Tags und Beschreibungen erstellen, ohne Cloud und ohne Konto. Alles funktioniert auch ohne sie.",
            "A local AI on this computer can create tags and descriptions, without cloud or account. Everything works without it.",
        ],
    },
    {
        id: "photo",
        target: null,
        figure: "thirds",
        title: ["Im Einzelbild", "In the single photo view"],
        text: [
            "Ein Klick öffnet ein Foto groß. Dann geht es links zurück, in der Mitte schließt es, rechts geht es weiter; der Zeiger zeigt, was passiert. Pfeiltasten und Esc funktionieren auch.",
            "A click opens a photo large. Then the left of the photo goes back, the middle closes, the right goes on; the pointer shows what will happen. Arrow keys and Esc work too.",
        ],
    },
]);

// Where the card goes for a target rectangle in a window; pure, for the node tests.
export function cardPlacement(target, card, view) {
    if (!target) return { ring: null, left: Math.max(MARGIN, (view.width - card.width) / 2), top: Math.max(MARGIN, (view.height - card.height) / 2) };
    const ring = { left: target.left - RING_PAD, top: target.top - RING_PAD, width: target.width + 2 * RING_PAD, height: target.height + 2 * RING_PAD };
    const clampLeft = (x) => Math.min(Math.max(MARGIN, x), Math.max(MARGIN, view.width - card.width - MARGIN));
    const clampTop = (y) => Math.min(Math.max(MARGIN, y), Math.max(MARGIN, view.height - card.height - MARGIN));
    const right = ring.left + ring.width + SIDE_GAP;
    if (target.height > view.height * 0.6 && right + card.width <= view.width - MARGIN) return { ring, left: right, top: clampTop(target.top), side: true };
    const below = ring.top + ring.height + MARGIN;
    const top = below + card.height <= view.height - MARGIN ? below : Math.max(MARGIN, ring.top - MARGIN - card.height);
    return { ring, left: clampLeft(target.left), top };
}

function visibleTarget(doc, selector) {
    if (!selector) return null;
    const el = doc.querySelector(selector);
    if (!el || el.hidden || el.closest("[hidden]")) return null;
    const rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0 ? el : null;
}

export class Tour {
    // options: { doc, win, tr, storage (or null), steps, onEnd(reason) }
    constructor({ doc, win, tr, storage = null, steps = defaultSteps, onEnd = null }) {
        Object.assign(this, { doc, win, tr, storage, allSteps: steps, onEnd });
        this.layer = null;
        this.steps = [];
        this.index = 0;
        this.onKey = (event) => this.key(event);
        this.onResize = () => this.place();
    }

    isOpen() {
        return this.layer !== null;
    }

    done() {
        try {
            return this.storage?.getItem(DONE_KEY) === "1";
        } catch {
            return false;
        }
    }

    start({ force = false } = {}) {
        if (this.isOpen() || (!force && this.done())) return false;
        this.steps = this.allSteps.filter((s) => !s.optional || visibleTarget(this.doc, s.target));
        if (this.steps.length === 0) return false;
        this.returnFocus = this.doc.activeElement;
        this.build();
        this.win.addEventListener("keydown", this.onKey, true);
        this.win.addEventListener("resize", this.onResize);
        this.show(0);
        return true;
    }

    build() {
        const d = this.doc;
        const make = (tag, className) => {
            const el = d.createElement(tag);
            if (className) el.className = className;
            return el;
        };
        this.layer = make("div", "intro-tour");
        this.backdrop = make("div", "intro-tour-backdrop");
        this.backdrop.addEventListener("click", () => this.end("skipped"));
        this.ring = make("div", "intro-tour-ring");
        this.card = make("div", "intro-tour-card");
        this.card.setAttribute("role", "dialog");
        this.card.setAttribute("aria-modal", "false");
        this.card.setAttribute("aria-labelledby", "introTourTitle");
        this.card.tabIndex = -1;
        this.progress = make("div", "intro-tour-progress");
        this.title = make("h2", "intro-tour-title");
        this.title.id = "introTourTitle";
        this.text = make("p", "intro-tour-text");
        this.figure = make("div", "intro-tour-figure");
        const actions = make("div", "intro-tour-actions");
        this.skipBtn = make("button", "intro-tour-skip");
        this.backBtn = make("button", "secondary-btn intro-tour-back");
        this.nextBtn = make("button", "primary-btn intro-tour-next");
        for (const b of [this.skipBtn, this.backBtn, this.nextBtn]) b.type = "button";
        this.skipBtn.addEventListener("click", () => this.end("skipped"));
        this.backBtn.addEventListener("click", () => this.move(-1));
        this.nextBtn.addEventListener("click", () => this.move(1));
        actions.append(this.skipBtn, this.backBtn, this.nextBtn);
        this.card.append(this.progress, this.title, this.text, this.figure, actions);
        this.layer.append(this.backdrop, this.ring, this.card);
        d.body.append(this.layer);
    }

    show(index) {
        const tr = this.tr;
        const step = this.steps[index];
        this.index = index;
        const n = this.steps.length;
        this.progress.textContent = tr(`Schritt ${index + 1} von ${n}`, `Step ${index + 1} of ${n}`);
        this.title.textContent = tr(...step.title);
        this.text.textContent = tr(...step.text);
        this.skipBtn.textContent = tr("Überspringen", "Skip");
        this.skipBtn.title = tr(
            "Einführung beenden (Esc). Sie lässt sich unter „Über Kestrova“ wieder starten.",
            "End the introduction (Esc). You can start it again under “About Kestrova”.",
        );
        this.backBtn.textContent = tr("Zurück", "Back");
        this.backBtn.hidden = index === 0;
        this.nextBtn.textContent = index === n - 1 ? tr("Los geht’s", "Let’s go") : tr("Weiter", "Next");
        this.figure.replaceChildren();
        this.figure.hidden = step.figure !== "thirds";
        if (step.figure === "thirds") {
            for (const [sign, de, en] of [["‹", "zurück", "back"], ["×", "schließen", "close"], ["›", "weiter", "next"]]) {
                const zone = this.doc.createElement("div");
                zone.className = "intro-tour-zone";
                const mark = this.doc.createElement("strong");
                mark.textContent = sign;
                const label = this.doc.createElement("span");
                label.textContent = tr(de, en);
                zone.append(mark, label);
                this.figure.append(zone);
            }
        }
        this.place();
        this.card.focus({ preventScroll: true });
    }

    place() {
        if (!this.layer) return;
        const step = this.steps[this.index];
        const el = visibleTarget(this.doc, step.target);
        const view = { width: this.win.innerWidth, height: this.win.innerHeight };
        const cardRect = this.card.getBoundingClientRect();
        const spot = cardPlacement(el ? el.getBoundingClientRect() : null, { width: cardRect.width, height: cardRect.height }, view);
        this.layer.classList.toggle("no-target", !spot.ring);
        this.ring.hidden = !spot.ring;
        if (spot.ring) Object.assign(this.ring.style, { left: `${spot.ring.left}px`, top: `${spot.ring.top}px`, width: `${spot.ring.width}px`, height: `${spot.ring.height}px` });
        Object.assign(this.card.style, { left: `${spot.left}px`, top: `${spot.top}px` });
        this.card.dataset.side = spot.side ? "right" : "";
    }

    move(delta) {
        const next = this.index + delta;
        if (next < 0) return;
        if (next >= this.steps.length) return this.end("done");
        this.show(next);
    }

    key(event) {
        const actions = { Escape: () => this.end("skipped"), ArrowRight: () => this.move(1), ArrowLeft: () => this.move(-1) };
        const act = actions[event.key];
        if (!act) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        act();
    }

    end(reason) {
        if (!this.layer) return;
        try {
            this.storage?.setItem(DONE_KEY, "1");
        } catch {
            // An unwritable storage only means the tour may show again.
        }
        this.win.removeEventListener("keydown", this.onKey, true);
        this.win.removeEventListener("resize", this.onResize);
        this.layer.remove();
        this.layer = null;
        this.returnFocus?.focus?.({ preventScroll: true });
        this.onEnd?.(reason);
    }
}

globalThis.KestrovaIntroTour = Object.freeze({ Tour, defaultSteps, DONE_KEY });
