// The splitter between the sidebar and the gallery: dragged or stepped with the arrow keys, its width kept per
// profile.
import { SIDEBAR_KEY_STEP, draggedSidebarWidth, parsePixels, sidebarWidthWithin } from "./sizes.js";

export function wireSidebarSplitter({ readProfileSetting, writeProfileSetting, hooks }) {
    const splitter = document.getElementById("sidebarSplitter");
    const sidebar = document.querySelector(".sidebar");
    const main = document.querySelector(".main-content");
    if (!splitter || !sidebar || !main) return;
    const apply = (width) => {
        sidebar.style.width = `${width}px`;
        main.style.setProperty("--sidebar-width", `${width}px`);
    };
    const current = () => sidebar.getBoundingClientRect().width;
    const stored = parsePixels(readProfileSetting("sidebarWidth"));
    apply(stored !== null && sidebarWidthWithin(stored) ? stored : current());
    const store = () => writeProfileSetting("sidebarWidth", `${Math.round(current())}px`);
    const relayout = () => requestAnimationFrame(() => hooks.relayoutGallery());

    let drag = null;
    splitter.addEventListener("pointerdown", (event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        splitter.setPointerCapture(event.pointerId);
        drag = { x: event.clientX, width: current() };
        splitter.classList.add("active");
        sidebar.classList.add("resizing");
        document.body.style.cursor = "col-resize";
        document.body.style.userSelect = "none";
    });
    splitter.addEventListener("pointermove", (event) => {
        if (!drag) return;
        apply(draggedSidebarWidth(drag.width, event.clientX - drag.x, current()));
        relayout();
    });
    const end = () => {
        if (!drag) return;
        drag = null;
        splitter.classList.remove("active");
        sidebar.classList.remove("resizing");
        document.body.style.cursor = "";
        document.body.style.userSelect = "";
        store();
        relayout();
    };
    splitter.addEventListener("pointerup", end);
    splitter.addEventListener("pointercancel", end);
    splitter.addEventListener("keydown", (event) => {
        const direction = event.key === "ArrowLeft" ? -1 : event.key === "ArrowRight" ? 1 : 0;
        if (!direction) return;
        event.preventDefault();
        apply(draggedSidebarWidth(current(), direction * SIDEBAR_KEY_STEP, current()));
        store();
        relayout();
    });
}
