// The duplicate-search dialog: starts a search on request, follows it in the status pill, shows the groups
// and hands a selection to the gallery. It only shows findings; nothing is tagged, moved or deleted.
// Classic script: defines the global KestrovaDuplicateSearch before the main script runs.
(() => {
    "use strict";
    const GROUPS_PER_PAGE = 40;
    const POLL_MS = 500;

    const relativePath = (path) => String(path ?? "").replace(/^\/+/, "");
    function folderOf(path) {
        const rel = relativePath(path);
        const cut = rel.lastIndexOf("/");
        return cut < 0 ? "/" : `/${rel.slice(0, cut)}`;
    }

    function el(tag, className, text) {
        const node = document.createElement(tag);
        if (className) node.className = className;
        if (text != null) node.textContent = text;
        return node;
    }

    class View {
        constructor(options) {
            this.o = options;
            this.run = 0;
            this.state = "idle";
            this.result = null;
            this.byPath = new Map();
            this.kindFilter = "all";
            this.page = 1;
            this.checked = new Set();
            this.scopeKind = "folder";
            this.scope = null;
            this.progress = null;
            this.message = "";
            this.timer = null;
            this.built = false;
        }

        tr(de, en) {
            return this.o.tr(de, en);
        }
        number(n) {
            return this.o.formatNumber ? this.o.formatNumber(n ?? 0) : String(n ?? 0);
        }
        current(run) {
            return run === this.run;
        }
        get running() {
            return this.state === "running";
        }

        build() {
            if (this.built) return;
            this.built = true;
            const modal = el("div", "duplicate-modal");
            modal.hidden = true;
            modal.setAttribute("role", "dialog");
            modal.setAttribute("aria-modal", "true");
            modal.setAttribute("aria-labelledby", "duplicateDialogTitle");
            const card = el("div", "duplicate-card");
            const head = el("div", "duplicate-head");
            this.title = el("h2", "duplicate-title");
            this.title.id = "duplicateDialogTitle";
            this.closeBtn = el("button", "duplicate-close modal-close", "×");
            this.closeBtn.type = "button";
            head.append(this.title, this.closeBtn);

            const controls = el("div", "duplicate-controls");
            this.scopeLabel = el("span", "duplicate-scope-label");
            this.folderToggle = el("button", "duplicate-toggle secondary-btn");
            this.libraryToggle = el("button", "duplicate-toggle secondary-btn");
            this.startBtn = el("button", "duplicate-primary primary-btn");
            this.cancelBtn = el("button", "duplicate-secondary secondary-btn");
            for (const b of [this.folderToggle, this.libraryToggle, this.startBtn, this.cancelBtn]) b.type = "button";
            controls.append(this.scopeLabel, this.folderToggle, this.libraryToggle, this.startBtn, this.cancelBtn);

            const body = el("div", "duplicate-body");
            this.note = el("p", "duplicate-note");
            this.status = el("p", "duplicate-status");
            this.status.setAttribute("aria-live", "polite");
            this.filters = el("div", "duplicate-filters");
            this.filterBtns = {};
            for (const kind of ["all", "exact", "similar"]) {
                const b = el("button", "duplicate-toggle secondary-btn");
                b.type = "button";
                b.dataset.kind = kind;
                b.addEventListener("click", () => {
                    this.kindFilter = kind;
                    this.page = 1;
                    this.render();
                });
                this.filterBtns[kind] = b;
                this.filters.append(b);
            }
            this.list = el("div", "duplicate-list");
            this.moreBtn = el("button", "duplicate-more duplicate-secondary secondary-btn");
            this.moreBtn.type = "button";
            body.append(this.note, this.status, this.filters, this.list, this.moreBtn);

            const foot = el("div", "duplicate-foot");
            this.selectionInfo = el("span", "duplicate-selection-info");
            this.clearBtn = el("button", "duplicate-secondary secondary-btn");
            this.applyBtn = el("button", "duplicate-primary primary-btn");
            this.clearBtn.type = this.applyBtn.type = "button";
            foot.append(this.selectionInfo, this.clearBtn, this.applyBtn);

            card.append(head, controls, body, foot);
            modal.append(card);
            document.body.append(modal);
            this.modal = modal;

            modal.addEventListener("click", (event) => {
                if (event.target === modal) this.close();
            });
            this.closeBtn.addEventListener("click", () => this.close());
            this.folderToggle.addEventListener("click", () => this.pickScope("folder"));
            this.libraryToggle.addEventListener("click", () => this.pickScope("library"));
            this.startBtn.addEventListener("click", () => this.start());
            this.cancelBtn.addEventListener("click", () => this.cancel());
            this.moreBtn.addEventListener("click", () => {
                this.page += 1;
                this.render();
            });
            this.clearBtn.addEventListener("click", () => {
                this.checked.clear();
                this.render();
            });
            this.applyBtn.addEventListener("click", () => this.apply());
            // Caught before the page's own handlers, so Escape closes this dialog only.
            document.addEventListener(
                "keydown",
                (event) => {
                    if (event.key !== "Escape" || this.modal.hidden) return;
                    event.preventDefault();
                    event.stopImmediatePropagation();
                    this.close();
                },
                true,
            );
        }

        open() {
            this.build();
            this.modal.hidden = false;
            this.render();
            this.closeBtn.focus();
        }
        close() {
            if (this.modal) this.modal.hidden = true;
        }
        pickScope(kind) {
            if (this.running) return;
            this.scopeKind = kind;
            this.render();
        }
        stopTimer() {
            clearTimeout(this.timer);
            this.timer = null;
        }

        async start() {
            if (this.running) return;
            const scope = this.o.scope(this.scopeKind);
            const images = (scope?.images ?? []).filter((img) => img.fileKind == null || img.fileKind === "image");
            this.result = null;
            this.checked.clear();
            this.page = 1;
            this.kindFilter = "all";
            if (!scope || images.length < 2) {
                this.state = "idle";
                this.message = this.tr("Hier gibt es keine zwei Fotos zum Vergleichen.", "There are not two photos to compare here.");
                this.render();
                return;
            }
            const run = ++this.run;
            this.scope = { ...scope, kind: this.scopeKind };
            this.byPath = new Map(images.map((img) => [relativePath(img.path), img]));
            this.state = "running";
            this.message = "";
            this.progress = { phase: "previews", current: 0, total: images.length, failed: 0, previewsCreated: 0 };
            this.render();
            // Only a real capture time is a key: a file date would put a whole series under one key.
            const files = images.map((img) => ({
                path: relativePath(img.path),
                capturedAt: img.createdAt && img.createdAt !== img.fileCreatedAt ? img.createdAt : null,
            }));
            try {
                await this.o.invoke("start_duplicate_search", { basePath: scope.basePath, files });
            } catch (error) {
                if (!this.current(run)) return;
                this.state = "failed";
                this.message = this.tr(`Die Suche konnte nicht starten: ${error}`, `The search could not start: ${error}`);
                this.o.pill.hide();
                this.render();
                return;
            }
            if (this.current(run)) this.poll(run);
        }

        poll(run) {
            this.stopTimer();
            this.timer = setTimeout(() => this.pollOnce(run), POLL_MS);
        }

        async pollOnce(run) {
            if (!this.current(run)) return;
            let status = null;
            try {
                status = await this.o.invoke("get_duplicate_search_progress", {});
            } catch {
                status = null;
            }
            if (!this.current(run)) return;
            if (!status) return this.poll(run);
            this.progress = status;
            if (status.isRunning) {
                this.o.pill.progress(this.phaseText(status), status, () => this.cancel());
                if (!this.modal?.hidden) this.renderStatus();
                return this.poll(run);
            }
            if (status.phase === "done") {
                let result = null;
                try {
                    result = await this.o.invoke("get_duplicate_search_result", {});
                } catch {
                    result = null;
                }
                if (!this.current(run)) return;
                this.result = result;
                this.state = result ? "done" : "failed";
                const groups = result?.groups?.length ?? 0;
                this.o.pill.end(
                    groups > 0
                        ? this.tr(`Duplikate: ${groups} Gruppen gefunden`, `Duplicates: ${groups} groups found`)
                        : this.tr("Duplikate: keine gefunden", "Duplicates: none found"),
                    this.tr("Ergebnis unter „Duplikate“.", "Results under “Duplicates”."),
                );
            } else {
                this.state = "cancelled";
                this.endCancelled();
            }
            this.render();
        }

        endCancelled() {
            this.o.pill.end(
                this.tr("Duplikatsuche abgebrochen", "Duplicate search cancelled"),
                this.tr("Fertige Fingerabdrücke bleiben gespeichert.", "Finished fingerprints stay saved."),
            );
        }

        cancel() {
            if (!this.running) return;
            this.run += 1;
            this.stopTimer();
            this.state = "cancelled";
            this.endCancelled();
            this.render();
            Promise.resolve()
                .then(() => this.o.invoke("cancel_duplicate_search", {}))
                .catch(() => {});
        }

        reset() {
            if (this.running) this.cancel();
            this.run += 1;
            this.stopTimer();
            this.state = "idle";
            this.result = null;
            this.byPath = new Map();
            this.checked.clear();
            this.page = 1;
            this.o.pill.hide();
            this.render();
        }

        apply() {
            if (this.checked.size === 0 || !this.scope) return;
            const answer = this.o.applySelection([...this.checked], this.scope);
            this.message = "";
            if (answer?.stale) {
                this.message = this.tr(
                    "Die Bibliothek oder das Profil hat sich seit der Suche geändert. Bitte neu suchen.",
                    "The library or profile has changed since the search. Please search again.",
                );
                this.renderStatus();
            } else if (answer && answer.selected < answer.total) {
                this.message = this.tr(
                    `${answer.selected} von ${answer.total} in der Galerie ausgewählt; die übrigen blendet ein Filter aus.`,
                    `${answer.selected} of ${answer.total} selected in the gallery; a filter hides the others.`,
                );
                this.renderStatus();
            } else {
                this.close();
            }
        }

        phaseText(p) {
            const count = `${this.number(p?.current ?? 0)} / ${this.number(p?.total ?? 0)}`;
            if (p?.phase === "content") return this.tr(`Inhalt exakter Kopien prüfen ${count}`, `Checking content of exact copies ${count}`);
            if (p?.phase === "compare") return this.tr("Motive vergleichen …", "Comparing motifs…");
            return this.tr(`Vorschauen und Fingerabdrücke ${count}`, `Previews and fingerprints ${count}`);
        }

        statusText() {
            if (this.running) return this.phaseText(this.progress);
            if (this.state === "done" && this.result) {
                const r = this.result;
                const groups = r.groups?.length ?? 0;
                const parts = [this.tr(`${this.number(r.checked)} Fotos geprüft`, `${this.number(r.checked)} photos checked`)];
                parts.push(groups > 0 ? this.tr(`${groups} Gruppen`, `${groups} groups`) : this.tr("keine Duplikate gefunden", "no duplicates found"));
                if (r.previewsCreated > 0)
                    parts.push(this.tr(`${this.number(r.previewsCreated)} Vorschauen neu erzeugt`, `${this.number(r.previewsCreated)} previews created`));
                if (r.failed > 0) parts.push(this.tr(`${r.failed} nicht lesbar`, `${r.failed} unreadable`));
                if (this.message) parts.push(this.message);
                return parts.join(" · ");
            }
            if (this.state === "cancelled")
                return this.tr(
                    "Abgebrochen. Fertige Fingerabdrücke bleiben gespeichert; eine neue Suche ist dadurch schneller.",
                    "Cancelled. Finished fingerprints stay saved, so a new search is faster.",
                );
            return this.message || "";
        }

        renderStatus() {
            if (this.status) this.status.textContent = this.statusText();
        }

        render() {
            if (!this.built) return;
            const running = this.running;
            this.title.textContent = this.tr("Duplikate", "Duplicates");
            this.closeBtn.setAttribute("aria-label", this.tr("Schließen", "Close"));
            this.closeBtn.title = running
                ? this.tr("Schließen – die Suche läuft im Hintergrund weiter", "Close – the search continues in the background")
                : this.tr("Schließen", "Close");
            this.scopeLabel.textContent = this.tr("Suchen in", "Search in");
            this.folderToggle.textContent = this.tr("Aktueller Ordner samt Unterordnern", "Current folder and subfolders");
            this.folderToggle.title = this.o.scope("folder")?.label ?? "";
            this.libraryToggle.textContent = this.tr("Ganze Bibliothek", "Whole library");
            for (const [b, kind] of [[this.folderToggle, "folder"], [this.libraryToggle, "library"]]) {
                b.setAttribute("aria-pressed", String(this.scopeKind === kind));
                b.disabled = running;
            }
            this.startBtn.textContent = this.result ? this.tr("Erneut suchen", "Search again") : this.tr("Duplikate suchen", "Find duplicates");
            this.startBtn.hidden = running;
            this.cancelBtn.textContent = this.tr("Suche abbrechen", "Cancel search");
            this.cancelBtn.hidden = !running;
            this.note.textContent = this.tr(
                "Vergleicht nur Fotos. Fehlende Vorschauen werden zuerst erzeugt. Funde werden nur angezeigt – nichts wird markiert, verschoben oder gelöscht.",
                "Compares photos only. Missing previews are created first. Findings are only shown – nothing is tagged, moved or deleted.",
            );
            this.renderStatus();

            const all = this.result?.groups ?? [];
            const counts = { all: all.length, exact: all.filter((g) => g.kind === "exact").length, similar: all.filter((g) => g.kind === "similar").length };
            this.filters.hidden = all.length === 0;
            this.filterBtns.all.textContent = this.tr(`Alle (${counts.all})`, `All (${counts.all})`);
            this.filterBtns.exact.textContent = this.tr(`Exakte Kopien (${counts.exact})`, `Exact copies (${counts.exact})`);
            this.filterBtns.similar.textContent = this.tr(`Gleiches Motiv (${counts.similar})`, `Same motif (${counts.similar})`);
            for (const [kind, b] of Object.entries(this.filterBtns)) b.setAttribute("aria-pressed", String(this.kindFilter === kind));

            const groups = this.kindFilter === "all" ? all : all.filter((g) => g.kind === this.kindFilter);
            const shown = groups.slice(0, this.page * GROUPS_PER_PAGE);
            this.list.replaceChildren(...shown.map((g) => this.renderGroup(g)));
            this.moreBtn.hidden = shown.length >= groups.length;
            this.moreBtn.textContent = this.tr(
                `Weitere Gruppen anzeigen (${groups.length - shown.length})`,
                `Show more groups (${groups.length - shown.length})`,
            );
            this.renderFoot();
        }

        renderFoot() {
            const count = this.checked.size;
            this.selectionInfo.textContent = count ? this.tr(`${count} ausgewählt`, `${count} selected`) : "";
            this.clearBtn.textContent = this.tr("Auswahl aufheben", "Clear selection");
            this.clearBtn.hidden = count === 0;
            this.applyBtn.textContent = this.tr("In der Galerie auswählen", "Select in gallery");
            this.applyBtn.title = this.tr(
                "Übernimmt die Auswahl in die Galerie; dort stehen die üblichen Aktionen bereit.",
                "Takes the selection to the gallery, where the usual actions are available.",
            );
            this.applyBtn.disabled = count === 0;
        }

        renderGroup(group) {
            const exact = group.kind === "exact";
            const box = el("section", `duplicate-group ${exact ? "is-exact" : "is-similar"}`);
            const count = group.paths.length;
            box.append(
                el(
                    "h3",
                    "duplicate-group-title",
                    exact
                        ? this.tr(`Exakte Kopie · Inhalt bestätigt · ${count} Dateien`, `Exact copy · content confirmed · ${count} files`)
                        : this.tr(`Gleiches Motiv, andere Datei · ${count} Dateien`, `Same motif, other file · ${count} files`),
                ),
            );
            const grid = el("div", "duplicate-grid");
            const images = group.paths.map((p) => this.byPath.get(p)).filter(Boolean);
            images.forEach((image, index) => {
                const rel = relativePath(image.path);
                const tile = el("div", "duplicate-tile");
                const thumb = el("button", "duplicate-thumb");
                thumb.type = "button";
                thumb.title = this.tr("In der Lightbox öffnen (blättert nur in dieser Gruppe)", "Open in the lightbox (pages through this group only)");
                const img = el("img");
                img.loading = "lazy";
                img.alt = image.name || image.path;
                this.o.thumbnail(img, image);
                thumb.append(img);
                thumb.addEventListener("click", () => {
                    this.close();
                    this.o.openGroup(images, index, () => this.open());
                });
                const label = el("label", "duplicate-tile-label");
                const box2 = el("input");
                box2.type = "checkbox";
                box2.checked = this.checked.has(rel);
                box2.addEventListener("change", () => {
                    if (box2.checked) this.checked.add(rel);
                    else this.checked.delete(rel);
                    this.renderFoot();
                });
                label.append(box2, el("span", "duplicate-name", image.name || image.path));
                tile.append(thumb, label, el("span", "duplicate-folder", folderOf(image.path)));
                grid.append(tile);
            });
            box.append(grid);
            return box;
        }
    }

    globalThis.KestrovaDuplicateSearch = Object.freeze({ View, folderOf, relativePath });
})();
