import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { recordCalls } from "./sidebar-fixture.mjs";

const HOSTILE = "<img src=x onerror=alert(1)>";

const panelShown = (page) =>
    page.evaluate(() => ({
        status: document.getElementById("previewCacheStatus").textContent,
        limit: document.getElementById("previewCacheLimit").value,
        limitLabel: document.getElementById("previewCacheLimit").selectedOptions[0]?.textContent,
        rows: [...document.querySelectorAll(".preview-cache-profile")].map((r) => r.querySelector(".preview-cache-profile-name").textContent),
        profiles: [...document.getElementById("previewCacheProfile").options].map((o) => o.textContent),
        markup: document.querySelectorAll("#settingsPanelStorage img, #settingsPanelStorage b").length,
        obsolete: document.getElementById("previewCacheObsolete").disabled,
        clear: document.getElementById("previewCacheClear").disabled,
    }));

const nativeStatus = async (host, page) => (await host.invoke(page, "get_preview_cache_status", {})).value;

describe("storage tab with a real preview cache", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await mkdtemp(path.join(tmpdir(), "kestrova-storage-"));
        execFileSync("vips", ["black", path.join(folder, "a.png"), "64", "48"]);
        execFileSync("vips", ["copy", path.join(folder, "a.png"), path.join(folder, "b.jpg")]);
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    async function showFolder(page) {
        const file = (name, ext) => ({ name, path: `/${name}`, createdAt: 1_700_000_000, fileKind: "image", fileExtension: ext });
        await page.evaluate(([base, files]) => {
            window.KestrovaPage.gallery.show({ folderStructure: { name: "Root", path: "/", children: [] }, images: { "/": files }, exifPending: 0 }, { basePath: base });
        }, [folder, [file("a.png", "png"), file("b.jpg", "jpg")]]);
        await page.waitForFunction(() => {
            const imgs = [...document.querySelectorAll(".gallery-item img")];
            return imgs.length === 2 && imgs.every((img) => img.complete && img.naturalWidth > 0);
        }, null, { timeout: 15000 });
    }
    const waitIdle = (page) =>
        page.waitForFunction(
            () => /^(Ready|Stopped)\./.test(document.getElementById("previewCacheStatus").textContent) && !document.getElementById("previewCacheInspect").disabled,
            null,
            { timeout: 15000 },
        );
    // Until the answer to the action comes back, the panel still shows the previous "Ready." with its buttons
    // disabled: only a finished job's status carries what it freed.
    const waitFreed = (page) =>
        page.waitForFunction(
            () => /^Ready\. Freed: /.test(document.getElementById("previewCacheStatus").textContent) && !document.getElementById("previewCacheInspect").disabled,
            null,
            { timeout: 15000 },
        );

    test("limits, usage rows, older versions and clearing, with names shown as text", async () => {
        const { page, errors } = await openPage(host, { storage: { settingsActiveTab: "storage" } });
        const renamed = await host.invoke(page, "rename_profile", { profileId: "default", name: HOSTILE });
        assert.equal(renamed.ok, true, renamed.error);
        await host.queueDialog("folder", folder);
        const picked = await host.invoke(page, "open_folder_dialog", {});
        assert.equal((await host.invoke(page, "add_library_folder", { path: picked.value ?? folder })).ok, true);
        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
        const calls = recordCalls(page);
        await showFolder(page);
        assert.equal((await host.invoke(page, "set_preview_cache_limit", { limitBytes: 3_000_000_000 })).ok, true);

        await page.click("#settingsBtn");
        await page.click("#previewCacheInspect");
        await page.waitForFunction(() => document.querySelectorAll(".preview-cache-profile").length > 0, null, { timeout: 15000 });
        await waitIdle(page);
        let shown = await panelShown(page);
        assert.equal(shown.limit, "3");
        assert.equal(shown.limitLabel, "3 GB");
        assert.deepEqual(shown.rows, [HOSTILE]);
        assert.ok(shown.profiles.includes(HOSTILE));
        assert.equal(shown.markup, 0);
        assert.equal(shown.obsolete, true, "nothing obsolete yet");
        assert.equal(shown.clear, false);

        // A chosen limit survives polls until it is applied, and shows at once when applied.
        await page.selectOption("#previewCacheLimit", "10");
        const polls = calls.of("get_preview_cache_status").length;
        await page.waitForFunction((n) => performance.getEntriesByType("resource").filter((e) => e.name.includes("get_preview_cache_status")).length > n + 1, polls, { timeout: 10000 });
        assert.equal((await panelShown(page)).limit, "10");
        await page.click("#previewCacheApplyLimit");
        assert.equal((await panelShown(page)).limit, "10");
        await page.waitForFunction(() => !document.getElementById("previewCacheApplyLimit").disabled);
        assert.equal((await nativeStatus(host, page)).limitBytes, 10_000_000_000);
        assert.deepEqual(calls.of("set_preview_cache_limit").at(-1).args, { limitBytes: 10_000_000_000 });

        // A native refusal is shown after the fixed prefix.
        await page.evaluate(() => {
            const select = document.getElementById("previewCacheLimit");
            select.add(new Option("0.5 GB", "0.5"));
            select.value = "0.5";
            select.dispatchEvent(new Event("change"));
        });
        await page.click("#previewCacheApplyLimit");
        await page.waitForFunction(() => document.getElementById("previewCacheStatus").classList.contains("is-error"));
        assert.equal((await panelShown(page)).status, "Storage action failed: Das Vorschau-Limit muss zwischen 1 und 500 GB liegen.");

        // A newer version of a.png makes its old preview obsolete; removing it makes the tiles ask again.
        execFileSync("vips", ["black", path.join(folder, "a.png"), "80", "60"]);
        await page.evaluate(() => window.KestrovaPage.gallery.newCacheRevision());
        await showFolder(page);
        await page.click("#previewCacheInspect");
        await page.waitForFunction(() => !document.getElementById("previewCacheObsolete").disabled, null, { timeout: 15000 });
        const asked = calls.of("get_thumbnail").length;
        await page.click("#previewCacheObsolete");
        await waitFreed(page);
        assert.equal((await panelShown(page)).obsolete, true, "nothing obsolete is left to remove");
        await page.click("#previewCacheClose");
        await showFolder(page);
        assert.ok(calls.of("get_thumbnail").length > asked, "the tiles ask get_thumbnail again");
        const afterObsolete = await nativeStatus(host, page);
        assert.ok(afterObsolete.profiles.every((p) => p.obsoleteBytes === 0));

        // Clearing asks first; a no sends nothing, a yes empties only that profile.
        await page.click("#settingsBtn");
        await page.click("#previewCacheInspect");
        await waitIdle(page);
        await page.waitForFunction(() => !document.getElementById("previewCacheClear").disabled);
        await host.queueDialog("confirm", false);
        await page.click("#previewCacheClear");
        await page.waitForFunction(() => !document.getElementById("previewCacheClear").disabled);
        assert.equal(calls.of("clean_preview_cache").filter((c) => c.args.mode === "clear").length, 0);
        await host.queueDialog("confirm", true);
        await page.click("#previewCacheClear");
        await waitFreed(page);
        assert.equal((await panelShown(page)).clear, true, "the emptied profile has nothing left to clear");
        assert.deepEqual(calls.of("clean_preview_cache").filter((c) => c.args.mode === "clear").map((c) => c.args), [{ mode: "clear", profileId: "default" }]);
        const cleared = await nativeStatus(host, page);
        assert.ok(cleared.profiles.every((p) => p.id !== "default" || p.bytes === 0));
        assert.deepEqual(errors, []);
        await page.close();
    });
});
