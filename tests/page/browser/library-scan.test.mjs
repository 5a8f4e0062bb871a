import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, galleryDataOf, makeTree, recordCalls, tempRoot, toastTexts } from "./sidebar-fixture.mjs";

// Real scans of real folders; single commands are held back with page.route to order the answers.
describe("folder opening, scan and watcher answers", () => {
    const host = suiteHost();
    let root;
    let alpha;
    let beta;
    let gamma;
    let delta;
    let many;
    let shelves;
    before(async () => {
        root = await tempRoot();
        alpha = path.join(root.dir, "alpha");
        beta = path.join(root.dir, "beta");
        gamma = path.join(root.dir, "gamma");
        delta = path.join(root.dir, "delta");
        many = path.join(root.dir, "many");
        shelves = path.join(root.dir, "shelves");
        await makeTree(shelves, Array.from({ length: 320 }, (_, i) => `s${String(Math.floor(i / 8)).padStart(2, "0")}/${i}.jpg`));
        await makeTree(many, Array.from({ length: 400 }, (_, i) => `f${String(i).padStart(3, "0")}.jpg`));
        await makeTree(root.dir, ["alpha/1.jpg", "alpha/x/2.jpg", "alpha/x/3.jpg", "beta/4.jpg", "gamma/5.jpg", "delta/p/q/6.jpg"]);
    });
    after(() => root.remove());

    // The name, not the middle of the row, where a row button may sit.
    const item = (folder) => `#libraryList .library-item[data-path="${folder}"] .library-item-name`;
    const shown = (page) =>
        page.evaluate(() => ({
            root: window.KestrovaPage.state.galleryData?.folderStructure?.name ?? null,
            current: window.KestrovaPage.state.currentLibraryFolder,
            rows: [...document.querySelectorAll("#folderList .folder-item")].map((r) => r.dataset.path),
            rootName: document.getElementById("folderRootName").textContent,
            cancelled: document.querySelector(".gallery-scan-state.is-cancelled") !== null,
            tiles: [...document.querySelectorAll("#galleryGrid .gallery-item")].map((t) => t.dataset.path).sort(),
        }));
    // Makes the folder the shown one, by a click on it when it is not.
    const showFolder = async (page, folder) => {
        const ready = (f) => window.KestrovaPage.state.currentLibraryFolder === f && window.KestrovaPage.state.galleryData?.folderStructure;
        if (await page.evaluate(ready, folder)) return;
        await page.click(item(folder));
        await page.waitForFunction(ready, folder);
    };
    // A new page of the window, the library listed, showing the folder.
    const pageShowing = async (folder, options) => {
        const session = await openPage(host, options);
        await session.page.waitForSelector(item(folder));
        await showFolder(session.page, folder);
        return session;
    };
    const watchedPaths = (calls) => calls.of("start_folder_watcher").map((c) => c.args.path);
    const scannedPaths = (calls) => calls.of("scan_directory").map((c) => c.args.path);

    test("a tree folder shows its own files and its subfolders' in the gallery and the breadcrumb", async () => {
        const { page, errors } = await openPage(host);
        await addFolder(host, page, alpha);
        await page.waitForSelector("#galleryGrid .gallery-item");
        assert.deepEqual((await shown(page)).tiles, ["1.jpg", "x/2.jpg", "x/3.jpg"]);
        await page.click('#folderList .folder-item[data-path="/x"]');
        await page.waitForFunction(() => document.querySelectorAll("#galleryGrid .gallery-item").length === 2);
        assert.deepEqual((await shown(page)).tiles, ["x/2.jpg", "x/3.jpg"]);
        const crumbs = await page.$$eval("#currentFolder .folder-breadcrumb-segment", (els) => els.map((e) => [e.tagName, e.textContent]));
        assert.deepEqual(crumbs, [["BUTTON", "alpha"], ["SPAN", "x"]]);
        await page.click("#currentFolder button.folder-breadcrumb-segment");
        await page.waitForFunction(() => document.querySelectorAll("#galleryGrid .gallery-item").length === 3);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the tree keeps the marked row in view: of the section scrolled to, and of a folder picked", async () => {
        // A folder panel lower than its tree, as its handle leaves it: the tree scrolls in the panel.
        const { page, errors } = await openPage(host, { storage: { sidebarPanelHeights: JSON.stringify({ folders: 200 }) } });
        await page.setViewportSize({ width: 1200, height: 700 });
        await addFolder(host, page, shelves);
        await page.evaluate(() => window.KestrovaPage.gallery.setViewMode("folders"));
        // Where the tree's box is scrolled to, once the marked row is one of the wanted ones and lies inside it.
        const inView = (wanted) =>
            page.waitForFunction(
                (p) => {
                    const row = document.querySelector("#folderList .folder-item.current-section");
                    if (!p.includes(row?.dataset.path)) return null;
                    const body = row.closest(".panel-body");
                    const r = row.getBoundingClientRect();
                    const b = body.getBoundingClientRect();
                    return r.top >= b.top && r.bottom <= b.bottom ? body.scrollTop : null;
                },
                wanted,
                { timeout: 10000 },
            );
        await page.waitForSelector('#galleryGrid .gallery-row-header[data-folder-path="/s01"]', { state: "attached" });
        await page.evaluate(() => {
            const area = document.getElementById("gallerySection");
            area.scrollTop = area.scrollHeight;
        });
        // The last sections: the one under the header at the end depends on the window's height.
        assert.ok((await (await inView(["/s37", "/s38", "/s39"])).jsonValue()) > 0, "the tree scrolled down to a last section's row");
        await page.evaluate(() => window.KestrovaPage.folders.selectFolder("/s00"));
        assert.ok((await (await inView(["/s00"])).jsonValue()) < 100, "and back up to the folder picked");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a tree collapsed while the gallery scrolls shows the marked row once it opens", async () => {
        const storage = { sidebarPanelHeights: JSON.stringify({ folders: 200 }), sidebarPanelCollapsed: JSON.stringify({ folders: true }) };
        const { page, errors } = await openPage(host, { storage });
        await page.setViewportSize({ width: 1200, height: 700 });
        await addFolder(host, page, shelves);
        await page.evaluate(() => window.KestrovaPage.gallery.setViewMode("folders"));
        await page.waitForSelector('#galleryGrid .gallery-row-header[data-folder-path="/s01"]', { state: "attached" });
        await page.evaluate(async () => {
            const area = document.getElementById("gallerySection");
            area.scrollTop = area.scrollHeight;
            for (let i = 0; i < 5; i += 1) await new Promise((r) => requestAnimationFrame(r));
        });
        const marked = await page.$eval("#folderList .folder-item.current-section", (row) => row.dataset.path);
        assert.match(marked, /^\/s3[7-9]$/);
        // Every mark the scroll causes is made while the tree is still shut.
        await new Promise((r) => setTimeout(r, 1500));
        await page.click('.sidebar-panel[data-panel="folders"] .panel-collapse-btn');
        await page.waitForFunction(
            () => {
                const row = document.querySelector("#folderList .folder-item.current-section");
                const body = row?.closest(".panel-body");
                if (!body || body.getBoundingClientRect().height === 0) return false;
                const r = row.getBoundingClientRect();
                const b = body.getBoundingClientRect();
                return r.top >= b.top && r.bottom <= b.bottom;
            },
            null,
            { timeout: 10000 },
        );
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a folder chosen while a background reload runs is still the one shown after its answer", async () => {
        const { page, errors } = await openPage(host);
        await addFolder(host, page, alpha);
        // The next reload's scan is held until the click below; the watcher reports a change to start it.
        let release;
        const released = new Promise((resolve) => (release = resolve));
        let heldSeen;
        const held = new Promise((resolve) => (heldSeen = resolve));
        await page.route("**/__ipc/scan_directory", async (route) => {
            heldSeen();
            await released;
            await route.continue();
        });
        await page.route("**/__ipc/get_folder_watch_status", (route) => {
            const body = { active: true, path: alpha, generation: 1000, lastChangeMs: Date.now() - 5000, lastError: null };
            return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
        });
        await held;
        await page.click('#folderList .folder-item[data-path="/x"]');
        await page.waitForFunction(() => document.querySelectorAll("#galleryGrid .gallery-item").length === 2);
        await page.evaluate(() => (window.dataBeforeReload = window.KestrovaPage.state.galleryData));
        release();
        await page.waitForFunction(() => window.KestrovaPage.state.galleryData !== window.dataBeforeReload);
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.selectedFolder), "/x");
        await page.waitForFunction(() => document.querySelectorAll("#galleryGrid .gallery-item").length === 2);
        assert.deepEqual((await shown(page)).tiles, ["x/2.jpg", "x/3.jpg"]);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the tree marks the rows of the tree shown now, also after another folder's tree was shown", async () => {
        const { page, errors } = await openPage(host);
        await addFolder(host, page, delta);
        const marks = () =>
            page.evaluate(() => {
                const paths = (selector) => [...document.querySelectorAll(`#folderList ${selector}`)].map((r) => r.dataset.path);
                return { active: paths(".folder-item.active"), current: paths(".folder-item.current-section"), ancestors: paths(".folder-item.current-ancestor") };
            });
        // A nested row, reached by its own click while its parent may still be collapsed.
        const pick = async () => {
            await page.waitForSelector('#folderList .folder-item[data-path="/p/q"]', { state: "attached" });
            await page.evaluate(() => document.querySelector('#folderList .folder-item[data-path="/p/q"]').click());
            await page.waitForFunction(() => window.KestrovaPage.state.selectedFolder === "/p/q");
            return marks();
        };
        const wanted = { active: ["/p/q"], current: ["/p/q"], ancestors: ["/p"] };
        assert.deepEqual(await pick(), wanted);
        await addFolder(host, page, beta);
        await showFolder(page, delta);
        assert.deepEqual(await pick(), wanted, "the rows of the first tree are gone; the new ones are marked");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("opening A and at once B sends no scan for A; only B is scanned and watched", async () => {
        const { page, errors } = await openPage(host);
        await addFolder(host, page, beta);
        await addFolder(host, page, gamma);
        await page.waitForSelector(item(alpha));
        const calls = recordCalls(page);
        const clickBoth = (first, second) =>
            page.evaluate(([a, b]) => {
                document.querySelector(`#libraryList .library-item[data-path="${a}"]`).click();
                document.querySelector(`#libraryList .library-item[data-path="${b}"]`).click();
            }, [first, second]);
        for (const [first, second] of [[alpha, beta], [alpha, beta]]) {
            // The second round clicks the folder already shown: it still wins over the opening it follows.
            calls.clear();
            const watched = page.waitForResponse((r) => r.url().endsWith("/__ipc/start_folder_watcher"));
            await clickBoth(first, second);
            await watched;
            await page.waitForRequest((r) => r.url().endsWith("/__ipc/get_folder_watch_status"));
            assert.deepEqual(calls.of("set_active_library_folder").map((c) => c.args.path), [second]);
            assert.deepEqual(scannedPaths(calls), [second]);
            assert.deepEqual(watchedPaths(calls), [second]);
            const now = await shown(page);
            assert.equal(now.root, "beta");
            assert.equal(now.current, second);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a scan answer for A that arrives after B was opened changes nothing", async () => {
        const { page, errors } = await pageShowing(beta);
        let held = null;
        const heldSeen = new Promise((resolve) => {
            page.route("**/__ipc/scan_directory", (route) => {
                if (JSON.parse(route.request().postData()).path !== alpha) return route.continue();
                held = route;
                resolve();
            });
        });
        const calls = recordCalls(page);
        await page.click(item(alpha));
        await heldSeen;
        await page.waitForSelector(".gallery-scan-state.is-scanning");
        const watched = page.waitForResponse((r) => r.url().endsWith("/__ipc/start_folder_watcher"));
        await page.click(item(beta));
        await watched;
        const before = await shown(page);
        assert.equal(before.root, "beta");
        assert.deepEqual(before.rows, []);

        // The old answer in full: a tree with a subfolder and three files of alpha.
        const late = page.waitForResponse((r) => r.url().endsWith("/__ipc/scan_directory") && JSON.parse(r.request().postData()).path === alpha);
        await held.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(await galleryDataOf(alpha)) });
        await late;
        await page.waitForRequest((r) => r.url().endsWith("/__ipc/get_folder_watch_status"));
        assert.deepEqual(await shown(page), before);
        assert.deepEqual(scannedPaths(calls), [alpha, beta]);
        assert.deepEqual(watchedPaths(calls), [beta]);
        const status = await host.invoke(page, "get_folder_watch_status", {});
        assert.equal(status.value.path, beta);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("cancel while the scan id is pending cancels that id natively and shows the cancelled state", async () => {
        const { page, errors } = await pageShowing(beta);
        let release;
        const released = new Promise((resolve) => (release = resolve));
        await page.route("**/__ipc/prepare_directory_scan", async (route) => {
            await released;
            await route.continue();
        });
        const calls = recordCalls(page);
        await page.click(item(alpha));
        await page.click(".gallery-scan-state.is-scanning .gallery-scan-cancel");
        await page.waitForSelector(".gallery-scan-state.is-cancelled");
        const look = await page.evaluate(() => ({
            title: document.querySelector(".gallery-scan-state.is-cancelled h2").textContent,
            buttons: [...document.querySelectorAll(".gallery-scan-state.is-cancelled button")].map((b) => b.textContent),
            focused: document.activeElement?.textContent,
        }));
        assert.deepEqual(look, { title: "Scan cancelled", buttons: ["Scan again", "Choose another folder"], focused: "Scan again" });

        const prepared = page.waitForResponse((r) => r.url().endsWith("/__ipc/prepare_directory_scan"));
        const cancelAnswer = page.waitForResponse((r) => r.url().endsWith("/__ipc/cancel_directory_scan"));
        release();
        const id = await (await prepared).json();
        const cancelled = await cancelAnswer;
        assert.deepEqual(JSON.parse(cancelled.request().postData()), { scanId: id });
        assert.equal(await cancelled.json(), true, "the prepared scan was the window's current one");
        assert.equal(calls.of("scan_directory").length, 0);
        assert.equal(calls.of("start_folder_watcher").length, 0);
        assert.equal((await shown(page)).cancelled, true);
        assert.ok(await page.$eval(item(alpha), (el) => el.isConnected), "the folder stays in the library");

        await page.unroute("**/__ipc/prepare_directory_scan");
        await page.click(".gallery-scan-retry");
        await page.waitForFunction(() => window.KestrovaPage.state.galleryData?.folderStructure?.name === "alpha");
        assert.deepEqual((await shown(page)).rows, ["/x"]);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a watcher status for another folder is ignored; the same status for this folder reloads", async () => {
        const { page, errors } = await pageShowing(alpha);
        await page.waitForRequest((r) => r.url().endsWith("/__ipc/get_folder_watch_status"));
        let reported = beta;
        const answered = [];
        await page.route("**/__ipc/get_folder_watch_status", (route) => {
            answered.push(reported);
            const body = { active: true, path: reported, generation: 1000, lastChangeMs: Date.now() - 5000, lastError: null };
            return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
        });
        const calls = recordCalls(page);
        while (answered.length < 3) await page.waitForResponse((r) => r.url().endsWith("/__ipc/get_folder_watch_status"));
        assert.equal(calls.of("scan_directory").length, 0);
        assert.equal(calls.of("prepare_directory_scan").length, 0);

        reported = alpha;
        await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent === "Gallery updated automatically."));
        assert.deepEqual(scannedPaths(calls), [alpha]);
        assert.ok(!(await toastTexts(page)).some((t) => t.startsWith("Automatische")));
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a failed scan shows the native error as text; a failed background reload keeps the gallery", async () => {
        const { page, errors } = await pageShowing(beta, { languages: ["de-DE"] });
        const refuse = (route) => route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "<b>Platte</b> weg" });
        await page.route("**/__ipc/scan_directory", refuse);
        await page.click(item(alpha));
        await page.waitForSelector("#galleryGrid .gallery-message");
        assert.equal(await page.$eval("#galleryGrid", (g) => g.textContent), "⚠️ Fehler beim Scannen des Ordners: <b>Platte</b> weg");
        assert.equal(await page.$$eval("#galleryGrid b", (l) => l.length), 0);
        assert.equal(await page.$eval("#selectImagesBtn", (b) => b.disabled), true);

        await page.unroute("**/__ipc/scan_directory");
        await showFolder(page, beta);
        // Counted as they appear: a toast may be gone before the next one shows on a slow machine.
        await page.evaluate(() => {
            window.__errorToasts = [];
            new MutationObserver((records) => {
                for (const record of records)
                    for (const node of record.addedNodes)
                        if (node.classList?.contains("toast-notification") && node.classList.contains("error")) window.__errorToasts.push(node.textContent);
            }).observe(document.body, { childList: true });
        });
        await page.route("**/__ipc/scan_directory", refuse);
        let generation = 1000;
        let polls = 0;
        await page.route("**/__ipc/get_folder_watch_status", (route) => {
            polls += 1;
            const body = { active: true, path: beta, generation, lastChangeMs: Date.now() - 5000, lastError: null };
            return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
        });
        const calls = recordCalls(page);
        const failure = "Automatische Aktualisierung fehlgeschlagen: <b>Platte</b> weg";
        const failures = (count) => page.waitForFunction(([t, n]) => window.__errorToasts.filter((e) => e === t).length === n, [failure, count]);
        await failures(1);
        const kept = await shown(page);
        assert.equal(kept.root, "beta");
        assert.deepEqual(kept.tiles, ["4.jpg"]);
        // Retried with the next change only, not with every poll.
        for (const seen = polls; polls < seen + 3; ) await page.waitForResponse((r) => r.url().endsWith("/__ipc/get_folder_watch_status"));
        assert.equal(calls.of("scan_directory").length, 1);
        generation = 1001;
        await failures(2);
        assert.equal(calls.of("scan_directory").length, 2);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("while a new folder is scanned, scrolling draws none of the old folder's rows", async () => {
        const { page, errors } = await openPage(host);
        await addFolder(host, page, many);
        await page.waitForSelector("#galleryGrid .gallery-row");
        let release;
        const released = new Promise((resolve) => (release = resolve));
        await page.route("**/__ipc/scan_directory", async (route) => {
            await released;
            await route.continue();
        });
        await page.click(item(alpha));
        await page.waitForSelector(".gallery-scan-state.is-scanning");
        const rows = await page.evaluate(async () => {
            const area = document.getElementById("gallerySection");
            area.scrollTop = area.scrollHeight;
            area.dispatchEvent(new Event("scroll"));
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return document.querySelectorAll("#galleryGrid .gallery-row").length;
        });
        assert.equal(rows, 0);
        release();
        await page.waitForFunction(() => window.KestrovaPage.state.galleryData?.folderStructure?.name === "alpha");
        assert.deepEqual((await shown(page)).tiles, ["1.jpg", "x/2.jpg", "x/3.jpg"]);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
