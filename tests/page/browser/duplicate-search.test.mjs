// The duplicate-search dialog in the real page, driven through its own options: the commands are answered by
// the test, so every state the native side can reach is shown on demand.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";

const host = suiteHost();

// A View over the given images and a scripted set of answers; calls and pill traffic are recorded.
async function makeView(page, { images, result = null, stale = false }) {
    await page.evaluate(
        ([images, result, stale]) => {
            const log = { calls: [], pill: [] };
            window.__dup = log;
            const view = new window.KestrovaDuplicateSearch.View({
                invoke: async (command, args) => {
                    log.calls.push({ command, args });
                    if (command === "get_duplicate_search_progress")
                        return { isRunning: false, phase: "done", current: 0, total: 0, failed: 0, previewsCreated: 0, error: null };
                    if (command === "get_duplicate_search_result") return result;
                    return null;
                },
                tr: (de, en) => en,
                scope: () => ({ basePath: "/lib", label: "lib", images }),
                thumbnail: () => {},
                openGroup: () => {},
                applySelection: (paths) => ({ selected: stale ? 0 : paths.length, total: paths.length, stale }),
                pill: {
                    progress: (text) => log.pill.push(["progress", text]),
                    end: (title) => log.pill.push(["end", title]),
                    hide: () => log.pill.push(["hide"]),
                },
            });
            window.__view = view;
            view.open();
        },
        [images, result, stale],
    );
}

const image = (p, extra = {}) => ({ path: p, name: p.split("/").pop(), fileKind: "image", ...extra });
const status = (page) => page.textContent(".duplicate-status");

describe("duplicate-search dialog", () => {
    let session;
    before(async () => {
        session = await openPage(host, { languages: ["en-US"] });
    });
    after(async () => session?.page.close());

    test("one photo or only other kinds: the message and nothing sent", async () => {
        for (const images of [[image("a.jpg")], [image("v.mp4", { fileKind: "video" }), image("d.pdf", { fileKind: "document" })]]) {
            await makeView(session.page, { images });
            await session.page.click(".duplicate-primary >> nth=0");
            assert.equal(await status(session.page), "There are not two photos to compare here.");
            assert.deepEqual(await session.page.evaluate(() => window.__dup.calls), []);
            await session.page.evaluate(() => document.querySelector(".duplicate-modal").remove());
        }
    });

    test("a capture time equal to the file date is not sent; 41 groups show 40 and a button for the rest", async () => {
        const images = [image("/a.jpg", { createdAt: 5, fileCreatedAt: 5 }), image("/b.jpg", { createdAt: 9, fileCreatedAt: 4 })];
        const groups = Array.from({ length: 41 }, (_, i) => ({ kind: "exact", paths: ["a.jpg", "b.jpg"], i }));
        await makeView(session.page, { images, result: { basePath: "/lib", checked: 2, failed: 0, previewsCreated: 0, groups } });
        await session.page.click(".duplicate-primary >> nth=0");
        await session.page.waitForFunction(() => window.__view.state === "done", null, { timeout: 5000 });
        const start = await session.page.evaluate(() => window.__dup.calls.find((c) => c.command === "start_duplicate_search"));
        assert.deepEqual(start.args.files, [
            { path: "a.jpg", capturedAt: null },
            { path: "b.jpg", capturedAt: 9 },
        ]);
        assert.equal(await session.page.locator(".duplicate-modal:visible .duplicate-group").count(), 40);
        assert.equal(await session.page.textContent(".duplicate-modal:visible .duplicate-more"), "Show more groups (1)");
        await session.page.click(".duplicate-modal:visible .duplicate-more");
        assert.equal(await session.page.locator(".duplicate-modal:visible .duplicate-group").count(), 41);
        await session.page.evaluate(() => document.querySelector(".duplicate-modal").remove());
    });

    test("a stale apply keeps the dialog open with its message; hostile names stay text", async () => {
        const hostile = "<img src=x onerror=alert(1)>.jpg";
        const images = [image(hostile), image("b.jpg")];
        const result = { basePath: "/lib", checked: 2, failed: 0, previewsCreated: 0, groups: [{ kind: "similar", paths: [hostile, "b.jpg"] }] };
        await makeView(session.page, { images, result, stale: true });
        await session.page.click(".duplicate-primary >> nth=0");
        await session.page.waitForFunction(() => window.__view.state === "done", null, { timeout: 5000 });
        assert.equal(await session.page.locator(".duplicate-modal:visible .duplicate-list img[src='x']").count(), 0);
        assert.equal(await session.page.textContent(".duplicate-modal:visible .duplicate-name >> nth=0"), hostile);
        await session.page.check(".duplicate-modal:visible .duplicate-tile-label input >> nth=0");
        await session.page.click(".duplicate-modal:visible .duplicate-foot .duplicate-primary");
        assert.ok(await session.page.isVisible(".duplicate-modal"));
        assert.match(await status(session.page), /The library or profile has changed since the search\. Please search again\./);
        await session.page.evaluate(() => window.__view.close());
        assert.deepEqual(
            (await session.page.evaluate(() => window.__dup.pill)).filter((p) => p[0] === "hide"),
            [],
            "closing does not take the pill away",
        );
        assert.deepEqual(session.errors, []);
    });
});

describe("the gallery takes a duplicate selection", () => {
    const files = Array.from({ length: 12 }, (_, i) => ({ name: `p${i}.jpg`, path: `/p${i}.jpg`, createdAt: 1_600_000_000 + i, rating: 0, fileKind: "image", fileExtension: "jpg" }));
    const data = { folderStructure: { name: "Root", path: "/", children: [] }, images: { "/": files }, exifPending: 0 };

    test("the shown tiles get the marks without another filter pass", async () => {
        const { page, errors } = await openPage(host, { storage: { perfLogs: "1" } });
        const perf = [];
        page.on("console", (m) => m.text().startsWith("[perf] ") && perf.push(m.text()));
        await page.evaluate((d) => {
            window.KestrovaPage.gallery.show(d, { basePath: "/lib" });
            // The gallery's own options of the dialog, caught as it opens.
            const View = window.KestrovaDuplicateSearch.View;
            const open = View.prototype.open;
            View.prototype.open = function () {
                window.__options = this.o;
                return open.call(this);
            };
            const button = document.getElementById("duplicatesBtn");
            button.disabled = false;
            button.click();
            window.__options.openedScope = window.__options.scope("folder");
            document.querySelector(".duplicate-modal").hidden = true;
        }, data);
        await page.waitForSelector(".gallery-item");
        perf.length = 0;
        const answer = await page.evaluate(() => window.__options.applySelection(["p3.jpg", "/p7.jpg", "gone.jpg"], window.__options.openedScope));
        const marked = await page.evaluate(() => [...document.querySelectorAll("#galleryGrid .gallery-item.selected")].map((t) => t.dataset.path).sort());
        assert.deepEqual(answer, { selected: 2, total: 3 });
        assert.deepEqual(marked, ["/p3.jpg", "/p7.jpg"]);
        assert.deepEqual(await page.evaluate(() => [...window.KestrovaPage.state.selection].sort()), ["/p3.jpg", "/p7.jpg"]);
        assert.deepEqual(perf.filter((t) => /^\[perf\] (applyFilters|renderGallery|grouping):/.test(t)), [], "no filter pass, no new drawing");
        assert.deepEqual(errors, []);
        await page.close();
    });
});
