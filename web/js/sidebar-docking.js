// Sidebar panels arranged like docked tool windows: dragged within and between up to three columns,
// columns resized by splitters, panels collapsed and their heights traded with the panel below. The
// arrangement is stored per profile.

export const MAX_COLUMNS = 3;
export const MIN_COLUMN_WIDTH = 200;
export const COLUMN_ALLOWANCE = 240; // a column plus its padding and splitter
export const MIN_BODY_HEIGHT = 32;
export const DRAG_THRESHOLD = 5;

function parseJson(text) {
    if (typeof text !== "string") return null;
    try {
        return JSON.parse(text);
    } catch {
        return null;
    }
}

// Stored layout repaired against the panels that exist: unknown ids skipped, each panel placed once, at most
// three columns, empty columns dropped, every panel not placed appended to the first column. Answers null
// when nothing usable is stored.
export function layoutFromStored(dockText, orderText, panelIds) {
    const stored = parseJson(dockText);
    let columns = null;
    let widths = [];
    if (Array.isArray(stored)) columns = stored;
    else if (stored && Array.isArray(stored.columns)) {
        columns = stored.columns;
        if (Array.isArray(stored.widths)) widths = stored.widths;
    }
    if (!columns) {
        const order = parseJson(orderText);
        if (Array.isArray(order) && order.length > 0) columns = [order];
    }
    if (!columns) return null;
    const known = new Set(panelIds);
    const placed = new Set();
    const out = { columns: [], widths: [] };
    columns.slice(0, MAX_COLUMNS).forEach((column, index) => {
        if (!Array.isArray(column)) return;
        const ids = column.filter((id) => known.has(id) && !placed.has(id));
        if (ids.length === 0) return;
        for (const id of ids) placed.add(id);
        const width = Number(widths[index]);
        out.columns.push(ids);
        out.widths.push(widths[index] !== null && Number.isFinite(width) && width > 0 ? Math.max(MIN_COLUMN_WIDTH, width) : null);
    });
    if (out.columns.length === 0) {
        out.columns.push([]);
        out.widths.push(null);
    }
    for (const id of panelIds) if (!placed.has(id)) out.columns[0].push(id);
    return out;
}

export function layoutRecord(columns, widths) {
    const kept = columns.map((ids, i) => [ids, widths[i] ?? null]).filter(([ids]) => ids.length > 0);
    return {
        columns: kept.map(([ids]) => ids),
        widths: kept.map(([, w], i) => (i === kept.length - 1 || w === null ? null : Math.round(w))),
    };
}

// Whether dropping the dragged panel on an edge may open a column: its own column counts only when it keeps
// another panel.
export function mayAddColumn(columns, dragged) {
    const remaining = columns.filter((ids) => ids.some((id) => id !== dragged)).length;
    return remaining < MAX_COLUMNS;
}

export const minimumSidebarWidth = (columnCount) => columnCount * COLUMN_ALLOWANCE;

// The offset of a height trade: the upper panel grows by it, the partner shrinks; neither body goes below its
// minimum, and a body already below it is not forced further.
export function tradeOffset(dy, upper, lower) {
    const offset = Math.round(dy);
    const down = Math.max(0, lower.body - lower.min);
    const up = Math.max(0, upper.body - upper.min);
    return Math.max(-up, Math.min(down, offset));
}

function parseMap(text) {
    const value = parseJson(text);
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

// deps: doc, win, readProfileSetting, writeProfileSetting, relayout()
export function createSidebarDocking(deps) {
    const { doc, win } = deps;
    const sidebar = () => doc.getElementById("navigationSidebar");
    const panels = () => [...(sidebar()?.querySelectorAll(".sidebar-panel") ?? [])];
    const panelOrder = [];
    const columns = () => [...(sidebar()?.children ?? [])].filter((el) => el.classList.contains("dock-column"));
    const panelsOf = (column) => [...column.children].filter((el) => el.classList.contains("sidebar-panel"));
    const shown = (panel) => !panel.hidden && getComputedStyle(panel).display !== "none";
    const idsOf = () => columns().map((c) => panelsOf(c).map((p) => p.dataset.panel));

    function newColumn() {
        const column = doc.createElement("div");
        column.className = "dock-column";
        return column;
    }

    function setFixedWidth(column, width) {
        if (width === null) {
            column.style.removeProperty("flex");
            column.style.removeProperty("width");
            delete column.dataset.width;
            return;
        }
        const px = Math.max(MIN_COLUMN_WIDTH, Math.round(width));
        column.dataset.width = String(px);
        column.style.flex = `0 0 ${px}px`;
        column.style.width = `${px}px`;
    }

    function restoreDockLayout() {
        const root = sidebar();
        if (!root) return;
        const layout = layoutFromStored(deps.readProfileSetting("sidebarDockLayout"), deps.readProfileSetting("sidebarPanelOrder"), panelOrder);
        if (!layout) {
            rebuildColumnSplitters();
            return;
        }
        const byId = new Map(panels().map((p) => [p.dataset.panel, p]));
        for (const column of columns()) column.remove();
        const anchor = root.querySelector(".dock-edge-zone.right");
        layout.columns.forEach((ids, i) => {
            const column = newColumn();
            for (const id of ids) column.append(byId.get(id));
            if (layout.widths[i] !== null) setFixedWidth(column, layout.widths[i]);
            root.insertBefore(column, anchor);
        });
        rebuildColumnSplitters();
        ensureSidebarMinWidth();
    }

    function saveDockLayout() {
        const cols = columns();
        const record = layoutRecord(
            cols.map((c) => panelsOf(c).map((p) => p.dataset.panel)),
            cols.map((c) => (c.dataset.width ? Number(c.dataset.width) : null)),
        );
        deps.writeProfileSetting("sidebarDockLayout", JSON.stringify(record));
    }

    function ensureSidebarMinWidth() {
        const root = sidebar();
        if (!root) return;
        const needed = minimumSidebarWidth(columns().length);
        if (root.getBoundingClientRect().width >= needed) return;
        root.style.width = `${needed}px`;
        doc.querySelector(".main-content")?.style.setProperty("--sidebar-width", `${needed}px`);
        deps.writeProfileSetting("sidebarWidth", `${needed}px`);
        deps.relayout?.();
    }

    function rebuildColumnSplitters() {
        const root = sidebar();
        if (!root) return;
        for (const s of root.querySelectorAll(".dock-column-splitter")) s.remove();
        const cols = columns();
        if (cols.length) setFixedWidth(cols[cols.length - 1], null);
        for (let i = 0; i < cols.length - 1; i++) {
            const splitter = doc.createElement("div");
            splitter.className = "dock-column-splitter";
            splitter.title = "Spaltenbreite anpassen";
            cols[i].after(splitter);
            wireColumnSplitter(splitter, cols[i]);
        }
    }

    function wireColumnSplitter(splitter, column) {
        let drag = null;
        splitter.addEventListener("pointerdown", (event) => {
            if (event.button !== 0) return;
            event.preventDefault();
            splitter.setPointerCapture?.(event.pointerId);
            drag = { x: event.clientX, width: column.getBoundingClientRect().width };
            splitter.classList.add("active");
            doc.body.style.cursor = "col-resize";
            doc.body.style.userSelect = "none";
        });
        splitter.addEventListener("pointermove", (event) => {
            if (!drag) return;
            setFixedWidth(column, Math.max(MIN_COLUMN_WIDTH, Math.round(drag.width + event.clientX - drag.x)));
        });
        const end = () => {
            if (!drag) return;
            drag = null;
            splitter.classList.remove("active");
            doc.body.style.cursor = "";
            doc.body.style.userSelect = "";
            saveDockLayout();
            deps.relayout?.();
        };
        splitter.addEventListener("pointerup", end);
        splitter.addEventListener("pointercancel", end);
    }

    // ---- dock fill ----

    // Writes only what differs, so the attribute observer that called it is not woken again.
    let fills = 0;
    function refreshDockFill() {
        fills += 1;
        for (const column of columns()) {
            const open = panelsOf(column).filter((p) => shown(p) && !p.classList.contains("collapsed"));
            const last = open[open.length - 1] ?? null;
            const explicitLast = last?.dataset.height !== undefined;
            for (const panel of panelsOf(column)) {
                const isLast = panel === last;
                if (panel.classList.contains("dock-last") !== isLast) panel.classList.toggle("dock-last", isLast);
                if (panel.dataset.height === undefined) continue;
                const grow = isLast && explicitLast ? "1" : "0";
                if (panel.style.flexGrow !== grow) panel.style.flexGrow = grow;
                const body = panel.querySelector(".panel-body");
                if (body && body.style.flexGrow !== grow) body.style.flexGrow = grow;
            }
        }
    }

    let fillScheduled = false;
    function scheduleDockFill() {
        if (fillScheduled) return;
        fillScheduled = true;
        win.requestAnimationFrame(() => {
            fillScheduled = false;
            refreshDockFill();
        });
    }

    // ---- heights ----

    function setExplicitHeight(panel, px) {
        const body = panel.querySelector(".panel-body");
        if (px === null) {
            delete panel.dataset.height;
            panel.style.removeProperty("flex-grow");
            if (body) {
                body.style.removeProperty("flex-grow");
                body.style.removeProperty("height");
            }
            return;
        }
        panel.dataset.height = String(px);
        panel.style.flexGrow = "0";
        if (body) {
            body.style.flexGrow = "0";
            body.style.height = `${px}px`;
        }
    }

    function saveSidebarPanelHeights() {
        const heights = {};
        for (const panel of panels()) if (panel.dataset.height !== undefined) heights[panel.dataset.panel] = Number(panel.dataset.height);
        deps.writeProfileSetting("sidebarPanelHeights", JSON.stringify(heights));
    }

    const bodyHeight = (panel) => Math.round(panel.querySelector(".panel-body")?.getBoundingClientRect().height ?? 0);
    function minimumBody(panel) {
        const outside = panel.getBoundingClientRect().height - bodyHeight(panel);
        const sheet = parseFloat(getComputedStyle(panel).minHeight) || 0;
        return Math.max(MIN_BODY_HEIGHT, Math.round(sheet - outside));
    }

    function wireHeightTrade(panel) {
        const handle = panel.querySelector(".panel-resize-handle");
        if (!handle) return;
        let trade = null;
        handle.addEventListener("pointerdown", (event) => {
            if (event.button !== 0 || panel.classList.contains("dock-last")) return;
            const column = panel.parentElement;
            const list = panelsOf(column);
            const open = (p) => shown(p) && !p.classList.contains("collapsed");
            const partner = list.slice(list.indexOf(panel) + 1).find(open);
            if (!partner) return;
            event.preventDefault();
            handle.setPointerCapture?.(event.pointerId);
            for (const p of list) if (p !== panel && p !== partner && open(p) && p.dataset.height !== undefined) setExplicitHeight(p, bodyHeight(p));
            const upper = { panel, body: bodyHeight(panel), min: minimumBody(panel) };
            const lower = { panel: partner, body: bodyHeight(partner), min: minimumBody(partner) };
            setExplicitHeight(panel, upper.body);
            setExplicitHeight(partner, lower.body);
            trade = { y: event.clientY, upper, lower };
            doc.body.style.userSelect = "none";
        });
        handle.addEventListener("pointermove", (event) => {
            if (!trade) return;
            const offset = tradeOffset(event.clientY - trade.y, trade.upper, trade.lower);
            setExplicitHeight(trade.upper.panel, trade.upper.body + offset);
            setExplicitHeight(trade.lower.panel, trade.lower.body - offset);
        });
        const end = () => {
            if (!trade) return;
            trade = null;
            doc.body.style.userSelect = "";
            saveSidebarPanelHeights();
            refreshDockFill();
        };
        handle.addEventListener("pointerup", end);
        handle.addEventListener("pointercancel", end);
        handle.addEventListener("dblclick", () => {
            setExplicitHeight(panel, null);
            saveSidebarPanelHeights();
            refreshDockFill();
        });
    }

    // ---- collapsing ----

    function setSidebarPanelCollapsed(panel, collapsed, { store = true } = {}) {
        panel.classList.toggle("collapsed", collapsed);
        const button = panel.querySelector(".panel-collapse-btn");
        if (button) {
            button.textContent = collapsed ? "▸" : "▾";
            button.setAttribute("aria-expanded", String(!collapsed));
        }
        if (!store) return;
        const states = {};
        for (const p of panels()) states[p.dataset.panel] = p.classList.contains("collapsed");
        deps.writeProfileSetting("sidebarPanelCollapsed", JSON.stringify(states));
    }

    // ---- panel drags ----

    let indicator = null;
    function showIndicator(target) {
        const root = sidebar();
        if (!indicator) {
            indicator = doc.createElement("div");
            indicator.className = "dock-drop-indicator";
            indicator.setAttribute("aria-hidden", "true");
            root.append(indicator);
        }
        const rootRect = root.getBoundingClientRect();
        const rect = target.column.getBoundingClientRect();
        let y;
        if (target.before) y = target.before.getBoundingClientRect().top;
        else {
            const visible = panelsOf(target.column).filter(shown);
            y = visible.length ? visible[visible.length - 1].getBoundingClientRect().bottom : rect.top;
        }
        y = Math.min(Math.max(y, rect.top), rect.bottom - 3);
        Object.assign(indicator.style, {
            display: "block",
            left: `${rect.left - rootRect.left + 6}px`,
            width: `${rect.width - 12}px`,
            top: `${y - rootRect.top - 1}px`,
        });
    }

    function clearTargets() {
        if (indicator) indicator.style.display = "none";
        for (const zone of sidebar()?.querySelectorAll(".dock-edge-zone") ?? []) zone.classList.remove("active");
    }

    function dropTarget(x, y, panel, allowNew) {
        const root = sidebar();
        const rootRect = root.getBoundingClientRect();
        if (x < rootRect.left || x > rootRect.right || y < rootRect.top || y > rootRect.bottom) return null;
        for (const zone of root.querySelectorAll(".dock-edge-zone")) {
            const r = zone.getBoundingClientRect();
            if (allowNew && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return { side: zone.dataset.side, zone };
        }
        for (const column of columns()) {
            const r = column.getBoundingClientRect();
            if (x < r.left || x > r.right) continue;
            const before = panelsOf(column).find((p) => {
                if (p === panel || !shown(p)) return false;
                const pr = p.getBoundingClientRect();
                return pr.top + pr.height / 2 > y;
            });
            return { column, before: before ?? null };
        }
        return null;
    }

    function drop(panel, target) {
        const before = columns().length;
        if (target.side) {
            const cols = columns();
            const edge = target.side === "left" ? cols[0] : cols[cols.length - 1];
            const onlyThere = panelsOf(edge).length === 1 && panel.parentElement === edge;
            if (onlyThere || !mayAddColumn(idsOf(), panel.dataset.panel)) return false;
            const column = newColumn();
            column.append(panel);
            if (target.side === "left") cols[0].before(column);
            else cols[cols.length - 1].after(column);
        } else if (target.before) target.column.insertBefore(panel, target.before);
        else target.column.append(panel);
        for (const column of columns()) if (panelsOf(column).length === 0) column.remove();
        if (columns().length !== before) for (const column of columns()) setFixedWidth(column, null);
        rebuildColumnSplitters();
        ensureSidebarMinWidth();
        saveDockLayout();
        refreshDockFill();
        return true;
    }

    function wirePanelDrag(panel) {
        const header = panel.querySelector(".panel-header");
        if (!header) return;
        let drag = null;
        const finish = (commit) => {
            if (!drag) return;
            const { started, target } = drag;
            drag = null;
            win.removeEventListener("keydown", onKey, true);
            panel.classList.remove("dragging");
            sidebar()?.classList.remove("dock-dragging");
            doc.body.style.cursor = "";
            clearTargets();
            if (commit && started && target) drop(panel, target);
        };
        const onKey = (event) => {
            if (event.key !== "Escape" || !drag) return;
            event.preventDefault();
            event.stopPropagation();
            finish(false);
        };
        header.addEventListener("pointerdown", (event) => {
            if (event.button !== 0 || event.target.closest("button")) return;
            header.setPointerCapture?.(event.pointerId);
            drag = { x: event.clientX, y: event.clientY, started: false, target: null, allowNew: false };
            win.addEventListener("keydown", onKey, true);
        });
        header.addEventListener("pointermove", (event) => {
            if (!drag) return;
            if (!drag.started) {
                if (Math.abs(event.clientX - drag.x) < DRAG_THRESHOLD && Math.abs(event.clientY - drag.y) < DRAG_THRESHOLD) return;
                drag.started = true;
                win.getSelection?.()?.removeAllRanges();
                panel.classList.add("dragging");
                drag.allowNew = mayAddColumn(idsOf(), panel.dataset.panel);
                sidebar().classList.toggle("dock-dragging", drag.allowNew);
                doc.body.style.cursor = "grabbing";
            }
            drag.target = dropTarget(event.clientX, event.clientY, panel, drag.allowNew);
            clearTargets();
            if (drag.target?.zone) drag.target.zone.classList.add("active");
            else if (drag.target?.column) showIndicator(drag.target);
        });
        header.addEventListener("pointerup", () => finish(true));
        header.addEventListener("pointercancel", () => finish(false));
        header.addEventListener("dblclick", (event) => {
            if (event.target.closest("button")) return;
            setSidebarPanelCollapsed(panel, !panel.classList.contains("collapsed"));
        });
    }

    function initSidebarPanels() {
        const root = sidebar();
        if (!root) return;
        panelOrder.splice(0, panelOrder.length, ...panels().map((p) => p.dataset.panel));
        if (!root.querySelector(".dock-edge-zone")) {
            for (const side of ["left", "right"]) {
                const zone = doc.createElement("div");
                zone.className = `dock-edge-zone ${side}`;
                zone.dataset.side = side;
                zone.title = "Hier ablegen: neue Spalte";
                if (side === "left") root.prepend(zone);
                else root.append(zone);
            }
        }
        restoreDockLayout();
        const heights = parseMap(deps.readProfileSetting("sidebarPanelHeights"));
        const collapsed = parseMap(deps.readProfileSetting("sidebarPanelCollapsed"));
        for (const panel of panels()) {
            const id = panel.dataset.panel;
            const h = Number(heights[id]);
            if (Number.isFinite(h) && h > 0) setExplicitHeight(panel, Math.round(h));
            const header = panel.querySelector(".panel-header");
            const button = doc.createElement("button");
            button.type = "button";
            button.className = "panel-collapse-btn";
            button.title = "Ein-/ausklappen";
            button.addEventListener("click", () => setSidebarPanelCollapsed(panel, !panel.classList.contains("collapsed")));
            header?.prepend(button);
            wirePanelDrag(panel);
            wireHeightTrade(panel);
            setSidebarPanelCollapsed(panel, collapsed[id] === true, { store: false });
        }
        refreshDockFill();
        const observer = new win.MutationObserver(scheduleDockFill);
        for (const panel of panels()) observer.observe(panel, { attributes: true, attributeFilter: ["style", "class", "hidden"] });
    }

    return {
        initSidebarPanels,
        restoreDockLayout,
        saveDockLayout,
        rebuildColumnSplitters,
        ensureSidebarMinWidth,
        refreshDockFill,
        saveSidebarPanelHeights,
        setSidebarPanelCollapsed,
        fillRefreshes: () => fills,
    };
}
