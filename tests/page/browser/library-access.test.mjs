import assert from "node:assert/strict";
import { rename } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, makeTree, recordCalls, tempRoot, toastTexts } from "./sidebar-fixture.mjs";

// Real waiting folders: the window's access is released by closing it, and the folder is moved away so its
// stored grant cannot be opened again when the page reloads.
describe("library access recovery", () => {
    const host = suiteHost();
    let root;
    let photos;
    let other;
    before(async () => {
        root = await tempRoot();
        photos = path.join(root.dir, "photos");
        other = path.join(root.dir, "other");
        await makeTree(root.dir, ["photos/a.jpg", "other/b.jpg"]);
    });
    after(() => root.remove());

    const panel = (page) =>
        page.evaluate(() => ({
            card: document.querySelector("#libraryList .library-access-card strong")?.textContent ?? null,
            waiting: [...document.querySelectorAll("#libraryList .library-item.unauthorized")].map((el) => el.dataset.path),
            dialog: document.getElementById("libraryAccessModal").classList.contains("active"),
            progress: document.getElementById("libraryAccessProgress").textContent,
            marked: document.querySelector("#libraryList [data-test-mark]") !== null,
        }));
    const releaseAndReload = async (page, change) => {
        await host.runEvent("window-destroyed", { label: "main" });
        await change();
        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
    };
    const focusRefresh = async (page) => {
        const answered = page.waitForResponse((r) => r.url().endsWith("/__ipc/get_library"));
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await answered;
        await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    };

    test("a focus refresh redraws only when the waiting count changed; the dialog closes when none waits", async () => {
        const { page, errors } = await openPage(host);
        await addFolder(host, page, photos);
        await addFolder(host, page, other);
        await releaseAndReload(page, () => rename(photos, `${photos}.away`));
        assert.deepEqual(await panel(page), { card: "1 folder need access", waiting: [photos], dialog: false, progress: "", marked: false });

        await page.click("#libraryList .library-access-card button");
        assert.equal((await panel(page)).dialog, true);
        assert.equal((await panel(page)).progress, "1 folder awaiting confirmation");
        assert.deepEqual(await page.$$eval("#libraryAccessList .library-access-path", (els) => els.map((e) => e.textContent)), [photos]);

        const calls = recordCalls(page);
        await page.evaluate(() => document.querySelector("#libraryList .library-item").setAttribute("data-test-mark", ""));
        await focusRefresh(page);
        assert.ok(calls.of("get_library").length >= 1, "the focus asked for the library");
        assert.equal((await panel(page)).marked, true, "the same waiting count draws nothing");

        // A slow refresh asked while the folder was away answers only after a later one saw it back.
        let slow = null;
        const slowAsked = new Promise((resolve) => {
            page.route("**/__ipc/get_library", async (route) => {
                if (slow) return route.continue();
                slow = { route, response: await route.fetch() };
                resolve();
            });
        });
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await slowAsked;
        await rename(`${photos}.away`, photos);
        // Waits for the state rather than one answer: the browser may send focus events of its own.
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.waitForFunction(() => !document.getElementById("libraryAccessModal").classList.contains("active"));
        const restored = { card: null, waiting: [], dialog: false, progress: "1 folder awaiting confirmation", marked: false };
        assert.deepEqual(await panel(page), restored);
        const late = page.waitForResponse((r) => r.url().endsWith("/__ipc/get_library"));
        await slow.route.fulfill({ response: slow.response });
        await late;
        await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
        assert.deepEqual(await panel(page), restored, "the older answer is dropped");
        await page.unroute("**/__ipc/get_library");

        // Nothing waits now: a focus asks nothing.
        calls.clear();
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
        assert.equal(calls.of("get_library").length, 0);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("approving the last waiting folder in the dialog restores it and closes the dialog", async () => {
        const { page, errors } = await openPage(host);
        await releaseAndReload(page, () => rename(photos, `${photos}.away`));
        assert.deepEqual((await panel(page)).waiting, [photos]);
        await page.click(`#libraryList .library-item[data-path="${photos}"] .library-item-name`);
        assert.equal((await panel(page)).dialog, true);
        // Back in place, but its access is only open again once the user picks it.
        await rename(`${photos}.away`, photos);

        await host.queueDialog("folder", [photos]);
        await page.click("#libraryAccessList .library-access-item button");
        await page.waitForFunction(() => !document.getElementById("libraryAccessModal").classList.contains("active"));
        assert.deepEqual((await panel(page)).waiting, []);
        assert.ok((await toastTexts(page)).includes("✅ Access restored for 1 folder"));
        const asked = (await host.dialogs()).at(-1);
        assert.equal(asked.title, "Restore Library Access");
        assert.deepEqual(errors, []);
        await page.close();
    });
});
