import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage } from "./page-session.mjs";
import { suiteHost } from "./page-session.mjs";

// A generated library: a root with many files and a few subfolders, times spread over years.
function library(count) {
    const images = { "/": [], "/Beach-2019": [], "/raw": [], "/raw/deep": [] };
    for (let i = 0; i < count; i += 1) {
        images["/"].push({ name: `img${i}.jpg`, path: `/img${i}.jpg`, createdAt: 1_600_000_000 + i * 3600, modifiedAt: 0, fileCreatedAt: 0, rating: i % 6, fileKind: "image", fileExtension: "jpg", ...(i % 97 === 0 ? { tags: ["dog", i % 2 ? "park" : 'say "hi" [x]'] } : {}) });
    }
    images["/Beach-2019"].push({ name: "sand.jpg", path: "/Beach-2019/sand.jpg", createdAt: 1_500_000_000, rating: 0, fileKind: "image", fileExtension: "jpg" });
    images["/raw"].push({ name: "x.cr2", path: "/raw/x.cr2", createdAt: 1_500_000_000, rating: 0, fileKind: "image", fileExtension: "cr2" });
    images["/raw/deep"].push({ name: "y.cr2", path: "/raw/deep/y.cr2", createdAt: 1_500_000_000, rating: 0, fileKind: "image", fileExtension: "cr2" });
    return {
        folderStructure: { name: "Root", path: "/", children: [
            { name: "Beach-2019", path: "/Beach-2019", children: [] },
            { name: "raw", path: "/raw", children: [{ name: "deep", path: "/raw/deep", children: [] }] },
        ] },
        images,
        exifPending: 0,
    };
}

// Shows the library as the flat grid (the scan answer without its folder tree), in folder sections, or
// switches the shown one to the timeline.
function showView([view, d]) {
    const g = window.KestrovaPage.gallery;
    if (view === "flat") g.show({ images: d.images, exifPending: 0 }, { basePath: "/nowhere" });
    else if (view === "folders") g.show(d, { basePath: "/nowhere" });
    else g.setViewMode("timeline");
}

describe("gallery grid in the page", () => {
    const host = suiteHost();

    test("a large folder stays virtual while scrolling and every row is reachable", async () => {
        const { page, errors } = await openPage(host);
        await page.setViewportSize({ width: 1500, height: 900 });
        const data = library(50_000);
        const started = await page.evaluate((d) => {
            const t = performance.now();
            window.KestrovaPage.gallery.show(d, { basePath: "/nowhere" });
            return performance.now() - t;
        }, data);
        const counts = await page.evaluate(async () => {
            const area = document.getElementById("gallerySection");
            const seen = [];
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            for (let y = 0; y <= area.scrollHeight; y += Math.floor(area.scrollHeight / 40)) {
                area.scrollTop = y;
                await frame();
                await frame();
                seen.push(document.querySelectorAll(".gallery-item").length);
            }
            area.scrollTop = area.scrollHeight;
            await frame();
            await frame();
            const last = [...document.querySelectorAll(".gallery-item")].map((el) => Number(el.dataset.index));
            return { max: Math.max(...seen), min: Math.min(...seen), lastIndex: Math.max(...last), shown: window.KestrovaPage.state.shownFiles.length };
        });
        console.log(`figures: show=${started.toFixed(0)}ms tiles max=${counts.max} min=${counts.min}`);
        assert.ok(counts.min > 0);
        assert.ok(counts.max < 400, `tiles ${counts.max}`);
        assert.equal(counts.lastIndex, counts.shown - 1, "the last file is reachable");
        // Below the height cap rows keep their offsets while scrolling: no layers of their own.
        assert.equal(await page.$eval("#galleryGrid .gallery-row", (el) => getComputedStyle(el).willChange), "auto");
        assert.deepEqual(errors, []);
        await page.close();
    });

    // Scrolled on the main thread, the area paints the whole view again every frame: the area is a scroller
    // layer of its own in every view (the flat grid and the timeline show the backdrop, sections do not).
    test("the gallery area scrolls on the compositor in the flat grid, folder sections and the timeline", async () => {
        const { page, errors } = await openPage(host);
        await page.setViewportSize({ width: 1500, height: 900 });
        const cdp = await page.context().newCDPSession(page);
        let layers = [];
        cdp.on("LayerTree.layerTreeDidChange", (e) => {
            if (e.layers) layers = e.layers;
        });
        const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
        const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#gallerySection" });
        const { node } = await cdp.send("DOM.describeNode", { nodeId });
        await cdp.send("LayerTree.enable");
        const data = library(5000);
        for (const view of ["flat", "folders", "timeline"]) {
            await page.evaluate(showView, [view, data]);
            await page.evaluate(async () => {
                const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                await frame();
                document.getElementById("gallerySection").scrollTop += 600;
                await frame();
                await frame();
            });
            await page.waitForTimeout(100);
            const own = layers.filter((l) => l.backendNodeId === node.backendNodeId);
            const reasons = [];
            for (const l of own) reasons.push(...((await cdp.send("LayerTree.compositingReasons", { layerId: l.layerId })).compositingReasonIds ?? []));
            assert.ok(reasons.includes("OverflowScrolling"), `${view}: layers of the area ${JSON.stringify(reasons)}`);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    // Rows entering and leaving the grid lay out the grid's part of the page alone: a change that escapes a
    // contained box shows in the trace as a layout of the whole page. The flat grid has no indicator that
    // changes its text while scrolling, so every layout of the pass comes from the rows.
    test("rows entering and leaving the flat grid while scrolling lay out no whole page", async () => {
        const { page, errors } = await openPage(host);
        await page.setViewportSize({ width: 1500, height: 900 });
        await page.evaluate(showView, ["flat", library(5000)]);
        const cdp = await page.context().newCDPSession(page);
        // A drawn card is an image document of its own, laid out whole in its own frame.
        const { frameTree } = await cdp.send("Page.getFrameTree");
        const events = [];
        cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await cdp.send("Tracing.start", { categories: "devtools.timeline", transferMode: "ReportEvents" });
        const rows = await page.evaluate(async () => {
            const area = document.getElementById("gallerySection");
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            const changed = { added: 0, removed: 0 };
            const isRow = (n) => n.classList?.contains("gallery-row");
            const watch = new MutationObserver((list) => {
                for (const m of list) {
                    changed.added += [...m.addedNodes].filter(isRow).length;
                    changed.removed += [...m.removedNodes].filter(isRow).length;
                }
            });
            watch.observe(document.getElementById("galleryGrid"), { childList: true, subtree: true });
            // Wheel steps, then jumps (a scroll-bar drag places the rows in view first, the rest a frame later).
            for (let step = 0; step < 40; step += 1) {
                area.scrollTop += 120;
                await frame();
            }
            for (const fraction of [0.5, 0.2, 0.8]) {
                area.scrollTop = (area.scrollHeight - area.clientHeight) * fraction;
                await frame();
                await frame();
            }
            watch.disconnect();
            return changed;
        });
        const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
        await cdp.send("Tracing.end");
        await done;
        const layouts = events.filter((e) => e.name === "Layout" && e.ph === "X" && e.args?.beginData?.frame === frameTree.frame.id);
        const whole = layouts.filter((e) => !e.args?.beginData?.partialLayout);
        assert.ok(rows.added > 0 && rows.removed > 0, `rows entered and left: ${JSON.stringify(rows)}`);
        assert.ok(layouts.length > 0);
        assert.equal(whole.length, 0, `${whole.length} of ${layouts.length} layouts were of the whole page`);
        assert.deepEqual(errors, []);
        await page.close();
    });

    // A scroll-bar drag far from the drawn rows places the rows in view only, the rows around them a frame
    // later: each stage against a render from scratch at the same place. The time indicator's element is
    // left alone where its state stays.
    test("a jump far away shows at once the rows a fresh render shows in view, and the rest a frame later", async () => {
        const { page, errors } = await openPage(host);
        await page.setViewportSize({ width: 1500, height: 900 });
        const data = library(5000);
        for (const view of ["flat", "folders", "timeline"]) {
            await page.evaluate(showView, [view, data]);
            const seen = await page.evaluate(async () => {
                const g = window.KestrovaPage.gallery;
                const area = document.getElementById("gallerySection");
                const grid = document.getElementById("galleryGrid");
                const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                const snapshot = () => {
                    const a = area.getBoundingClientRect();
                    const shown = (el) => {
                        const r = el.getBoundingClientRect();
                        return r.bottom > a.top && r.top < a.bottom;
                    };
                    const tiles = [...grid.querySelectorAll(".gallery-item")];
                    const headers = [...grid.querySelectorAll(".gallery-row-header")];
                    const name = (el) => `${el.dataset.index}:${el.dataset.path}`;
                    return {
                        all: tiles.map(name).sort(),
                        visible: tiles.filter(shown).map(name).sort(),
                        headers: headers.filter(shown).map((h) => h.textContent).sort(),
                        status: document.getElementById("galleryRenderStatus").textContent,
                    };
                };
                await frame();
                await frame();
                // The time indicator keeps its state along the way: its attributes are not written again.
                const indicatorWrites = [];
                const watch = new MutationObserver((records) => indicatorWrites.push(...records.map((r) => r.attributeName)));
                watch.observe(document.getElementById("timelinePosition"), { attributes: true });
                const out = [];
                for (const fraction of [0.4, 0.85, 0.1]) {
                    // Seen after the gallery's own frame callback: its scroll listener asked for its frame first.
                    const before = snapshot().status;
                    const jumped = await new Promise((resolve) => {
                        area.addEventListener("scroll", () => requestAnimationFrame(() => resolve(snapshot())), { once: true });
                        area.scrollTop = (area.scrollHeight - area.clientHeight) * fraction;
                    });
                    await frame();
                    await frame();
                    const rested = snapshot();
                    g.renderGallery({ preserveScrollTop: area.scrollTop });
                    await frame();
                    await frame();
                    out.push({ before, jumped, rested, fresh: snapshot() });
                }
                watch.disconnect();
                return { out, indicatorWrites };
            });
            assert.deepEqual(seen.indicatorWrites, [], view);
            for (const { before, jumped, rested, fresh } of seen.out) {
                assert.ok(fresh.visible.length > 20, `${view}: ${fresh.visible.length} tiles in view`);
                // The count of shown tiles does not drop for the jump's one frame.
                assert.match(before, /^(Visible|Sichtbar): \d+ \/ \d+$/, view);
                assert.equal(jumped.status, before, view);
                assert.deepEqual({ visible: jumped.visible, headers: jumped.headers }, { visible: fresh.visible, headers: fresh.headers }, view);
                assert.ok(jumped.all.length < fresh.all.length, `${view}: ${jumped.all.length} tiles at the jump, ${fresh.all.length} after a render`);
                assert.deepEqual(rested, fresh, view);
            }
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    // The status line's box is sized apart from its text: it must keep the size of the text it shows as the
    // count changes, and as the text gets longer or shorter (a library of another size).
    test("the status line's box keeps the size of its text as the count changes", async () => {
        const { page, errors } = await openPage(host);
        const seen = [];
        for (const [files, viewport] of [
            [5000, { width: 900, height: 400 }],
            [5000, { width: 1500, height: 900 }],
            [20000, { width: 1500, height: 900 }],
            [500, { width: 1200, height: 700 }],
        ]) {
            await page.setViewportSize(viewport);
            await page.evaluate(showView, ["folders", library(files)]);
            seen.push(
                ...(await page.evaluate(async () => {
                    const area = document.getElementById("gallerySection");
                    const line = document.getElementById("galleryRenderStatus");
                    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
                    const out = [];
                    for (let step = 0; step < 8; step += 1) {
                        area.scrollTop += 700;
                        await frame();
                        const text = document.createRange();
                        text.selectNodeContents(line);
                        const t = text.getBoundingClientRect();
                        const box = line.getBoundingClientRect();
                        out.push({ status: line.textContent, dw: Math.abs(t.width - box.width), dh: Math.abs(t.height - box.height) });
                    }
                    return out;
                })),
            );
        }
        const shown = seen.filter((s) => s.status);
        assert.ok(new Set(shown.map((s) => s.status.length)).size > 2, `texts of several lengths: ${[...new Set(shown.map((s) => s.status))]}`);
        for (const s of shown) assert.ok(s.dw < 0.5 && s.dh < 0.5, JSON.stringify(s));
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("search switches to the flat grid, tags toggle, hidden formats drop subfolders", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/nowhere" }), library(10));
        const headers = () => page.evaluate(() => [...document.querySelectorAll(".folder-section-header > span:first-child")].map((h) => h.textContent));
        assert.deepEqual(await headers(), ["Beach-2019", "raw", "deep"]);
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "folders");

        await page.fill("#searchInput", "beach");
        await page.waitForFunction(() => document.getElementById("galleryGrid").dataset.sectionMode === "flat");
        assert.deepEqual(await page.evaluate(() => window.KestrovaPage.state.shownFiles.map((f) => f.name)), ["sand.jpg"]);
        await page.click("#clearSearchBtn");
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "folders");

        await page.evaluate(async () => {
            // The same module instance as the page's: its table of known extensions.
            const app = await import(new URL("app.js", location.href).href);
            app.knownExtensions.add("jpg").add("cr2");
            window.KestrovaPage.state.hiddenFormats = new Set(["cr2"]);
            window.KestrovaPage.gallery.applyFilters();
            window.KestrovaPage.gallery.renderGallery();
        });
        assert.deepEqual(await headers(), ["Beach-2019"]);

        const tag = page.locator('.tag-cloud-item[data-tag=\'say "hi" [x]\']');
        await tag.click();
        assert.equal(await tag.getAttribute("class"), "tag-cloud-item active");
        const tagged = await page.evaluate(() => window.KestrovaPage.state.shownFiles.every((f) => f.tags?.includes('say "hi" [x]')));
        assert.ok(tagged);
        await page.click("#clearTagFilter");
        assert.equal(await page.locator(".tag-cloud-item.active").count(), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("resizing from 6 to 7 columns keeps the anchor file in view", async () => {
        const { page } = await openPage(host);
        await page.setViewportSize({ width: 1500, height: 900 });
        await page.evaluate((d) => {
            window.KestrovaPage.state.viewMode = "timeline";
            window.KestrovaPage.gallery.show(d, { basePath: "/nowhere" });
        }, library(5000));
        const visible = () => page.evaluate(() => {
            const area = document.getElementById("gallerySection").getBoundingClientRect();
            return [...document.querySelectorAll(".gallery-item")]
                .filter((el) => { const r = el.getBoundingClientRect(); return r.bottom > area.top && r.top < area.bottom; })
                .map((el) => Number(el.dataset.index));
        });
        const columns = () => page.evaluate(() => document.querySelector(".gallery-row").childElementCount);
        await page.evaluate(async () => {
            document.getElementById("gallerySection").scrollTop = 60_000;
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        });
        const shownBefore = await visible();
        const columnsBefore = await columns();
        await page.setViewportSize({ width: 1900, height: 900 });
        await page.waitForFunction((n) => document.querySelector(".gallery-row")?.childElementCount !== n, columnsBefore);
        await page.waitForTimeout(100);
        const anchor = Math.min(...shownBefore);
        const after = await visible();
        assert.ok(after.includes(anchor), `anchor ${anchor} in ${shownBefore.slice(0, 3)} -> ${after.slice(0, 3)}`);
        assert.ok((await columns()) > columnsBefore);
        await page.close();
    });

    // The two redraws that keep the view: a position handed in (a filter) and the tile at the top (the
    // background rescan, whose anchor is taken as its answer lands). window.keptRedraw(kind) takes what
    // the redraw keeps and answers the redraw; the area starts scrolled to 20 000.
    const keptViews = ["position", "rescan"];
    const settleFrames = (page, n = 8) =>
        page.evaluate(async (count) => {
            for (let i = 0; i < count; i += 1) await new Promise((r) => requestAnimationFrame(() => r()));
        }, n);
    async function scrolledGallery() {
        const { page, errors } = await openPage(host);
        await page.setViewportSize({ width: 1500, height: 900 });
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/nowhere" }), library(5000));
        await page.evaluate(() => {
            const g = window.KestrovaPage.gallery;
            const area = document.getElementById("gallerySection");
            window.keptRedraw = (kind) => {
                const top = area.scrollTop;
                const anchor = g.captureViewportAnchor();
                if (kind === "position") return () => g.renderGallery({ preserveScrollTop: top });
                return () => g.show(window.KestrovaPage.state.galleryData, { basePath: "/nowhere", background: true, viewportAnchor: anchor });
            };
            area.scrollTop = 20_000;
        });
        await settleFrames(page);
        return { page, errors };
    }

    // The redraw runs as the wheel reaches the page. The test's listener is not passive, so the engine
    // scrolls only once the redraw has run, on a frame inside its repeats.
    test("a wheel during the frames after a redraw that keeps the view is not undone", async () => {
        const { page, errors } = await scrolledGallery();
        const box = await page.locator("#gallerySection").boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        for (const kind of keptViews) {
            const before = await page.evaluate((k) => {
                const area = document.getElementById("gallerySection");
                area.addEventListener("wheel", () => window.keptRedraw(k)(), { once: true, passive: false });
                return area.scrollTop;
            }, kind);
            await page.mouse.wheel(0, 300);
            await settleFrames(page);
            assert.equal(await page.evaluate(() => document.getElementById("gallerySection").scrollTop), before + 300, kind);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    // The grid held short while the redraw builds its rows (a rule on its building state), as where the
    // engine settles the height only after layout: the redraw's write is clamped short, and the repeat on the
    // next frame still reaches the kept place. Input on the area in that frame (the user starting to move
    // from where the view stands) stops the repeat; a press on a tile, typing in the header's fields or a
    // key that does not scroll (a rating) do not.
    test("a height settled after a redraw that keeps the view gets the kept position unless the user moves", async () => {
        const { page, errors } = await scrolledGallery();
        const inputs = [
            { input: null, kept: true },
            { input: "wheel", kept: false },
            { input: "keydown", key: "PageDown", kept: false },
            { input: "keydown", key: "ArrowDown", on: ".gallery-item", kept: false },
            { input: "pointerdown", on: ".gallery-item", kept: true },
            { input: "keydown", key: "s", on: "#searchInput", kept: true },
            { input: "keydown", key: "End", on: "#searchInput", kept: true },
            { input: "keydown", key: "4", on: ".gallery-item", kept: true },
        ];
        for (const kind of keptViews) {
            for (const { input, key, on, kept } of inputs) {
                const seen = await page.evaluate(
                    async ([k, type, keyName, selector]) => {
                        const area = document.getElementById("gallerySection");
                        area.scrollTop = 20_000;
                        for (let i = 0; i < 3; i += 1) await new Promise((r) => requestAnimationFrame(() => r()));
                        const redraw = window.keptRedraw(k);
                        const short = document.createElement("style");
                        short.textContent = "#galleryGrid.is-rendering { max-height: 5000px; }";
                        document.head.append(short);
                        // Asked before the redraw's own repeat, so it runs first on the next frame.
                        requestAnimationFrame(() => {
                            const target = selector ? area.querySelector(selector) : area;
                            if (type === "keydown") target.dispatchEvent(new KeyboardEvent(type, { key: keyName, bubbles: true }));
                            else if (type) target.dispatchEvent(new Event(type, { bubbles: true }));
                        });
                        redraw();
                        const clamped = area.scrollTop;
                        short.remove();
                        for (let i = 0; i < 8; i += 1) await new Promise((r) => requestAnimationFrame(() => r()));
                        return { clamped, after: area.scrollTop };
                    },
                    [kind, input, key, on],
                );
                const name = `${kind}, ${input ?? "no input"}${key ? ` ${key}` : ""}${on ? ` on ${on}` : ""}`;
                assert.ok(seen.clamped < 6000, `${name}: the first write is clamped (${seen.clamped})`);
                assert.equal(seen.after, kept ? 20_000 : seen.clamped, name);
            }
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("tiles carry the marks of their kind, stars, review state and actions", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        const files = [
            { name: "a.jpg", path: "/a.jpg", fileKind: "image", fileExtension: "jpg", rating: 3, createdAt: 5 },
            { name: "clip.mp4", path: "/clip.mp4", fileKind: "video", fileExtension: "mp4", createdAt: 4 },
            { name: "back.tar.gz", path: "/back.tar.gz", fileKind: "archive", fileExtension: "gz", createdAt: 3 },
            { name: "<b>x</b>.pdf", path: "/<b>x</b>.pdf", fileKind: "document", fileExtension: "pdf", analysisDraft: { tags: [] }, createdAt: 2 },
            { name: "web.png", path: "/web.png", fileKind: "image", fileExtension: "png", marketing: { status: "approved" }, createdAt: 1 },
        ];
        await page.evaluate((list) => {
            window.KestrovaPage.gallery.show({ folderStructure: { name: "Root", path: "/", children: [] }, images: { "/": list }, exifPending: 0 }, { basePath: "/nowhere" });
        }, files);
        const tiles = await page.$$eval(".gallery-item", (els) =>
            els
                .sort((a, b) => Number(a.dataset.index) - Number(b.dataset.index))
                .map((el) => ({
                    classes: el.className,
                    badge: el.querySelector(".document-type-badge")?.textContent ?? null,
                    name: el.querySelector(".document-file-name")?.textContent ?? null,
                    stars: el.querySelector(".gallery-rating-badge")?.getAttribute("aria-label") ?? null,
                    review: el.querySelector("[data-action=review]")?.textContent ?? null,
                    play: Boolean(el.querySelector(".gallery-video-play[data-action=play]")),
                    open: Boolean(el.querySelector("[data-action=system-open]")),
                    primary: el.dataset.primaryAction ?? null,
                    html: el.querySelector("b") !== null,
                })),
        );
        assert.deepEqual(tiles, [
            { classes: "gallery-item", badge: null, name: null, stars: "3 Sterne", review: null, play: false, open: false, primary: null, html: false },
            { classes: "gallery-item document-item video-item", badge: "MP4", name: "clip.mp4", stars: null, review: null, play: true, open: true, primary: "▶", html: false },
            { classes: "gallery-item document-item archive-item", badge: "TAR.GZ", name: "back.tar.gz", stars: null, review: null, play: false, open: true, primary: "Öffnen …", html: false },
            { classes: "gallery-item document-item", badge: "PDF", name: "<b>x</b>.pdf", stars: null, review: "✦ Entwurf", play: false, open: true, primary: "Standard-App", html: false },
            { classes: "gallery-item", badge: null, name: null, stars: null, review: "✓ Text freigegeben", play: false, open: false, primary: null, html: false },
        ]);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a tile refilled with another file carries exactly the badges a fresh tile of that file carries", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        const image = (rating, extra = {}) => ({ name: `r${rating}.jpg`, path: `/r${rating}.jpg`, fileKind: "image", fileExtension: "jpg", rating, ...extra });
        const draft = { analysisDraft: { tags: [] } };
        const approved = { marketing: { status: "approved" } };
        const revise = { marketing: { status: "needs-work" } };
        const unknown = { marketing: { status: "<b>odd</b>" } };
        // From one file to the next: badges appear, change their text, state or label, and go.
        const pairs = [
            [image(0), image(3)],
            [image(3), image(5)],
            [image(1), image(2)],
            [image(4), image(0)],
            [image(2, draft), image(2, approved)],
            [image(0, approved), image(5, revise)],
            [image(3, revise), image(3, unknown)],
            [image(5, unknown), image(0)],
            [image(0), image(1, draft)],
            [image(1, draft), image(1)],
        ];
        const mismatches = await page.evaluate(async (pairs) => {
            const tiles = await import(new URL("js/gallery-tile.js", location.href).href);
            const tr = (de) => de;
            const out = [];
            for (const [from, to] of pairs) {
                for (const canReveal of [false, true]) {
                    const { el } = tiles.createGalleryTile(from, 7, { tr, canReveal });
                    const refilled = tiles.refillGalleryTile(el, to, 8, { tr, canReveal });
                    const fresh = tiles.createGalleryTile(to, 8, { tr, canReveal }).el;
                    if (!refilled || el.outerHTML !== fresh.outerHTML) out.push({ from: from.name, to: to.name, canReveal, refilled: el.outerHTML, fresh: fresh.outerHTML });
                }
            }
            return out;
        }, pairs);
        assert.deepEqual(mismatches, []);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a tile's tooltip comes with the pointer and follows refills under it; alt text comes with a source", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await page.setViewportSize({ width: 1500, height: 900 });
        const list = [];
        for (let i = 0; i < 3000; i += 1) {
            const video = i % 4 === 1;
            const name = video ? `clip${i}.mp4` : `f${i}.jpg`;
            list.push({ name, path: `/${name}`, fileKind: video ? "video" : "image", fileExtension: video ? "mp4" : "jpg", createdAt: 1_600_000_000 - i });
        }
        await page.evaluate((l) => window.KestrovaPage.gallery.show({ images: { "/": l }, exifPending: 0 }, { basePath: "/nowhere" }), list);
        const tileAt = (index) => page.locator(`.gallery-item[data-index="${index}"]`);
        assert.equal(await tileAt(0).getAttribute("title"), null, "no tooltip before the pointer came");
        await tileAt(0).hover();
        assert.equal(await tileAt(0).getAttribute("title"), "f0.jpg");
        await tileAt(1).locator("button").first().focus();
        assert.equal(await tileAt(1).getAttribute("title"), "clip1.mp4 – in Kestrova abspielen");
        // Wheel steps under a resting pointer refill the tile beneath it with other files of its shape.
        await tileAt(4).hover();
        const seen = await page.evaluate(async () => {
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            const area = document.getElementById("gallerySection");
            const under = document.querySelector('.gallery-item[data-index="4"]');
            const states = [];
            // Every frame's pictures count: how many have their source by the last one depends on how fast the
            // thumbnail answers come, not on the page.
            const images = [];
            const look = () =>
                images.push(
                    ...[...document.querySelectorAll(".gallery-item img")].map((img) => ({
                        src: img.hasAttribute("src"),
                        alt: img.alt,
                        name: img.closest(".gallery-item").dataset.path.slice(1),
                    })),
                );
            for (let step = 0; step < 40; step += 1) {
                area.scrollTop += 160;
                await frame();
                states.push({ same: under.isConnected, path: under.dataset.path, title: under.title });
                look();
            }
            for (let wait = 0; wait < 300 && !images.some((i) => i.src); wait += 1) {
                await frame();
                look();
            }
            return { states, images };
        });
        const refilled = seen.states.filter((s) => s.same && s.path !== "/f4.jpg");
        assert.ok(refilled.length > 0, "the tile under the pointer was refilled");
        for (const s of refilled) assert.equal(s.title, s.path.slice(1));
        assert.ok(seen.images.some((i) => i.src) && seen.images.some((i) => !i.src), "images with and without a source");
        for (const i of seen.images) assert.equal(i.alt, i.src ? i.name : "");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("tiles refilled while scrolling look exactly like tiles drawn afresh for the same files", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await page.setViewportSize({ width: 1500, height: 900 });
        const kinds = [
            (i) => ({ fileKind: "image", fileExtension: "jpg", rating: i % 6 }),
            () => ({ fileKind: "video", fileExtension: "mp4" }),
            (i) => ({ fileKind: "document", fileExtension: "pdf", ...(i % 3 ? { analysisDraft: { tags: [] } } : {}) }),
            (i) => ({ fileKind: "image", fileExtension: "png", marketing: { status: ["approved", "needs-work", "bogus"][i % 3] }, rating: i % 4 }),
            () => ({ fileKind: "archive", fileExtension: "gz" }),
        ];
        const images = { "/": [], "/a": [], "/a/b": [] };
        for (let i = 0; i < 3000; i += 1) {
            const folder = ["/", "/a", "/a/b"][i % 3];
            const ext = kinds[(i * 7) % 5](i);
            const name = `f${i}.${ext.fileExtension}`;
            images[folder].push({ name, path: `${folder === "/" ? "" : folder}/${name}`, createdAt: 1_600_000_000 + i * 97, ...ext });
        }
        const data = { folderStructure: { name: "Root", path: "/", children: [{ name: "a", path: "/a", children: [{ name: "b", path: "/a/b", children: [] }] }] }, images, exifPending: 0 };
        const result = await page.evaluate(async (d) => {
            const g = window.KestrovaPage.gallery;
            const state = window.KestrovaPage.state;
            const area = document.getElementById("gallerySection");
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            const settle = async () => {
                await frame();
                await frame();
            };
            g.show({ ...d, folderStructure: undefined }, { basePath: "/nowhere" });
            state.selection = new Set(state.shownFiles.filter((_, i) => i % 7 === 0).map((f) => f.path));
            g.renderGallery();
            const look = (el) =>
                JSON.stringify({
                    c: el.className,
                    d: { ...el.dataset },
                    t: el.title,
                    g: el.style.getPropertyValue("--group-bg"),
                    k: [...el.children].map((ch) => (ch.tagName === "IMG" ? ["IMG", !ch.hasAttribute("src") || ch.alt === el.dataset.path.split("/").pop()] : [ch.tagName, ch.className, ch.textContent, ch.title, ch.getAttribute("aria-label")])),
                });
            const looks = () => new Map([...document.querySelectorAll(".gallery-item")].map((el) => [el.dataset.index, look(el)]));
            const stops = [];
            let refilled = 0;
            for (const fraction of [0.37, 0.81, 0.12, 0.55, 0.999]) {
                const before = new Map([...document.querySelectorAll(".gallery-item")].map((el) => [el, el.dataset.path]));
                area.scrollTop = (area.scrollHeight - area.clientHeight) * fraction;
                await settle();
                for (let step = 0; step < 5; step += 1) {
                    area.scrollTop += 120;
                    await frame();
                }
                await settle();
                for (const [el, path] of before) if (el.isConnected && el.dataset.path !== path) refilled += 1;
                const kept = looks();
                g.renderGallery({ preserveScrollTop: area.scrollTop });
                await settle();
                const fresh = looks();
                const mismatched = [...kept].filter(([index, l]) => fresh.has(index) && fresh.get(index) !== l).map(([index, l]) => ({ index, kept: l, fresh: fresh.get(index) }));
                const common = [...kept.keys()].filter((index) => fresh.has(index)).length;
                stops.push({ common, mismatched: mismatched.slice(0, 2) });
            }
            return { stops, refilled };
        }, data);
        assert.ok(result.refilled > 0, "scrolling refilled tiles in place");
        for (const stop of result.stops) {
            assert.ok(stop.common > 20, `compared ${stop.common} tiles`);
            assert.deepEqual(stop.mismatched, []);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("another screen filling the grid (the scan's progress) is shown at the top, not hidden by the old rows", async () => {
        const { page, errors } = await openPage(host);
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/nowhere" }), library(5000));
        const seen = await page.evaluate(async () => {
            const area = document.getElementById("gallerySection");
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            area.scrollTop = 50_000;
            await frame();
            const box = document.createElement("div");
            box.textContent = "scanning";
            document.getElementById("galleryGrid").replaceChildren(box);
            await frame();
            area.scrollTop = 3000;
            area.dispatchEvent(new Event("scroll"));
            await frame();
            await frame();
            const r = box.getBoundingClientRect();
            const a = area.getBoundingClientRect();
            return { onScreen: r.top >= a.top && r.bottom <= a.bottom, tiles: document.querySelectorAll(".gallery-item").length };
        });
        assert.deepEqual(seen, { onScreen: true, tiles: 0 });
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a stored map mode shows the library map; the thumbnail keys rest there; another mode hides it", async () => {
        const { page, errors, storage } = await openPage(host, { storage: { "profile:default:galleryViewMode": "map", "profile:default:timelineGranularity": "day" } });
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/nowhere" }), library(10));
        await page.waitForSelector("#libraryMap:not([hidden])");
        assert.equal(await page.isHidden("#galleryGrid"), true);
        assert.equal(await page.isHidden('#viewModeToggle [data-mode="map"]'), false);
        assert.equal(await page.getAttribute('#viewModeToggle [data-mode="map"]', "aria-pressed"), "true");
        assert.equal(await page.evaluate(() => window.KestrovaPage.gallery.setViewMode("nonsense") ?? window.KestrovaPage.state.viewMode), "map");
        await page.keyboard.press("Control+Minus");
        assert.equal((await storage())["profile:default:galleryThumbnailSize"], undefined, "the size keys do nothing on the map");
        await page.click('#viewModeToggle [data-mode="timeline"]');
        assert.equal(await page.getAttribute('#timelineGranularity [data-granularity="day"]', "aria-pressed"), "true");
        assert.equal(await page.getAttribute("#galleryGrid", "data-section-mode"), "timeline");
        assert.equal(await page.isHidden("#libraryMap"), true);
        assert.equal((await storage())["profile:default:galleryViewMode"], "timeline");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the status pill: running, cancelled and hidden after six seconds, duplicates keep it", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        const pill = () => page.evaluate(() => ({
            hidden: document.getElementById("scanStatus").hidden,
            text: document.getElementById("scanStatusText").textContent,
            detail: document.getElementById("scanStatusDetail").textContent,
            paused: document.getElementById("scanStatus").classList.contains("is-paused"),
            sweep: document.getElementById("scanStatusFill").classList.contains("is-indeterminate"),
            cancel: !document.getElementById("scanStatusCancel").hidden,
        }));
        await page.evaluate(() => {
            const g = window.KestrovaPage.gallery;
            g.pill.show({ text: "Suche Dateien…", percent: null, state: "running", cancel: () => g.jobs.cancelExifIndexing() });
        });
        assert.deepEqual(await pill(), { hidden: false, text: "Suche Dateien…", detail: "", paused: false, sweep: true, cancel: true });
        await page.click("#scanStatusCancel");
        assert.deepEqual(await pill(), {
            hidden: false, text: "Aufnahmedaten abgebrochen", detail: "Erneutes Öffnen des Ordners setzt fort.",
            paused: true, sweep: false, cancel: false,
        });
        await page.waitForFunction(() => document.getElementById("scanStatus").hidden, null, { timeout: 7000 });

        await page.evaluate(() => {
            const p = window.KestrovaPage.gallery.pill;
            p.setDuplicatesOwner(true);
            p.show({ text: "Duplikate", percent: 10, state: "running", source: "duplicates" });
            p.show({ text: "Vorschauen 1 / 2", percent: 50, state: "running" });
            p.hide();
        });
        assert.equal((await pill()).text, "Duplikate");
        assert.equal((await pill()).hidden, false);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
