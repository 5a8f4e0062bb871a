// The header's format filter: the trigger with its shown/total count and the popover listing every format
// category with checkboxes.
import { formatListing, formatTriggerState, hiddenFormatsJson, popoverPlacement, toggled } from "./filters.js";
import { captureEscape } from "./notify.js";

// deps: { state, tr, uiLocale, categories (FORMAT_CATEGORIES), writeProfileSetting, closeProfileMenu,
//         onChange() (after the hidden set changed and was stored) }
export function createFormatFilter(deps, doc = document) {
    const { state, tr } = deps;
    const $ = (id) => doc.getElementById(id);
    const win = doc.defaultView;
    const allExtensions = deps.categories.flatMap((c) => c.extensions);
    const total = allExtensions.length;
    let container, trigger, popover, search, list;
    let term = "";

    const isOpen = () => popover?.hidden === false;
    const labelled = () => deps.categories.map((c) => ({ id: c.id, label: tr(c.de, c.en), symbol: c.symbol, extensions: c.extensions }));

    function renderTrigger() {
        if (!trigger) return;
        const hidden = allExtensions.filter((ext) => state.hiddenFormats.has(ext)).length;
        const view = formatTriggerState(hidden, total, tr);
        $("formatFilterTriggerCount").textContent = view.count;
        container.classList.toggle("is-filtered", view.filtered);
        $("formatFilterSummary").textContent = view.summary;
        trigger.title = view.title;
        trigger.setAttribute("aria-label", view.label);
    }

    function checkbox(checked) {
        const box = doc.createElement("input");
        box.type = "checkbox";
        box.checked = checked;
        return box;
    }

    function categoryBlock(entry) {
        const block = doc.createElement("div");
        block.className = "format-category";
        block.dataset.category = entry.category.id;
        const header = doc.createElement("label");
        header.className = "format-category-header";
        const box = checkbox(entry.checked);
        box.indeterminate = entry.indeterminate;
        box.dataset.formatCategory = entry.category.id;
        const symbol = doc.createElement("span");
        symbol.className = "format-category-symbol";
        symbol.setAttribute("aria-hidden", "true");
        symbol.textContent = entry.category.symbol;
        const label = doc.createElement("span");
        label.className = "format-category-label";
        label.textContent = entry.category.label;
        const count = doc.createElement("span");
        count.className = "format-category-count";
        count.textContent = entry.count;
        header.append(box, symbol, label, count);
        const options = doc.createElement("div");
        options.className = "format-options";
        for (const format of entry.formats) {
            const option = doc.createElement("label");
            option.className = format.shown ? "format-option is-enabled" : "format-option";
            const formatBox = checkbox(format.shown);
            formatBox.dataset.galleryFormat = format.ext;
            const name = doc.createElement("span");
            name.textContent = format.name;
            option.append(formatBox, name);
            options.append(option);
        }
        block.append(header, options);
        return block;
    }

    function renderList() {
        if (!list) return;
        const scroll = list.scrollTop;
        const entries = formatListing(labelled(), state.hiddenFormats, term, deps.uiLocale());
        list.replaceChildren(...entries.map(categoryBlock));
        $("formatFilterNoResults").hidden = entries.length > 0;
        list.scrollTop = scroll;
    }

    function setHidden(next) {
        state.hiddenFormats = next;
        deps.writeProfileSetting("galleryHiddenFormats", hiddenFormatsJson(deps.categories, next));
        renderTrigger();
        renderList();
        deps.onChange();
    }

    function setAllFormatsVisible(visible) {
        setHidden(visible ? new Set() : new Set(allExtensions));
    }

    function setCategoryVisible(id, visible) {
        const category = deps.categories.find((c) => c.id === id);
        if (!category) return;
        let next = state.hiddenFormats;
        for (const ext of category.extensions) next = toggled(next, ext, !visible);
        setHidden(next);
    }

    function setFormatVisible(ext, visible) {
        if (!allExtensions.includes(ext)) return;
        setHidden(toggled(state.hiddenFormats, ext, !visible));
    }

    function position() {
        if (!isOpen()) return;
        popover.style.maxHeight = "";
        const rect = trigger.getBoundingClientRect();
        const first = popoverPlacement({
            trigger: rect,
            width: popover.offsetWidth,
            height: popover.scrollHeight,
            viewportWidth: win.innerWidth,
            viewportHeight: win.innerHeight,
        });
        popover.style.maxHeight = `${first.maxHeight}px`;
        // The height only settles once the maximum applies.
        const placed = popoverPlacement({
            trigger: rect,
            width: popover.offsetWidth,
            height: popover.offsetHeight,
            viewportWidth: win.innerWidth,
            viewportHeight: win.innerHeight,
        });
        popover.classList.toggle("is-upward", placed.upward);
        popover.style.top = `${placed.top}px`;
        popover.style.left = `${placed.left}px`;
    }

    function open() {
        deps.closeProfileMenu?.();
        popover.hidden = false;
        trigger.setAttribute("aria-expanded", "true");
        renderList();
        win.requestAnimationFrame(() => {
            if (!isOpen()) return;
            position();
            search.focus({ preventScroll: true });
        });
    }

    function close({ returnFocus = true } = {}) {
        if (!isOpen()) return;
        popover.hidden = true;
        trigger.setAttribute("aria-expanded", "false");
        term = "";
        search.value = "";
        if (returnFocus) trigger.focus({ preventScroll: true });
    }

    function wire() {
        container = $("formatFilter");
        trigger = $("formatFilterTrigger");
        popover = $("formatFilterPopover");
        search = $("formatFilterSearch");
        list = $("formatFilterCategories");
        if (!container || !trigger || !popover) return;
        // In the body no scrolling or clipping container of the header can cut the popover off.
        doc.body.append(popover);
        trigger.addEventListener("click", () => (isOpen() ? close() : open()));
        $("formatFilterClose")?.addEventListener("click", () => close());
        $("formatFilterShowAll")?.addEventListener("click", () => setAllFormatsVisible(true));
        $("formatFilterHideAll")?.addEventListener("click", () => setAllFormatsVisible(false));
        search.addEventListener("input", () => {
            term = search.value;
            renderList();
        });
        list.addEventListener("change", (event) => {
            const box = event.target;
            if (box.dataset.formatCategory) setCategoryVisible(box.dataset.formatCategory, box.checked);
            else if (box.dataset.galleryFormat) setFormatVisible(box.dataset.galleryFormat, box.checked);
        });
        doc.addEventListener("pointerdown", (event) => {
            if (!isOpen() || container.contains(event.target) || popover.contains(event.target)) return;
            close({ returnFocus: false });
        });
        // Escape closes only the popover.
        captureEscape(doc, isOpen, () => close());
        win.addEventListener("resize", position);
        renderTrigger();
    }

    function refreshTexts() {
        renderTrigger();
        if (isOpen()) renderList();
    }

    return { wire, refreshTexts, renderTrigger, position, open, close, isOpen, setAllFormatsVisible, setCategoryVisible, setFormatVisible };
}
