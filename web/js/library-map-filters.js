// The library map's filter panel: date range, year and month, day steps, minimum rating and topics. Topics
// come from file metadata, so every label and chip is filled with textContent.
import { calendarDay, imageTags, matchingItems, periodChoice, periodRange, stepDay, validDayKey } from "./library-map.js";

const TOPIC_LIMIT = 50;

export function emptyFilters() {
    return { search: "", rangeFrom: "", rangeTo: "", minimumRating: 0, selectedTags: new Set(), timeYear: "", timeDay: "" };
}

// 1 for any date restriction, 1 for a rating, one per topic.
export function filterCount(f) {
    return (f.rangeFrom || f.rangeTo || f.timeYear || f.timeDay ? 1 : 0) + (f.minimumRating ? 1 : 0) + f.selectedTags.size;
}

export function countTags(items) {
    const counts = new Map();
    for (const { image } of items) for (const tag of imageTags(image)) counts.set(tag, (counts.get(tag) ?? 0) + 1);
    return counts;
}

// Topics not yet chosen containing the search text, in the language's order; at most 50.
export function topicChoices(counts, selected, search, locale) {
    const needle = String(search ?? "").trim().toLocaleLowerCase(locale);
    const all = [...counts.keys()].filter((t) => !selected.has(t) && t.toLocaleLowerCase(locale).includes(needle));
    all.sort(new Intl.Collator(locale).compare);
    return { shown: all.slice(0, TOPIC_LIMIT), more: all.length > TOPIC_LIMIT, none: all.length === 0 };
}

function yearMonthCounts(items) {
    const years = new Map();
    for (const { image } of items) {
        const day = calendarDay(image);
        if (!day) continue;
        const y = years.get(day.year) ?? { count: 0, months: new Map() };
        y.count += 1;
        const m = Number(day.key.slice(5, 7));
        y.months.set(m, (y.months.get(m) ?? 0) + 1);
        years.set(day.year, y);
    }
    return years;
}

export class FilterPanel {
    constructor(view) {
        this.view = view;
        const doc = view.doc;
        const make = (tag, className, type) => {
            const e = doc.createElement(tag);
            e.className = className;
            if (type) e.type = type;
            return e;
        };
        this.toggle = make("button", "secondary-btn library-map-filter-toggle", "button");
        this.reset = make("button", "secondary-btn library-map-filter-reset", "button");
        this.panel = make("div", "library-map-filters");
        this.panel.hidden = true;
        this.toggle.setAttribute("aria-expanded", "false");
        this.toggle.addEventListener("click", () => {
            this.panel.hidden = !this.panel.hidden;
            this.toggle.setAttribute("aria-expanded", String(!this.panel.hidden));
            if (!this.panel.hidden) this.render();
            view.map?.invalidateSize({ pan: false });
        });
        this.reset.addEventListener("click", () => this.resetFilters());

        this.period = make("form", "library-map-period");
        this.from = make("input", "library-map-from", "date");
        this.to = make("input", "library-map-to", "date");
        this.apply = make("button", "secondary-btn library-map-period-apply", "submit");
        this.allPeriods = make("button", "secondary-btn library-map-period-all", "button");
        this.periodError = make("div", "library-map-period-error");
        this.periodError.setAttribute("role", "alert");
        this.period.addEventListener("submit", (event) => {
            event.preventDefault();
            this.applyPeriod();
        });
        this.allPeriods.addEventListener("click", () => {
            this.from.value = this.to.value = "";
            this.applyPeriod();
        });
        this.period.append(this.from, this.to, this.apply, this.allPeriods, this.periodError);

        this.year = make("select", "library-map-year");
        this.month = make("select", "library-map-month");
        this.year.addEventListener("change", () => {
            if (this.year.value === "custom") return;
            this.setRange(this.year.value ? periodRange(this.year.value) : { from: "", to: "" });
        });
        this.month.addEventListener("change", () => {
            const year = periodChoice(view.filters.rangeFrom, view.filters.rangeTo).year;
            if (year) this.setRange(periodRange(year, this.month.value ? Number(this.month.value) : null));
        });

        this.days = make("div", "library-map-days");
        this.prevDay = make("button", "secondary-btn library-map-day-prev", "button");
        this.nextDay = make("button", "secondary-btn library-map-day-next", "button");
        this.dayStatus = make("span", "library-map-day-status");
        this.prevDay.addEventListener("click", () => this.step("previous"));
        this.nextDay.addEventListener("click", () => this.step("next"));
        this.days.append(this.prevDay, this.dayStatus, this.nextDay);

        this.rating = make("select", "library-map-rating");
        this.rating.addEventListener("change", () => {
            view.filters.minimumRating = Number(this.rating.value) || 0;
            view.filtersChanged();
        });
        this.topicSearch = make("input", "library-map-topic-search", "search");
        this.topicSearch.addEventListener("input", () => this.render());
        this.topics = make("select", "library-map-topics");
        this.topics.addEventListener("change", () => {
            if (!this.topics.value) return;
            view.filters.selectedTags.add(this.topics.value);
            view.filtersChanged();
        });
        this.topicNote = make("div", "library-map-topic-note");
        this.chips = make("div", "library-map-chips");
        this.rule = make("p", "library-map-filter-rule");
        this.panel.append(this.period, this.year, this.month, this.days, this.rating, this.topicSearch, this.topics, this.topicNote, this.chips, this.rule);
    }

    setRange({ from, to }) {
        this.from.value = from;
        this.to.value = to;
        this.applyPeriod();
    }

    // A bad range keeps the one in force and says why.
    applyPeriod() {
        const f = this.view.filters;
        const from = this.from.value;
        const to = this.to.value;
        const ok = (v) => v === "" || validDayKey(v);
        const broken = this.from.validity?.badInput || this.to.validity?.badInput;
        if (broken || !ok(from) || !ok(to) || (from && to && from > to)) {
            this.periodError.textContent = this.view.o.tr("Bitte einen gültigen Zeitraum eingeben: Von darf nicht nach Bis liegen.", "Enter a valid date range: From must not be after To.");
            return false;
        }
        this.periodError.textContent = "";
        f.rangeFrom = from;
        f.rangeTo = to;
        f.timeYear = "";
        f.timeDay = "";
        this.view.timeLevel = "photos";
        this.view.filtersChanged();
        return true;
    }

    step(direction) {
        const view = this.view;
        const days = matchingItems(view.items, { ...view.filters, groupPaths: view.groupPaths }, { ignoreDay: true })
            .map((i) => calendarDay(i.image)?.key)
            .filter(Boolean);
        const day = stepDay(days, view.filters.timeDay, direction);
        if (!day) return;
        view.filters.timeDay = day;
        view.timeLevel = "photos";
        view.filtersChanged();
    }

    resetFilters() {
        const view = this.view;
        view.filters = emptyFilters();
        view.timeLevel = "photos";
        if (view.el?.search) view.el.search.value = "";
        this.topicSearch.value = "";
        this.from.value = this.to.value = "";
        this.periodError.textContent = "";
        view.groupPaths = null;
        view.activeTrip = null;
        view.focusZoom = null;
        view.showDismissed = false;
        view.filtersChanged();
    }

    render() {
        const view = this.view;
        const f = view.filters;
        const t = (de, en) => view.o.tr(de, en);
        const locale = view.o.language();
        const doc = view.doc;
        const option = (value, text, selected = false) => {
            const o = doc.createElement("option");
            o.value = value;
            o.textContent = text;
            o.selected = selected;
            return o;
        };
        const count = filterCount(f);
        this.toggle.textContent = count ? `${t("Filter", "Filters")} · ${count}` : t("Filter", "Filters");
        this.toggle.classList.toggle("active", count > 0);
        this.reset.hidden = !(count || f.search.trim());
        this.reset.textContent = t("Zurücksetzen", "Reset");
        this.reset.setAttribute("aria-label", t("Alle Kartenfilter zurücksetzen", "Reset all map filters"));
        this.from.setAttribute("aria-label", t("Von", "From"));
        this.to.setAttribute("aria-label", t("Bis", "To"));
        this.apply.textContent = t("Anwenden", "Apply");
        this.allPeriods.textContent = t("Alle Zeiträume", "All periods");
        // Years, days and topics look at every photo; a closed panel gets them when it opens.
        if (this.panel.hidden) return;

        const years = yearMonthCounts(view.items);
        const choice = periodChoice(f.rangeFrom, f.rangeTo);
        const chosenYear = choice.kind === "year" || choice.kind === "month" ? choice.year : null;
        const custom = choice.kind === "custom" || (chosenYear && !years.has(chosenYear)) || (choice.kind === "month" && !years.get(chosenYear)?.months.has(choice.month));
        const yearOptions = [option("", t("Alle Jahre", "All years"), choice.kind === "none")];
        for (const y of [...years.keys()].sort().reverse()) yearOptions.push(option(y, `${y} (${years.get(y).count.toLocaleString(locale)})`, !custom && y === chosenYear));
        if (custom) {
            const c = option("custom", t("Eigener Zeitraum", "Custom range"), true);
            c.disabled = true;
            yearOptions.push(c);
        }
        this.year.replaceChildren(...yearOptions);
        this.year.setAttribute("aria-label", t("Karte, Tourlinien und Listen auf ein Jahr eingrenzen", "Limit map, tour lines and lists to one year"));
        const monthYear = custom ? null : chosenYear;
        const monthOptions = [option("", t("Alle Monate", "All months"), choice.kind !== "month")];
        const monthName = new Intl.DateTimeFormat(locale, { month: "long" });
        for (const [m, n] of [...(years.get(monthYear)?.months ?? new Map())].sort((a, b) => a[0] - b[0])) {
            monthOptions.push(option(String(m), `${monthName.format(new Date(2000, m - 1, 15))} (${n.toLocaleString(locale)})`, choice.kind === "month" && choice.month === m));
        }
        this.month.replaceChildren(...monthOptions);
        this.month.disabled = !monthYear;
        this.month.setAttribute("aria-label", monthYear ? t("Auf einen Monat des gewählten Jahres eingrenzen", "Limit to one month of the selected year") : t("Zuerst ein Jahr wählen, um nach Monat einzugrenzen", "Choose a year first to limit by month"));

        const days = [
            ...new Set(
                matchingItems(view.items, { ...f, groupPaths: view.groupPaths }, { ignoreDay: true })
                    .map((i) => calendarDay(i.image)?.key)
                    .filter(Boolean),
            ),
        ].sort();
        const at = f.timeDay ? days.indexOf(f.timeDay) : -1;
        this.prevDay.textContent = t("Vorheriger Tag", "Previous day");
        this.prevDay.disabled = !f.timeDay || at <= 0;
        this.nextDay.textContent = f.timeDay ? t("Nächster Tag", "Next day") : t("Erster Tag", "First day");
        this.nextDay.disabled = !days.length || (f.timeDay && at >= days.length - 1);
        this.dayStatus.textContent = f.timeDay || t("Alle Tage der Auswahl", "All days in this selection");

        const ratings = [option("0", t("Alle Bewertungen", "All ratings"), !f.minimumRating)];
        for (let r = 1; r <= 5; r += 1) ratings.push(option(String(r), `${t("Ab", "At least")} ${r} ★`, f.minimumRating === r));
        this.rating.replaceChildren(...ratings);
        this.rating.setAttribute("aria-label", t("Mindestbewertung", "Minimum rating"));

        const counts = countTags(view.items);
        const topics = topicChoices(counts, f.selectedTags, this.topicSearch.value, locale);
        this.topicSearch.placeholder = t("Themen suchen", "Search topics");
        this.topicSearch.setAttribute("aria-label", t("Themen suchen", "Search topics"));
        this.topics.setAttribute("aria-label", t("Thema hinzufügen", "Add topic"));
        this.topics.replaceChildren(option("", t("Thema auswählen…", "Choose a topic…"), true), ...topics.shown.map((tag) => option(tag, `${tag} (${counts.get(tag).toLocaleString(locale)})`)));
        this.topicNote.textContent = !counts.size
            ? t("Noch keine Themen in Fotos mit GPS.", "No topics in photos with GPS yet.")
            : topics.more
              ? t("50 Themen angezeigt. Suche eingrenzen, um weitere zu finden.", "Showing 50 topics. Refine the search to find others.")
              : topics.none && this.topicSearch.value.trim()
                ? t("Keine weiteren passenden Themen.", "No more matching topics.")
                : "";
        this.chips.replaceChildren(
            ...[...f.selectedTags].map((tag) => {
                const chip = doc.createElement("button");
                chip.type = "button";
                chip.className = "library-map-chip";
                const label = doc.createElement("span");
                label.textContent = tag;
                chip.append(label, " ×");
                chip.setAttribute("aria-label", `${t("Thema entfernen", "Remove topic")}: ${tag}`);
                chip.addEventListener("click", () => {
                    f.selectedTags.delete(tag);
                    view.filtersChanged();
                });
                return chip;
            }),
        );
        this.rule.textContent = t(
            "Zeitraum, Sterne und Themen werden kombiniert. Bei mehreren Themen genügt eines. Ohne Filter bleiben auch unbewertete Fotos und Fotos ohne Themen sichtbar.",
            "Dates, stars and topics are combined. Any selected topic may match. Without filters, unrated photos and photos without topics remain visible.",
        );
    }
}
