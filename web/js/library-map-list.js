// The library map's sidebar list: date navigation (photos, years, days), the list rows with lazy
// thumbnails, and the preview of the selected photo.
import { GROUP_PAGE_SIZE, PAGE_SIZE, calendarDay, timeGroups } from "./library-map.js";

export function keyLabel(view, key) {
    if (key === "unknown") return view.o.tr("Ohne Datum", "Without date");
    return /^\d{4}$/.test(key) ? key : view.dayLabel(key);
}

export function setTimeScope(view, level, year, day) {
    view.timeLevel = level;
    view.filters.timeYear = year;
    view.filters.timeDay = day;
    view.selected = null;
    view.page = 0;
    view.renderList();
    if (view.el?.list) view.el.list.scrollTop = 0;
    view.refreshMarkers();
    view.el?.timeNav.querySelector("button:not([disabled])")?.focus({ preventScroll: true });
}

export function buildTimeControls(view, make) {
    const t = (de, en) => view.o.tr(de, en);
    const nav = make("details", "library-map-time");
    const summary = make("summary", "library-map-time-summary");
    const group = make("div", "library-map-time-buttons");
    group.setAttribute("role", "group");
    const years = make("button", "secondary-btn library-map-time-years");
    const year = make("button", "secondary-btn library-map-time-year");
    const day = make("span", "library-map-time-day");
    const all = make("button", "secondary-btn library-map-time-all");
    const note = make("p", "library-map-time-note");
    for (const b of [years, year, all]) b.type = "button";
    years.addEventListener("click", () => setTimeScope(view, "years", "", ""));
    year.addEventListener("click", () => setTimeScope(view, "days", view.filters.timeYear, ""));
    all.addEventListener("click", () => setTimeScope(view, "photos", "", ""));
    group.append(years, year, day, all);
    nav.append(summary, group, note);
    nav.parts = { summary, group, years, year, day, all, note, t };
    return nav;
}

export function renderTimeControls(view) {
    const nav = view.el.timeNav;
    const { summary, group, years, year, day, all, note, t } = nav.parts;
    const f = view.filters;
    const inScope = view.groupPaths ? view.items.filter((i) => view.groupPaths.has(i.image.path)) : view.items;
    const chosen = Boolean(f.timeYear || f.timeDay || view.timeLevel !== "photos");
    nav.hidden = view.tripMode || !(view.groupPaths || chosen) || !inScope.some((i) => calendarDay(i.image));
    if (chosen && !nav.hidden) nav.open = true;
    summary.textContent = t("Nach Datum eingrenzen", "Narrow by date");
    group.setAttribute("aria-label", t("Datumsnavigation", "Date navigation"));
    years.textContent = t("Jahre", "Years");
    years.disabled = view.timeLevel === "years";
    year.hidden = !f.timeYear;
    year.textContent = f.timeYear ? keyLabel(view, f.timeYear) : "";
    year.disabled = view.timeLevel === "days" || f.timeYear === "unknown";
    day.hidden = !f.timeDay;
    day.textContent = f.timeDay ? keyLabel(view, f.timeDay) : "";
    all.textContent = view.groupPaths ? t("Alle Gruppenfotos", "All group photos") : t("Alle Fotos anzeigen", "Show all photos");
    all.disabled = view.timeLevel === "photos" && !f.timeYear;
    note.textContent = t("Datum wie in der Galerie; bei fehlender Aufnahmezeit ggf. Dateidatum.", "Dates match the gallery; file dates may be used when capture times are missing.");
}

// The entries of the current level and page as list rows; answers the page count.
export function renderRows(view, listed, render) {
    const t = (de, en) => view.o.tr(de, en);
    const doc = view.doc;
    const fmt = (n) => n.toLocaleString(view.o.language());
    const level = view.timeLevel;
    const groups = level === "photos" ? null : timeGroups(listed, level);
    const entries = groups ?? listed;
    const size = groups ? GROUP_PAGE_SIZE : PAGE_SIZE;
    const pages = Math.max(1, Math.ceil(entries.length / size));
    view.page = Math.min(Math.max(0, view.page), pages - 1);
    const span = (className, text) => {
        const e = doc.createElement("span");
        e.className = className;
        e.textContent = text;
        return e;
    };
    const rows = entries.slice(view.page * size, (view.page + 1) * size).map((entry) => {
        const li = doc.createElement("li");
        const button = doc.createElement("button");
        button.type = "button";
        button.className = "library-map-row";
        const labels = doc.createElement("span");
        labels.className = "library-map-row-labels";
        if (groups) {
            button.classList.add("library-map-time-row");
            labels.append(span("library-map-row-name", keyLabel(view, entry.key)), span("library-map-row-path", `${fmt(entry.count)} ${entry.count === 1 ? t("Foto", "Photo") : t("Fotos", "Photos")}`));
            button.append(view.thumbs.image(entry.representative, render), labels);
            button.addEventListener("click", () => {
                if (entry.key === "unknown") setTimeScope(view, "photos", "unknown", "");
                else if (level === "years") setTimeScope(view, "days", entry.key, "");
                else setTimeScope(view, "photos", view.filters.timeYear || entry.key.slice(0, 4), entry.key);
            });
        } else {
            const item = entry;
            button.classList.toggle("selected", item === view.selected);
            button.title = t("Foto öffnen", "Open photo");
            labels.append(span("library-map-row-name", item.image.name || item.image.path), span("library-map-row-path", item.image.path));
            button.append(view.thumbs.image(item, render), labels);
            button.addEventListener("click", () => {
                view.selected = item;
                renderPreview(view);
                view.o.openPhoto(item.image.path, view.photoNavigation());
            });
        }
        li.append(button);
        return li;
    });
    return { rows, pages };
}

export function renderPreview(view) {
    const t = (de, en) => view.o.tr(de, en);
    const preview = view.el.preview;
    const make = (tag, className, text) => {
        const e = view.doc.createElement(tag);
        e.className = className;
        if (text !== undefined) e.textContent = text;
        return e;
    };
    preview.hidden = !view.tripMode && Boolean(view.groupPaths) && view.timeLevel === "photos";
    if (view.tripMode) {
        const how = make("details", "library-map-preview-how");
        how.append(
            make("summary", "", t("Wie entstehen die Vorschläge?", "How are suggestions created?")),
            make(
                "p",
                "",
                t(
                    "Mindestens 3 Fotos über 10 Minuten. Trennung bei mehr als 4 Stunden Pause, 50 km Abstand oder auffälligem Tempo. Benachbarte Tage werden nur bei Bewegung, höchstens 18 Stunden Pause und 20 km Abstand verbunden, bis maximal 7 Tage. Häufig besuchte Bereiche bleiben getrennt.",
                    "At least 3 photos spanning 10 minutes. Split after gaps over 4 hours, distances over 50 km or unusual speed. Adjacent days join only with movement, at most 18 hours and 20 km between them, up to 7 days. Frequently visited areas stay separate.",
                ),
            ),
        );
        preview.replaceChildren(
            make(
                "p",
                "library-map-preview-hint",
                t(
                    "Vorschläge aus Aufnahmezeiten und GPS. Das Datum kann ein Dateidatum sein. Keine bestätigte Reise oder Route. Filter gelten auch hier; nicht zugeordnete Fotos bleiben in der Fotoliste.",
                    "Suggestions from dates and GPS. Dates may come from files. These are not confirmed journeys or routes. Filters also apply here; ungrouped photos remain in the photo list.",
                ),
            ),
            make(
                "p",
                "library-map-preview-hint",
                t(
                    "So geht’s: Bei einem Vorschlag „Titel & KI-Rückblick“ öffnen. Einen lokalen Entwurf erstellen, prüfen und erst dann übernehmen. Eigene Titel und Rückblicke sind auch ohne KI möglich.",
                    "How it works: open “Title & AI recap” on a suggestion. Create a local draft, review it, then adopt it. You can also write titles and recaps without AI.",
                ),
            ),
            how,
        );
        return;
    }
    const item = view.selected;
    if (!item) {
        const hint =
            view.groupPaths && view.timeLevel === "years"
                ? t("Wähle ein Jahr, um die Tage dieser Gruppe zu sehen.", "Choose a year to browse the days in this group.")
                : view.groupPaths && view.timeLevel === "days"
                  ? t("Wähle einen Tag, um seine Fotos zu sehen.", "Choose a day to browse its photos.")
                  : t("Die Liste zeigt die Fotos im sichtbaren Kartenausschnitt. Klicke auf eine Zahl, um die Gruppe zu öffnen.", "The list shows the photos in the visible map area. Click a number to open the group.");
        preview.replaceChildren(make("p", "library-map-preview-hint", hint));
        return;
    }
    const open = () => view.o.openPhoto(item.image.path, view.photoNavigation());
    const thumb = make("button", "library-map-preview-thumb");
    thumb.type = "button";
    thumb.title = t("Foto öffnen", "Open photo");
    const img = make("img", "library-map-thumb");
    img.alt = "";
    img.addEventListener("error", () => (img.hidden = true));
    view.o.listThumbnail?.(img, item.image);
    thumb.append(img);
    thumb.addEventListener("click", open);
    const button = make("button", "secondary-btn library-map-preview-open", t("Foto öffnen", "Open photo"));
    button.type = "button";
    button.addEventListener("click", open);
    preview.replaceChildren(
        thumb,
        make("div", "library-map-preview-name", item.image.name || item.image.path),
        make("div", "library-map-preview-position", `${item.point[0].toFixed(5)}, ${item.point[1].toFixed(5)}`),
        button,
    );
}
