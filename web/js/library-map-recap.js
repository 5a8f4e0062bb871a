// Local AI recaps on the library map: a run drafts a title and recap from the photos' own texts through the
// native trip-summary job; the draft is stored for review and only adopting it makes it the recap. One run at
// a time over outings and the fixed selection; forgetting a run always cancels it natively.
import { calendarDay } from "./library-map.js";
import { match } from "./map-names.js";
import { Decisions, identify, summarySource } from "./map-trips.js";
import { resumeTyping, typingIn } from "./kept-typing.js";

const POLL_MS = 500;

// The failure line for a run's error code.
export function recapMessage(code, tr) {
    switch (code) {
        case "storage":
            return tr("Vorschläge konnten nicht geladen oder gespeichert werden. Bitte erneut versuchen.", "Suggestions could not be loaded or saved. Please try again.");
        case "output_limit":
            return tr(
                "Das lokale Modell hat sein Ausgabelimit erreicht, bevor ein vollständiger Entwurf vorlag. Bitte erneut versuchen oder in den KI-Einstellungen ein Modell ohne Thinking wählen.",
                "The local model reached its output limit before completing a draft. Please retry or choose a model without thinking in AI settings.",
            );
        case "timeout":
            return tr(
                "Die lokale KI hat zu lange gebraucht. Es wurde kein Entwurf erstellt. Bitte erneut versuchen oder ein schnelleres lokales Modell wählen.",
                "Local AI took too long. No draft was created. Please retry or choose a faster local model.",
            );
        case "invalid_output":
            return tr(
                "Die lokale KI lieferte keinen vollständigen, gültigen Entwurf. Bitte erneut versuchen oder in den KI-Einstellungen ein anderes lokales Modell wählen.",
                "Local AI did not return a complete, valid draft. Please retry or select another local model in AI settings.",
            );
        case "invalid_input":
            return tr("Die vorhandenen Textdaten konnten nicht verarbeitet werden.", "The existing source text could not be processed.");
        case "busy":
            return tr("Eine lokale KI-Analyse läuft bereits. Bitte nach deren Ende erneut versuchen.", "Local AI is already busy. Please try again after it finishes.");
        case "stale":
            return tr("Die Textgrundlage hat sich geändert. Bitte einen neuen Entwurf erstellen.", "The source text has changed. Please create a new draft.");
        default:
            return tr(
                "Kein gültiger Rückblick verfügbar. Bitte Pallad/LM Studio mit dem gewählten Modell oder ein lokales Ollama-Visionmodell prüfen und erneut versuchen.",
                "No valid recap is available. Please check Pallad/LM Studio with the selected model or a local Ollama vision model, then try again.",
            );
    }
}

// The fixed context of a selection: its day range, undated photos and the user's place names among them.
export function selectionContext(items, places) {
    const days = [...new Set(items.map((i) => calendarDay(i.image)?.key).filter(Boolean))].sort();
    const undated = items.filter((i) => !calendarDay(i.image)).length;
    const names = new Set();
    for (const item of items) {
        const place = match(places, item.point);
        if (place?.name) names.add(place.name);
    }
    return { startDay: days[0] ?? null, endDay: days.at(-1) ?? null, undated, placeNames: [...names].sort().slice(0, 8) };
}

const hasText = (image) => (typeof image.description === "string" && image.description.trim() !== "") || (Array.isArray(image.tags) && image.tags.some((t) => typeof t === "string" && t.trim()));

export class TripRecaps {
    constructor(view) {
        this.view = view;
        this.run = null;
        this.notice = "";
        this.selectionGroup = null;
        this.selectionLoading = false;
        this.selectionEdits = null;
        // Unsaved text in outings' draft forms by outing id, so a redraw keeps what is typed.
        this.outingEdits = new Map();
        this.selectionError = "";
    }

    tr(de, en) {
        return this.view.o.tr(de, en);
    }

    make(tag, className, text) {
        const e = this.view.doc.createElement(tag);
        if (className) e.className = className;
        if (text !== undefined) e.textContent = text;
        return e;
    }

    scope() {
        return { profile: this.view.o.profile?.() ?? null, root: this.view.o.root?.() ?? null };
    }

    invoke(command, args) {
        return this.view.o.invokeCommand ? this.view.o.invokeCommand(command, args) : this.view.o.invoke(command, args);
    }

    busy() {
        return this.view.o.analysisBusy?.() === true;
    }

    supported() {
        return this.view.o.aiSupported?.() !== false;
    }

    // The decision store a group belongs to: the selection's for the fixed selection, the outings' for a
    // listed outing, none otherwise.
    summaryStore(group) {
        const view = this.view;
        if (group && group === this.selectionGroup) {
            const { profile, root } = this.scope();
            const storage = view.storage();
            return profile && root && storage ? Decisions.open(storage, profile, root, true) : null;
        }
        if (group && view.outings?.includes(group)) return view.tripDecisions();
        return null;
    }

    sourceOf(group) {
        const context = group === this.selectionGroup ? selectionContext(group.items, this.view.placeNames.places) : null;
        return summarySource(group, this.view.items, this.view.o.language(), context);
    }

    // ---- the run ----

    async startTripSummary(group) {
        const view = this.view;
        if (this.run || this.busy() || !this.supported()) return;
        const store = this.summaryStore(group);
        if (!store) return;
        const run = { id: crypto.randomUUID(), startedAt: Date.now(), group, identity: view.identity, scope: this.scope(), model: view.o.tripModel?.() ?? "", source: null, timer: null };
        this.run = run;
        this.notice = "";
        view.tripError = "";
        this.selectionError = "";
        view.renderList();
        let computed;
        try {
            computed = this.sourceOf(group);
        } catch {
            return this.fail(run, "invalid_input");
        }
        if (this.run !== run) return;
        if (!computed.payload.samples.length) return this.end(run);
        run.source = computed.source;
        try {
            await this.invoke("start_trip_summary", { runId: run.id, profile: run.scope.profile, model: run.model, input: computed.payload });
        } catch (error) {
            if (this.run === run) this.fail(run, String(error?.message ?? error));
            return;
        }
        if (this.run !== run) {
            this.invoke("cancel_trip_summary", { runId: run.id }).catch(() => {});
            return;
        }
        run.timer = setTimeout(() => this.pollTripSummary(run), POLL_MS);
    }

    async pollTripSummary(run) {
        if (this.run !== run) return;
        let progress;
        try {
            progress = await this.invoke("get_trip_summary_progress", { runId: run.id });
        } catch (error) {
            if (this.run === run) this.fail(run, String(error?.message ?? error));
            return;
        }
        if (this.run !== run) return;
        if (progress?.isRunning) {
            this.renderRunLine();
            run.timer = setTimeout(() => this.pollTripSummary(run), POLL_MS);
            return;
        }
        const result = progress?.result;
        if (!result) return this.fail(run, progress?.error || "unavailable");
        const view = this.view;
        let now;
        try {
            now = this.sourceOf(run.group);
        } catch {
            return this.fail(run, "stale");
        }
        const scope = this.scope();
        if (now.source !== run.source || view.identity !== run.identity || scope.profile !== run.scope.profile || scope.root !== run.scope.root) return this.fail(run, "stale");
        const draft = { title: result.title, summary: result.summary, provider: result.provider, model: result.model, source: now.source, sampled: now.payload.samples.length, available: now.payload.available, total: now.payload.total };
        try {
            const store = this.summaryStore(run.group);
            if (!store) throw new Error("no store");
            store.write(run.group.id, { draft });
        } catch {
            return this.fail(run, "storage");
        }
        this.notice = run.group === this.selectionGroup ? "selection-saved" : "saved";
        this.end(run);
    }

    // Forgets the run; the native job is cancelled too, which also frees a finished one.
    end(run) {
        if (this.run !== run) return;
        this.run = null;
        clearTimeout(run.timer);
        this.invoke("cancel_trip_summary", { runId: run.id }).catch(() => {});
        this.view.renderList();
    }

    fail(run, code) {
        if (this.run !== run) return;
        const message = recapMessage(code, (de, en) => this.tr(de, en));
        this.view.tripError = message;
        if (run.group === this.selectionGroup) this.selectionError = message;
        this.end(run);
    }

    cancelTripSummary() {
        if (this.run) this.end(this.run);
    }

    adoptTripSummary(group, draft, title, summary) {
        if (!title.trim() || !summary.trim()) return;
        const view = this.view;
        const store = this.summaryStore(group);
        if (!store) return;
        const stale = () => {
            view.tripError = recapMessage("stale", (de, en) => this.tr(de, en));
            view.renderList();
        };
        let now;
        try {
            now = this.sourceOf(group);
        } catch {
            return stale();
        }
        if (now.source !== draft.source) return stale();
        let current;
        try {
            current = store.read(group.id);
        } catch {
            view.tripError = recapMessage("storage", (de, en) => this.tr(de, en));
            return view.renderList();
        }
        // Another window may have replaced or discarded the draft meanwhile.
        if (JSON.stringify(current.draft ?? null) !== JSON.stringify(draft)) return stale();
        this.dropEdits(group);
        return view.saveTrip(group, { title: title.trim(), summary: summary.trim(), summarySource: draft.source, summaryOrigin: draft, draft: null, confirmed: true });
    }

    reset() {
        this.cancelTripSummary();
        this.notice = "";
        this.selectionGroup = null;
        this.selectionEdits = null;
        this.outingEdits.clear();
        this.selectionError = "";
    }

    dropEdits(group) {
        if (group === this.selectionGroup) this.selectionEdits = null;
        else this.outingEdits.delete(group.id);
    }

    // ---- status line in the controls ----

    renderStatus(line, cancel) {
        const t = (de, en) => this.tr(de, en);
        line.textContent = this.run
            ? t("Zusammenfassung läuft…", "Summarizing…")
            : this.notice === "selection-saved"
              ? t("KI-Entwurf in der Gruppenauswertung prüfen.", "Review the AI draft in the group evaluation.")
              : this.notice === "saved"
                ? t("Lokaler KI-Entwurf gespeichert. Unter „Ausflüge“ prüfen.", "Local AI draft saved. Review it under Outings.")
                : "";
        cancel.hidden = !this.run;
        cancel.textContent = t("Zusammenfassung abbrechen", "Cancel recap");
    }

    renderRunLine() {
        const line = this.view.el?.selectionRun;
        if (!line || !this.run) return;
        const seconds = Math.floor((Date.now() - this.run.startedAt) / 1000);
        line.textContent = `${this.run.model} · ${seconds} s · ${this.tr("Bitte warten…", "Please wait…")}`;
    }

    // ---- the recap section of an outing or the selection ----

    appendTripSummary(parent, group, decision) {
        const t = (de, en) => this.tr(de, en);
        const selection = group === this.selectionGroup;
        const mine = this.run?.group === group;
        const section = this.make("div", "library-map-recap");
        if (mine) section.setAttribute("aria-busy", "true");
        if (!selection) {
            section.append(
                this.make("p", "library-map-recap-note", t("Optional: Titel und Rückblick aus vorhandenen Texten des gesamten Ausflugs lokal erstellen. Keine neue Bildanalyse. Ausgabe als Entwurf zur Prüfung.", "Optional: create a local title and recap from existing text for the entire outing. No new image analysis. Output is a draft for review.")),
                this.make("p", "library-map-recap-note", t("Voraussetzung: Pallad/LM Studio mit geladenem Modell oder Ollama lokal starten. Das Modell wählst du in Einstellungen → Lokale KI. Die Fotos werden hier nicht erneut analysiert.", "First, start Pallad/LM Studio with a loaded model or local Ollama. Choose the model in Settings → Local AI. Photos are not analyzed again here.")),
            );
        }
        const draft = decision.draft ?? null;
        const generate = this.make("button", "secondary-btn library-map-recap-start");
        generate.type = "button";
        if (mine) generate.textContent = t("Zusammenfassung läuft…", "Summarizing…");
        else if (selection && this.selectionError) generate.textContent = t("Erneut versuchen", "Try again");
        else if (draft || (selection && decision.summary)) generate.textContent = t("Neuen lokalen Entwurf erstellen", "Create a new local draft");
        else generate.textContent = selection ? t("Gruppenauswertung erstellen", "Generate group evaluation") : t("Ausflug lokal zusammenfassen", "Summarize outing locally");
        generate.disabled = this.run !== null || this.busy() || !this.supported();
        generate.addEventListener("click", () => this.startTripSummary(group));
        const coverage = this.make("div", "library-map-recap-coverage");
        try {
            const { source, payload } = this.sourceOf(group);
            if (!payload.samples.length) {
                generate.disabled = true;
                coverage.textContent = t(
                    "Noch keine Textgrundlage: Fotos zuerst über „Analysieren“ beschreiben lassen und die Ergebnisse übernehmen, oder in den Bildinformationen eigene Beschreibungen und Stichwörter ergänzen. Danach hier den Rückblick erstellen.",
                    "No source text yet: use Analyze on the photos and adopt the results, or add descriptions and keywords in image information. Then return here to create a recap.",
                );
            } else {
                let text = `${payload.samples.length} / ${payload.available} ${t("Fotos mit Textgrundlage", "photos with source text")} · ${payload.total} ${t("Fotos insgesamt", "photos in total")}`;
                const stored = draft?.source ?? decision.summarySource ?? null;
                if (stored && stored !== source)
                    text += ` · ${
                        selection
                            ? t("Bildtexte, Datum oder eigene Ortsnamen haben sich geändert. Ein neuer Entwurf berücksichtigt die aktuelle Datenbasis; die gespeicherte Auswertung bleibt erhalten.", "Photo text, dates or your place names have changed. A new draft uses the current source data; the saved evaluation is preserved.")
                            : t("Textgrundlage geändert – neuen Entwurf erstellen.", "Source text changed — create a new draft.")
                    }`;
                coverage.textContent = text;
            }
        } catch {
            generate.disabled = true;
        }
        section.append(generate, coverage);
        if (mine) {
            const cancel = this.make("button", "secondary-btn library-map-recap-cancel", t("Abbrechen", "Cancel"));
            cancel.type = "button";
            cancel.addEventListener("click", () => this.cancelTripSummary());
            section.append(cancel);
        }
        if (draft) section.append(this.draftForm(group, draft));
        parent.append(section);
    }

    draftForm(group, draft) {
        const t = (de, en) => this.tr(de, en);
        const selection = group === this.selectionGroup;
        const provider = draft.provider === "lmstudio" ? "Pallad / LM Studio" : "Ollama";
        const form = this.make("form", "library-map-recap-draft");
        form.append(this.make("div", "library-map-recap-label", `${t("KI-Entwurf · Bitte prüfen", "AI draft · Please review")} · ${provider} · ${draft.model} · ${draft.sampled} / ${draft.total} ${t("Fotos", "photos")}`));
        const key = JSON.stringify(draft);
        const held = selection ? this.selectionEdits : this.outingEdits.get(group.id);
        const edits = held?.key === key ? held : null;
        const title = this.make("input", "library-map-recap-title");
        title.required = true;
        title.maxLength = 120;
        title.value = edits?.title ?? draft.title;
        title.setAttribute("aria-label", selection ? t("Titel der Auswertung", "Evaluation title") : t("Entwurf: Ausflugstitel", "Draft: outing title"));
        const summary = this.make("textarea", "library-map-recap-summary");
        summary.required = true;
        summary.maxLength = 1200;
        summary.rows = 5;
        summary.value = edits?.summary ?? draft.summary;
        summary.setAttribute("aria-label", selection ? t("Überblick der Auswertung", "Evaluation overview") : t("Entwurf: Rückblick", "Draft: recap"));
        title.dataset.editKey = summary.dataset.editKey = key;
        const keep = () => {
            const edits = { key, title: title.value, summary: summary.value };
            if (selection) this.selectionEdits = edits;
            else this.outingEdits.set(group.id, edits);
        };
        title.addEventListener("input", keep);
        summary.addEventListener("input", keep);
        const adopt = this.make("button", "secondary-btn library-map-recap-adopt", selection ? t("Auswertung übernehmen", "Adopt evaluation") : t("Titel und Rückblick übernehmen", "Adopt title and recap"));
        adopt.type = "submit";
        const discard = this.make("button", "secondary-btn library-map-recap-discard", t("KI-Entwurf verwerfen", "Discard AI draft"));
        discard.type = "button";
        discard.addEventListener("click", () => {
            this.dropEdits(group);
            this.view.saveTrip(group, { draft: null });
        });
        form.addEventListener("submit", (event) => {
            event.preventDefault();
            this.adoptTripSummary(group, draft, title.value, summary.value);
        });
        form.append(title, summary, adopt, discard);
        return form;
    }

    // ---- the selection evaluation ----

    candidates() {
        const view = this.view;
        const collator = new Intl.Collator(view.o.language());
        return view
            .matches()
            .slice()
            .sort((a, b) => (a.image.createdAt || 0) - (b.image.createdAt || 0) || collator.compare(a.image.path, b.image.path));
    }

    // The entry button's state, read (never created) from the selection store under the current candidates' id.
    entryState() {
        const view = this.view;
        // Without a group there is nothing to evaluate; the sort of every match is left out.
        if (!view.groupPaths) return { state: "new", disabled: true };
        const items = this.candidates();
        if (!items.length) return { state: "new", disabled: true };
        const { profile, root } = this.scope();
        const storage = view.storage();
        const disabled = this.run !== null || this.selectionLoading;
        if (!profile || !root || !storage) return { state: "new", disabled };
        const key = `${profile}\n${root}\n${items.map((i) => i.image.path).join("\n")}`;
        if (this.entryKey !== key) {
            this.entryKey = key;
            try {
                const [group] = identify([{ items }]);
                const record = Decisions.open(storage, profile, root, true).read(group.id);
                this.entryCached = record.draft ? "draft" : record.summary ? "saved" : "new";
            } catch {
                this.entryCached = "new";
            }
        }
        return { state: this.entryCached, disabled };
    }

    renderEntry(button) {
        const t = (de, en) => this.tr(de, en);
        const { state, disabled } = this.entryState();
        button.hidden = !this.view.groupPaths || this.selectionGroup !== null;
        button.disabled = disabled;
        button.textContent = state === "saved" ? t("KI-Auswertung ansehen", "View AI evaluation") : state === "draft" ? t("Auswertung fortsetzen", "Continue evaluation") : t("Mit lokaler KI auswerten", "Evaluate with local AI");
        button.title =
            state === "saved"
                ? t("Für genau diese Auswahl ist eine KI-Auswertung gespeichert. Im Bereich lässt sich auch neu auswerten.", "An AI evaluation is saved for exactly this selection. You can also evaluate it again there.")
                : state === "draft"
                  ? t("Ein Entwurf der lokalen KI für genau diese Auswahl wartet auf die Prüfung.", "A local AI draft for exactly this selection is waiting for review.")
                  : t("Eine Fotogruppe auf der Karte wählen. Die aktuelle Auswahl einschließlich Filter wird festgehalten.", "Select a photo group on the map. The current selection, including filters, will be kept fixed.");
    }

    openSelectionAi() {
        const view = this.view;
        if (!view.groupPaths || this.selectionLoading || this.run) return;
        const items = this.candidates();
        if (!items.length) return;
        this.selectionLoading = true;
        this.selectionError = "";
        view.renderList();
        try {
            const [group] = identify([{ items }]);
            this.selectionGroup = group;
            this.summaryStore(group)?.read(group.id);
        } catch {
            view.tripError = recapMessage("storage", (de, en) => this.tr(de, en));
        }
        this.selectionLoading = false;
        view.renderList();
    }

    closeSelectionAi() {
        if (this.run && this.run.group === this.selectionGroup) this.cancelTripSummary();
        this.selectionGroup = null;
        this.selectionEdits = null;
        this.selectionError = "";
        this.entryKey = null;
        this.view.renderList();
    }

    renderSelectionAi(panel) {
        const view = this.view;
        const t = (de, en) => this.tr(de, en);
        const group = this.selectionGroup;
        panel.hidden = group === null && !this.selectionLoading;
        const typing = typingIn(panel);
        // Reading the scroll lays the page out; it is only put back for a field being typed in.
        const panelScroll = typing ? panel.scrollTop : 0;
        const opened = group && panel.dataset.group === String(group.id) ? [...panel.querySelectorAll("details[open]")].map((d) => d.className) : [];
        panel.dataset.group = group?.id ?? "";
        if (group === null) {
            panel.replaceChildren(...(this.selectionLoading ? [this.make("p", "library-map-selection-loading", t("Auswahl wird vorbereitet…", "Preparing selection…"))] : []));
            view.el.selectionRun = null;
            return;
        }
        let decision = {};
        try {
            decision = this.summaryStore(group)?.read(group.id) ?? {};
        } catch {
            view.tripError = recapMessage("storage", (de, en) => this.tr(de, en));
        }
        const byPath = new Map(view.items.map((i) => [i.image.path, i.image]));
        const images = group.items.map((i) => byPath.get(i.image.path) ?? i.image);
        const withText = images.filter(hasText);
        const pending = images.filter((i) => i.analysisDraft);
        const missing = images.filter((i) => !hasText(i) && !i.analysisDraft);
        const running = this.run?.group === group;
        const draft = decision.draft ?? null;
        const adopted = Boolean(decision.summary);
        const stage = running ? 2 : draft || adopted ? 3 : withText.length && !pending.length ? 2 : 1;

        const head = this.make("div", "library-map-selection-head");
        const close = this.make("button", "secondary-btn library-map-selection-close", t("Auswertung schließen", "Close evaluation"));
        close.type = "button";
        close.addEventListener("click", () => this.closeSelectionAi());
        head.append(this.make("h3", "library-map-selection-title", t("Lokale KI-Auswertung", "Local AI evaluation")), close);
        const scope = this.make("p", "library-map-selection-scope", `${images.length} ${t("Fotos in der festen Auswahl", "photos in the fixed selection")} · ${withText.length} ${t("mit Textgrundlage", "with source text")}`);
        const steps = this.make("ol", "library-map-selection-steps");
        const labels = [t("Bildtexte", "Photo text"), t("Auswertung", "Evaluation"), adopted && !draft && !running ? t("Abgeschlossen", "Completed") : t("Prüfen", "Review")];
        labels.forEach((label, i) => {
            const step = this.make("li", "library-map-selection-step", `${i + 1}. ${label}`);
            if (i + 1 === stage) step.setAttribute("aria-current", "step");
            steps.append(step);
        });
        const headline = running
            ? t("Gruppenauswertung läuft", "Group evaluation is running")
            : this.selectionError
              ? t("Auswertung nicht erstellt", "Evaluation could not be created")
              : draft
                ? t("Jetzt den Entwurf prüfen", "Review the draft now")
                : pending.length
                  ? t("Zuerst die Bildtexte prüfen", "Review photo text first")
                  : !withText.length
                    ? t("Zuerst Bildbeschreibungen erstellen", "Create photo descriptions first")
                    : adopted
                      ? t("Auswertung übernommen", "Evaluation adopted")
                      : t("Bereit für die Gruppenauswertung", "Ready for group evaluation");
        const help = running
            ? t("Das lokale Modell erstellt den Entwurf. Nach Abschluss öffnet sich hier die Prüfung. Du kannst den Lauf abbrechen.", "The local model is creating the draft. Review opens here when it finishes. You can cancel the run.")
            : draft
              ? t("Bearbeite Titel und Überblick bei Bedarf. Erst „Auswertung übernehmen“ speichert das Ergebnis als geprüft.", "Edit the title and overview if needed. Only “Adopt evaluation” saves the result as reviewed.")
              : adopted
                ? t("Titel und Überblick sind lokal gespeichert. Du kannst die Auswertung schließen oder bei Bedarf einen neuen Entwurf erstellen.", "The title and overview are saved locally. You can close the evaluation or create a new draft if needed.")
                : pending.length
                  ? t("Öffne die Bildentwürfe und übernimm die passenden Beschreibungen. Danach kannst du die Gruppe auswerten.", "Open the photo drafts and adopt the suitable descriptions. Then you can evaluate the group.")
                  : !withText.length
                    ? t("Klicke unten auf „Fehlende Bildtexte analysieren“. Wähle im nächsten Fenster die Analyseoptionen und starte die Bildanalyse.", "Click “Analyze missing photo text” below. Choose the analysis options in the next window and start photo analysis.")
                    : t("Die Auswertung nutzt übernommene Bildtexte. Du erhältst einen Entwurf und entscheidest anschließend, was gespeichert wird.", "The evaluation uses adopted photo text. You receive a draft and then decide what to save.");
        const children = [head, scope, steps, this.make("p", "library-map-selection-headline", headline), this.make("p", "library-map-selection-help", help)];
        view.el.selectionRun = null;
        if (running) {
            const bar = this.make("progress", "library-map-selection-progress");
            const line = this.make("p", "library-map-selection-run");
            view.el.selectionRun = line;
            children.push(bar, line);
        }
        const actions = this.make("div", "library-map-selection-actions");
        if (pending.length) {
            const review = this.make("button", "secondary-btn library-map-selection-review", `${t("Bildentwürfe prüfen", "Review photo drafts")} (${pending.length})`);
            review.type = "button";
            review.addEventListener("click", () => view.o.reviewPhotos?.(pending.map((i) => i.path)));
            actions.append(review);
        }
        if (missing.length) {
            const analyze = this.make("button", "secondary-btn library-map-selection-analyze", `${t("Fehlende Bildtexte analysieren", "Analyze missing photo text")} (${missing.length})`);
            analyze.type = "button";
            analyze.disabled = this.busy() || !this.supported();
            analyze.addEventListener("click", () => view.o.analyzePhotos?.(missing.map((i) => i.path)));
            actions.append(analyze);
        }
        if (stage === 1) {
            children.push(actions, this.make("p", "library-map-selection-next", t("Danach: Gruppenauswertung erstellen → Entwurf prüfen und übernehmen.", "Next: generate group evaluation → review and adopt the draft.")));
        } else {
            if (adopted) children.push(this.make("p", "library-map-selection-adopted-title", decision.title ?? ""), this.make("p", "library-map-selection-adopted-summary", decision.summary));
            const recap = this.make("div", "library-map-selection-recap");
            this.appendTripSummary(recap, group, decision);
            children.push(recap);
            if (missing.length) {
                const more = this.make("details", "library-map-selection-more");
                more.append(this.make("summary", "", t("Weitere Bildtexte ergänzen", "Add more photo text")), this.make("p", "", `${missing.length} ${t("Fotos haben noch keine Bildtexte. Du kannst sie vor einer neuen Auswertung ergänzen.", "photos have no source text yet. You can add it before a new evaluation.")}`), actions);
                children.push(more);
            }
        }
        const status = this.busy()
            ? t("Bildanalyse läuft. Fortschritt und Abbruch stehen oben in der Galerie.", "Photo analysis is running. Progress and cancellation are at the top of the gallery.")
            : !this.supported()
              ? t("Lokale KI ist auf diesem Gerät nicht verfügbar.", "Local AI is not available on this device.")
              : "";
        if (status) children.push(this.make("p", "library-map-selection-status", status));
        if (this.selectionError) children.push(this.make("p", "library-map-trip-error", this.selectionError));
        children.push(this.sourceDetails(group));
        const model = this.make("details", "library-map-selection-model");
        const settings = this.make("button", "secondary-btn", t("Lokale KI einstellen", "Configure local AI"));
        settings.type = "button";
        settings.addEventListener("click", () => view.o.aiSettings?.());
        model.append(
            this.make("summary", "", t("Modell und verwendete Daten", "Model and input data")),
            this.make("p", "", t("Starte Pallad/LM Studio oder Ollama lokal und wähle dein Modell in den KI-Einstellungen. Die Gruppenauswertung nutzt Bildtexte, Datumsbereich und eigene Ortsnamen. Sie erkennt keine Orte und bestätigt keine Reiseroute.", "Start Pallad/LM Studio or Ollama locally and choose your model in AI settings. Group evaluation uses photo text, date range and your place names. It does not recognize places or confirm a travel route.")),
            settings,
        );
        children.push(model);
        panel.replaceChildren(...children);
        for (const d of panel.querySelectorAll("details")) if (opened.includes(d.className)) d.open = true;
        if (typing) panel.scrollTop = panelScroll;
        resumeTyping(panel, typing);
        this.renderRunLine();
    }

    // What the evaluation is made from besides the photo texts: the same context the recap source digests.
    sourceDetails(group) {
        const t = (de, en) => this.tr(de, en);
        const view = this.view;
        const context = selectionContext(group.items, view.placeNames.places);
        const details = this.make("details", "library-map-selection-source");
        const dates = context.startDay
            ? `${view.dayLabel(context.startDay)} – ${view.dayLabel(context.endDay)} · ${context.undated} ${t("ohne Datum", "without a date")}`
            : t("Keine Datumsangaben vorhanden.", "No dates available.");
        const places = this.make("p", "library-map-selection-places");
        places.append(this.make("strong", "", t("Eigene Ortsnamen", "Your place names")), ": ");
        if (context.placeNames.length) {
            const list = this.make("ul", "library-map-selection-place-names");
            for (const name of context.placeNames) list.append(this.make("li", "", name));
            places.append(list);
        } else places.append(t("Keine eigenen Ortsnamen für diese Auswahl.", "No place names of your own for this selection."));
        details.append(
            this.make("summary", "", t("Datenbasis ansehen", "View source data")),
            this.make("p", "library-map-selection-dates", dates),
            this.make("p", "library-map-selection-date-note", t("Datum wie in der Galerie; bei fehlender Aufnahmezeit ggf. Dateidatum.", "Dates match the gallery; file dates may be used when capture times are missing.")),
            places,
        );
        return details;
    }
}
