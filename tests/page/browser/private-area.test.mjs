import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, makeTree, tempRoot, toastTexts } from "./sidebar-fixture.mjs";

describe("private area", () => {
    const host = suiteHost();
    let root;
    before(async () => {
        root = await tempRoot();
        await makeTree(root.dir, ["lib/plain/p.jpg", "lib/secret/s.jpg", "lib/secret/inner/i.jpg", "lib/secret/other/o.jpg"]);
    });
    after(() => root.remove());

    // Every successful visibility command makes the native side wipe and reload the page.
    const clickAndReload = async (page, selector) => {
        const loaded = page.waitForEvent("load");
        await page.click(selector);
        await loaded;
        await page.waitForSelector("html[data-page-ready]");
    };

    test("a cancelled unlock is reported in German and the area stays locked", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await page.waitForFunction(() => !document.getElementById("privateAreaBtn").disabled);
        await host.queueDialog("auth", false);
        await page.click("#privateAreaBtn");
        await page.waitForSelector(".toast-notification.error");
        assert.deepEqual(await toastTexts(page), ["Entsperren abgebrochen oder derzeit nicht verfügbar."]);
        assert.equal(await page.$eval("#privateAreaBtn", (b) => b.textContent), "Privatbereich");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("with the private area open, losing focus obscures the page until it is focused again", async () => {
        const { page, errors } = await openPage(host);
        await page.waitForFunction(() => !document.getElementById("privateAreaBtn").disabled);
        await host.queueDialog("auth", true);
        await clickAndReload(page, "#privateAreaBtn");
        await page.waitForFunction(() => document.body.classList.contains("private-area-active"));
        assert.equal(await page.$eval("#privateAreaBtn", (b) => b.textContent), "Lock · normal gallery");
        const look = () =>
            page.evaluate(() => ({
                obscured: document.documentElement.classList.contains("private-area-obscured"),
                header: getComputedStyle(document.querySelector(".header")).visibility,
            }));
        await page.evaluate(() => window.dispatchEvent(new Event("blur")));
        assert.deepEqual(await look(), { obscured: true, header: "hidden" });
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        assert.deepEqual(await look(), { obscured: false, header: "visible" });

        await clickAndReload(page, "#privateAreaBtn");
        assert.equal(await page.$eval("#privateAreaBtn", (b) => b.textContent), "Private area");
        await page.evaluate(() => window.dispatchEvent(new Event("blur")));
        assert.equal((await look()).obscured, false, "a locked area never obscures");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("locking hides the private rules and the rules inside private folders; refusals are translated by their wording", async () => {
        const lib = path.join(root.dir, "lib");
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await addFolder(host, page, lib);
        const row = (rel) => `#folderList .folder-item[data-path="${rel}"]`;
        const change = async (rel, action, auth) => {
            if (rel === "/secret/inner" || rel === "/secret/other") await page.click(`${row("/secret")} .folder-symbol`);
            await page.click(`${row(rel)} .folder-visibility-button`);
            if (auth !== undefined) await host.queueDialog("auth", auth);
            await clickAndReload(page, `#folderVisibilityDialog .folder-visibility-action:has-text("${action}")`);
            await page.waitForFunction(() => window.KestrovaPage.state.galleryData?.folderStructure);
        };
        const listed = async () => {
            await page.click("#hiddenFoldersBtn");
            const seen = await page.evaluate(() => ({
                title: document.getElementById("folderVisibilityTitle").textContent,
                rules: [...document.querySelectorAll("#folderVisibilityDialog .folder-visibility-rule")].map((r) => [
                    r.querySelector(".folder-visibility-path").textContent,
                    r.querySelector(".folder-visibility-action strong").textContent,
                    r.querySelector(".folder-visibility-action span").textContent,
                ]),
            }));
            await page.click("#folderVisibilityDialog .folder-visibility-close");
            return seen;
        };
        const treeRows = () => page.$$eval("#folderList .folder-item", (rows) => rows.map((r) => r.dataset.path));

        await change("/plain", "Dauerhaft ausblenden");
        await change("/secret/inner", "Dauerhaft ausblenden");
        await change("/secret", "In Privatbereich legen", true);
        assert.deepEqual(await listed(), { title: "Ausgeblendete Ordner", rules: [[`${lib}/plain`, "Wieder einblenden", "Dauerhaft ausgeblendet"]] });
        assert.deepEqual(await treeRows(), []);

        await host.queueDialog("auth", true);
        await clickAndReload(page, "#privateAreaBtn");
        await page.waitForFunction(() => window.KestrovaPage.state.galleryData?.folderStructure && document.body.classList.contains("private-area-active"));
        const open = await listed();
        assert.equal(open.title, "Ordner verwalten");
        assert.deepEqual(open.rules.map((r) => r[0]).sort(), [`${lib}/plain`, `${lib}/secret`, `${lib}/secret/inner`]);
        assert.deepEqual(open.rules.find((r) => r[0] === `${lib}/secret`).slice(1), ["Zur normalen Galerie", "Privatbereich"]);
        assert.deepEqual(await treeRows(), ["/secret", "/secret/other"]);

        // A private folder offers only its way back.
        await page.click(`${row("/secret")} .folder-visibility-button`);
        assert.deepEqual(await page.$$eval("#folderVisibilityDialog .folder-visibility-action strong", (els) => els.map((e) => e.textContent)), ["Zur normalen Galerie"]);
        await page.click("#folderVisibilityDialog .folder-visibility-close");

        await change("/secret/other", "Dauerhaft ausblenden", true);
        assert.equal((await listed()).rules.length, 4);

        await clickAndReload(page, "#privateAreaBtn");
        await page.waitForFunction(() => window.KestrovaPage.state.galleryData?.folderStructure);
        assert.deepEqual(await listed(), { title: "Ausgeblendete Ordner", rules: [[`${lib}/plain`, "Wieder einblenden", "Dauerhaft ausgeblendet"]] });
        assert.deepEqual(await treeRows(), []);

        // Refusals the page cannot bring about from its dialogs: a known text is translated, another passes as sent.
        for (const [native, shown] of [
            ["Folder visibility changed. Please try again.", "Die Ordneransicht hat sich geändert. Bitte erneut versuchen."],
            ["Remove protection for this folder first.", "Remove protection for this folder first."],
        ]) {
            await page.route("**/__ipc/set_folder_visibility", (r) => r.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: native }));
            await page.click(`#libraryList .library-item[data-path="${lib}"] .folder-visibility-button`);
            await page.click(`#folderVisibilityDialog .folder-visibility-action:has-text("Für diese Sitzung ausblenden")`);
            await page.waitForFunction((t) => [...document.querySelectorAll(".toast-notification.error")].some((e) => e.textContent === t), shown);
            await page.click("#folderVisibilityDialog .folder-visibility-close");
            await page.unroute("**/__ipc/set_folder_visibility");
        }
        assert.deepEqual(errors, []);
        await page.close();
    });
});
