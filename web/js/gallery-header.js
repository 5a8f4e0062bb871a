// The gallery header's own state: view-mode and granularity buttons, and its layout classes by width.

// Below these widths the header's parts no longer fit on one line.
export const HEADER_STACKED_BELOW = 1780;
export const HEADER_CONTEXT_FILLED_FROM = 1080;
export const HEADER_COMPACT_BELOW = 800;

export function headerLayout(width) {
    const stacked = width < HEADER_STACKED_BELOW;
    const compact = width < HEADER_COMPACT_BELOW;
    return {
        "is-stacked": stacked,
        "is-compact": compact,
        "is-context-filled": stacked && !compact && width >= HEADER_CONTEXT_FILLED_FROM,
    };
}

// Sets the layout classes; true when one of them changed.
export function applyHeaderLayout(header, width) {
    let changed = false;
    for (const [name, on] of Object.entries(headerLayout(width))) {
        if (header.classList.contains(name) === on) continue;
        header.classList.toggle(name, on);
        changed = true;
    }
    return changed;
}

function markButtons(buttons, key, value) {
    for (const button of buttons) {
        const on = button.dataset[key] === value;
        button.classList.toggle("active", on);
        button.setAttribute("aria-pressed", String(on));
    }
}

// doc: the page's document; mode: the mode shown (the map only when a map view exists).
export function markViewMode(doc, mode) {
    markButtons(doc.querySelectorAll("#viewModeToggle [data-mode]"), "mode", mode);
    const area = doc.getElementById("gallerySection");
    area?.classList.toggle("is-map-view", mode === "map");
    area?.classList.toggle("is-timeline-view", mode === "timeline");
    doc.getElementById("galleryHeader")?.classList.toggle("is-timeline-view", mode === "timeline");
    const granularity = doc.getElementById("timelineGranularity");
    if (granularity) granularity.hidden = mode !== "timeline";
}

export function markGranularity(doc, granularity) {
    markButtons(doc.querySelectorAll("#timelineGranularity [data-granularity]"), "granularity", granularity);
}
