import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";

const layout = (page) =>
    page.evaluate(() => ({
        columns: [...document.querySelectorAll("#navigationSidebar > .dock-column")].map((c) => [...c.querySelectorAll(".sidebar-panel")].map((p) => p.dataset.panel)),
        splitters: document.querySelectorAll(".dock-column-splitter").length,
        width: Math.round(document.getElementById("navigationSidebar").getBoundingClientRect().width),
        collapsed: [...document.querySelectorAll(".sidebar-panel.collapsed")].map((p) => p.dataset.panel),
    }));
const center = async (page, selector) => {
    const box = await page.locator(selector).first().boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
};
const header = (id) => `.sidebar-panel[data-panel="${id}"] .panel-header .panel-title`;

async function dragTo(page, from, to, { escape = false } = {}) {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 8, from.y + 8, { steps: 2 });
    await page.mouse.move(to.x, to.y, { steps: 4 });
    if (escape) await page.keyboard.press("Escape");
    await page.mouse.up();
}
const rightEdge = async (page) => {
    const box = await page.locator("#navigationSidebar").boundingBox();
    return { x: box.x + box.width - 8, y: box.y + box.height / 2 };
};
const showTags = (page) => page.evaluate(() => (document.getElementById("tagCloudSection").hidden = false));

describe("sidebar docking", () => {
    const host = suiteHost();

    test("edge drops open columns up to three, widen the sidebar, and return after a reload with collapsed states", async () => {
        const { page, errors } = await openPage(host);
        await page.setViewportSize({ width: 1400, height: 900 });
        await showTags(page);
        assert.deepEqual((await layout(page)).columns, [["library", "folders", "tags"]]);

        await dragTo(page, await center(page, header("folders")), await rightEdge(page), { escape: true });
        assert.deepEqual((await layout(page)).columns, [["library", "folders", "tags"]], "Escape aborts the drag");

        await dragTo(page, await center(page, header("folders")), await rightEdge(page));
        let shown = await layout(page);
        assert.deepEqual(shown.columns, [["library", "tags"], ["folders"]]);
        assert.equal(shown.splitters, 1);
        assert.equal(shown.width, 480);

        await dragTo(page, await center(page, header("tags")), await rightEdge(page));
        shown = await layout(page);
        assert.deepEqual(shown.columns, [["library"], ["folders"], ["tags"]]);
        assert.equal(shown.width, 720);
        const stored = await page.evaluate(() => ({ width: localStorage.getItem("profile:default:sidebarWidth"), dock: JSON.parse(localStorage.getItem("profile:default:sidebarDockLayout")) }));
        assert.deepEqual(stored, { width: "720px", dock: { columns: [["library"], ["folders"], ["tags"]], widths: [null, null, null] } });

        // The dragged panel's own column would empty, so the edge zones still show.
        await page.mouse.move(...Object.values(await center(page, header("library"))));
        await page.mouse.down();
        await page.mouse.move((await center(page, header("library"))).x + 10, (await center(page, header("library"))).y + 10, { steps: 2 });
        assert.equal(await page.evaluate(() => document.getElementById("navigationSidebar").classList.contains("dock-dragging")), true);
        // Dropped into the middle column above folders: the emptied first column goes away.
        await page.mouse.move((await center(page, header("folders"))).x, (await center(page, header("folders"))).y - 12, { steps: 4 });
        await page.mouse.up();
        shown = await layout(page);
        assert.deepEqual(shown.columns, [["library", "folders"], ["tags"]]);

        await page.click('.sidebar-panel[data-panel="library"] .panel-collapse-btn');
        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
        await showTags(page);
        shown = await layout(page);
        assert.deepEqual(shown.columns, [["library", "folders"], ["tags"]]);
        assert.deepEqual(shown.collapsed, ["library"]);
        assert.equal(await page.textContent('.sidebar-panel[data-panel="library"] .panel-collapse-btn'), "▸");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a height trade stops at 32 px, is stored, and the layout is kept per profile", async () => {
        const { page } = await openPage(host, { storage: { "profile:other:sidebarDockLayout": JSON.stringify({ columns: [["tags"]] }) } });
        await page.setViewportSize({ width: 1400, height: 900 });
        const handle = await page.locator('.sidebar-panel[data-panel="library"] .panel-resize-handle').boundingBox();
        await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
        await page.mouse.down();
        await page.mouse.move(handle.x + handle.width / 2, handle.y - 2000, { steps: 5 });
        await page.mouse.up();
        const bodies = await page.evaluate(() =>
            Object.fromEntries([...document.querySelectorAll(".sidebar-panel")].map((p) => [p.dataset.panel, Math.round(p.querySelector(".panel-body").getBoundingClientRect().height)])),
        );
        assert.equal(bodies.library, 32);
        const heights = JSON.parse(await page.evaluate(() => localStorage.getItem("profile:default:sidebarPanelHeights")));
        assert.equal(heights.library, 32);
        assert.ok(heights.folders > 32);
        assert.deepEqual((await layout(page)).columns, [["library", "folders", "tags"]], "another profile's layout is not used");
        const fills = await page.evaluate(async () => {
            const before = window.KestrovaPage.docking.fillRefreshes();
            for (const p of document.querySelectorAll(".sidebar-panel")) p.classList.add("probe"), p.style.opacity = "0.99";
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return window.KestrovaPage.docking.fillRefreshes() - before;
        });
        assert.equal(fills, 1, "changes in one frame coalesce and the refresh does not wake itself");
        await page.close();
    });
});
