import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { toastTexts } from "./sidebar-fixture.mjs";

describe("private area", () => {
    const host = suiteHost();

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
        await page.click("#privateAreaBtn");
        await page.waitForFunction(() => document.getElementById("privateAreaBtn").disabled === false);
        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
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

        await page.click("#privateAreaBtn");
        await page.waitForFunction(() => document.getElementById("privateAreaBtn").disabled === false);
        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
        assert.equal(await page.$eval("#privateAreaBtn", (b) => b.textContent), "Private area");
        await page.evaluate(() => window.dispatchEvent(new Event("blur")));
        assert.equal((await look()).obscured, false, "a locked area never obscures");
        assert.deepEqual(errors, []);
        await page.close();
    });
});
