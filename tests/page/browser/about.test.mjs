import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { recordCalls } from "./sidebar-fixture.mjs";

const LIST = {
    target: "x86_64-linux-gnu",
    components: [
        { name: "<b>libfoo</b>", version: "1.2", license: "MIT OR Apache-2.0", url: "https://packages.debian.org/bookworm/libfoo", authors: ["A <a@x>"], texts: [0, 1] },
        { name: "libbar", version: "3", license: "BSD-3-Clause", url: "https://packages.debian.org/bookworm/libbar", authors: [], texts: [1] },
    ],
    texts: ["MIT text", "<script>shared text</script>"],
};

describe("About dialog", () => {
    const host = suiteHost();

    test("the embedded licence list names the linked Debian packages with their texts", async () => {
        const { page, errors } = await openPage(host);
        await page.click("#aboutBtn");
        await page.click('[data-about-document="licenses"]');
        await page.waitForSelector(".about-license-entry");
        const entries = await page.$$eval(".about-license-entry", (els) =>
            els.map((e) => ({
                summary: e.querySelector("summary").textContent,
                url: e.querySelector(".about-license-url").textContent,
                texts: e.querySelectorAll("pre").length,
            })),
        );
        for (const name of ["libvips42", "libwebkit2gtk-4.1-0", "libcurl4", "libexiv2-27"]) {
            const entry = entries.find((e) => e.summary.startsWith(`${name} `));
            assert.ok(entry, `${name} is listed`);
            assert.equal(entry.url, `https://packages.debian.org/bookworm/${name}`);
            assert.ok(entry.texts > 0, `${name} carries its licence text`);
        }
        assert.match((await page.evaluate(() => fetch("open-source-licenses.json").then((r) => r.json()))).target, /-linux-gnu$/);
        assert.deepEqual(errors, []);
    });

    test("documents, Escape twice, the licence list with its missing-list message and retry", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        await page.click("#aboutBtn");
        assert.equal(await page.evaluate(() => document.activeElement.id), "aboutCloseBtn");
        assert.match(await page.textContent("#aboutVersion"), /^Version .+ · build .+ · Linux build$/);

        await page.click('[data-about-document="support"]');
        const doc = () =>
            page.evaluate(() => ({
                title: document.getElementById("aboutDocumentTitle").textContent,
                panels: [...document.querySelectorAll("[data-about-document-panel]")].filter((p) => !p.hidden).map((p) => p.dataset.aboutDocumentPanel),
                mail: !document.getElementById("aboutSupportEmailBtn").hidden,
                online: !document.getElementById("aboutOnlineBtn").hidden,
                focused: document.activeElement.id || document.activeElement.dataset.aboutDocument,
            }));
        assert.deepEqual(await doc(), { title: "Kestrova support", panels: ["support"], mail: true, online: true, focused: "aboutBackBtn" });
        await host.setWorkspaceAccepting(false);
        await page.click("#aboutOnlineBtn");
        await page.waitForFunction(() => document.getElementById("aboutDocumentStatus").textContent !== "");
        assert.deepEqual(await host.opened(), []);
        await host.setWorkspaceAccepting(true);
        await page.click("#aboutOnlineBtn");
        for (let i = 0; i < 100 && (await host.opened()).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        assert.deepEqual(calls.of("open_kestrova_legal_link").map((c) => c.args), [{ kind: "support" }, { kind: "support" }]);
        assert.deepEqual(await host.opened(), [{ action: "open", uri: "https://www.kestrova.app/kestrova/support.html" }]);
        await page.keyboard.press("Escape");
        assert.equal(await page.evaluate(() => document.activeElement.dataset.aboutDocument), "support", "back on the opening button");
        await page.keyboard.press("Escape");
        assert.equal(await page.evaluate(() => document.getElementById("aboutModal").classList.contains("active")), false);

        await page.route(/open-source-licenses\.json$/, (route) => route.fulfill({ status: 404, body: "" }));
        await page.click("#aboutBtn");
        await page.click('[data-about-document="licenses"]');
        await page.waitForFunction(() => document.getElementById("aboutLicenseList").textContent !== "");
        assert.equal(await page.textContent("#aboutLicenseList"), "The licence list is not included in this build.");
        assert.equal((await doc()).online, false);
        await page.unroute(/open-source-licenses\.json$/);
        await page.route(/open-source-licenses\.json$/, (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(LIST) }));
        await page.click("#aboutBackBtn");
        await page.click('[data-about-document="licenses"]');
        await page.waitForSelector(".about-license-entry");
        const entries = await page.$$eval(".about-license-entry", (els) =>
            els.map((e) => ({
                summary: e.querySelector("summary").textContent,
                authors: e.querySelector(".about-license-authors")?.textContent ?? null,
                texts: [...e.querySelectorAll("pre")].map((p) => p.textContent),
            })),
        );
        assert.deepEqual(entries, [
            { summary: "<b>libfoo</b> 1.2 MIT OR Apache-2.0", authors: "© A <a@x>", texts: ["MIT text", "<script>shared text</script>"] },
            { summary: "libbar 3 BSD-3-Clause", authors: null, texts: ["<script>shared text</script>"] },
        ]);
        assert.equal(await page.evaluate(() => document.querySelectorAll("#aboutLicenseList b, #aboutLicenseList script").length), 0);

        await page.click("#aboutBackBtn");
        await page.click("#aboutIntroTourBtn");
        await page.waitForSelector(".intro-tour");
        assert.equal(await page.evaluate(() => document.getElementById("aboutModal").classList.contains("active")), false);
        await page.keyboard.press("Escape");
        assert.deepEqual(errors, []);
        await page.close();
    });
});
