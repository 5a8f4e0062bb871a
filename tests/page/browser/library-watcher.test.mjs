import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFile, mkdir, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, recordCalls, tempRoot } from "./sidebar-fixture.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The page's timers run on playwright's clock (installed for the whole browser context, hence a suite of its
// own); the native watcher runs for real, so its change times are real ones and the page's clock is set
// relative to them.
describe("folder watcher", () => {
    const host = suiteHost();
    let root;
    let lib;
    let sample;
    before(async () => {
        root = await tempRoot();
        lib = path.join(root.dir, "lib");
        await mkdir(path.join(lib, "sub", "deep"), { recursive: true });
        sample = path.join(root.dir, "sample.jpg");
        execFileSync("vips", ["black", sample, "8", "8"]);
        for (const rel of ["a.jpg", "sub/b.jpg", "sub/gone.jpg", "sub/deep/c.jpg"]) await copyFile(sample, path.join(lib, rel));
    });
    after(() => root.remove());

    test("200 copied files cause one reload after 900 ms of quiet; expansion, folder and selection stay", async () => {
        await host.context.clock.install();
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        // The opening's own background work (EXIF indexing, its rescan, then pre-generation) ends first, so
        // every later scan is the watcher's.
        const jobsDone = page.waitForResponse((r) => r.url().endsWith("/__ipc/pregenerate_thumbnails"), { timeout: 30000 });
        await addFolder(host, page, lib);
        await page.waitForResponse((r) => r.url().endsWith("/__ipc/start_folder_watcher"));
        await jobsDone;
        await page.click('#folderList .folder-item[data-path="/sub"] .folder-name');
        await page.click('#folderList .folder-item[data-path="/sub"] .folder-symbol');
        // Not the first file in view: a rescan must not mistake the scroll anchor for the selection.
        await page.evaluate(() => window.KestrovaPage.gallery.reselect(["sub/deep/c.jpg", "sub/gone.jpg"]));

        // The page's clock runs on until the pause arrives: a loaded machine's round trip can take longer than a
        // small margin, and a pause in the past throws. The copies below start a second after it.
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
        const calls = recordCalls(page);
        // While the clock stands still the page sends no polls, so every status read here is the test's.
        const settled = async () => {
            let last = null;
            for (let same = 0; same < 3; ) {
                await sleep(200);
                const { value } = await host.invoke(page, "get_folder_watch_status", {});
                same = last && value.generation === last.generation ? same + 1 : 0;
                last = value;
            }
            return last;
        };
        const pollAt = async (time) => {
            await page.clock.pauseAt(time - 700);
            const answered = page.waitForResponse((r) => r.url().endsWith("/__ipc/get_folder_watch_status"));
            await page.clock.runFor(700);
            await answered;
            await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
        };
        const reloads = () => calls.of("prepare_directory_scan").length;
        const copies = async (dir, from, to) => {
            for (let i = from; i < to; i += 1) await copyFile(sample, path.join(lib, dir, `new-${String(i).padStart(3, "0")}.jpg`));
        };

        await sleep(1000);
        await copies(".", 0, 100);
        await rm(path.join(lib, "sub", "gone.jpg"));
        const first = await settled();
        assert.ok(first.generation > 0 && first.path === lib, JSON.stringify(first));
        await pollAt(first.lastChangeMs + 600);
        assert.equal(reloads(), 0, "600 ms after a change is not quiet yet");

        await sleep(1000);
        await copies("sub/deep", 100, 200);
        const second = await settled();
        assert.ok(second.generation > first.generation);
        await pollAt(second.lastChangeMs + 600);
        assert.equal(reloads(), 0, "the quiet period starts again with every change");

        const toast = page.waitForSelector(".toast-notification.success >> text=Galerie automatisch aktualisiert.");
        await page.evaluate(() => {
            window.__reloadToasts = 0;
            new MutationObserver((changes) => {
                for (const change of changes)
                    for (const node of change.addedNodes)
                        if (node.textContent?.includes("Galerie automatisch aktualisiert.")) window.__reloadToasts += 1;
            }).observe(document.body, { childList: true, subtree: true });
        });
        await page.clock.runFor(700);
        await toast;
        assert.equal(reloads(), 1, "one reload once the folder was quiet for 900 ms");
        await page.clock.runFor(2800);
        await page.waitForResponse((r) => r.url().endsWith("/__ipc/get_folder_watch_status"));
        await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
        // The reload found 200 files without capture data: their EXIF indexing may end meanwhile in a rescan of
        // its own, which follows the indexing's last progress poll and is no watcher reload.
        const scans = calls.all.map((c, i) => ({ ...c, i })).filter((c) => c.command === "prepare_directory_scan");
        assert.ok(scans.length <= 2, `${scans.length} scans`);
        if (scans.length === 2) {
            const exifPolls = calls.all.slice(scans[0].i, scans[1].i).filter((c) => c.command === "get_exif_indexing_progress");
            assert.ok(exifPolls.length > 0, "a second scan only as the follow-up of the EXIF indexing");
        }
        assert.equal(await page.evaluate(() => window.__reloadToasts), 1, "no second watcher reload");
        assert.ok(calls.of("scan_directory").every((c) => c.args.path === lib));
        assert.equal(calls.of("start_folder_watcher").length, 0, "the reload keeps the running watcher");

        const after = await page.evaluate(() => {
            const { state } = window.KestrovaPage;
            const row = document.querySelector('#folderList .folder-item[data-path="/sub"]');
            return {
                selectedFolder: state.selectedFolder,
                active: row.classList.contains("active"),
                expanded: row.getAttribute("aria-expanded"),
                group: row.parentElement.querySelector(":scope > .folder-children").classList.contains("expanded"),
                selection: [...state.selection],
                subCount: row.querySelector(".folder-count").dataset.count,
                rootCount: document.getElementById("folderRootCount").dataset.count,
                shown: state.shownFiles.length,
                bar: document.querySelector(".batch-toolbar.visible #batchInfo")?.textContent ?? null,
            };
        });
        assert.deepEqual(after, {
            selectedFolder: "/sub",
            active: true,
            expanded: "true",
            group: true,
            selection: ["sub/deep/c.jpg"],
            subCount: "102",
            rootCount: "203",
            shown: 102,
            bar: "1 ausgewählt",
        });
        assert.deepEqual(errors, []);
        await page.close();
    });
});
