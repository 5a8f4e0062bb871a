import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";

const TEXTURES = {
    moosholz: "assets/theme-moos-holz.png",
    holzmodern: "assets/theme-holz-modern.png",
    pinkplueschmodern: "assets/theme-pluesh.png",
    marblelight: "assets/theme-marble-light-kestrova-v2.png",
    rainforest: "assets/theme-rainforest-kestrova-v2.png",
};

const look = (page) =>
    page.evaluate(() => ({
        theme: document.body.getAttribute("data-theme"),
        icon: document.querySelector('link[rel="icon"]').getAttribute("href"),
        mono: getComputedStyle(document.querySelector(".logo-mono")).visibility,
        ochre: getComputedStyle(document.querySelector(".logo-ochre")).visibility,
        active: [...document.querySelectorAll('[data-app-theme][aria-pressed="true"]')].map((c) => c.dataset.appTheme),
        stored: localStorage.getItem("appTheme"),
    }));

describe("themes", () => {
    const host = suiteHost();

    test("a stored unknown theme falls back to the default and the storage is corrected", async () => {
        const cases = [
            { stored: "neon", want: "einfachmodern", storedAfter: "einfachmodern" },
            { stored: "rainforest", want: "rainforest", storedAfter: "rainforest" },
            { stored: "brenno", want: null, storedAfter: "brenno" },
        ];
        for (const { stored, want, storedAfter } of cases) {
            const { page } = await openPage(host, { storage: { appTheme: stored } });
            const shown = await look(page);
            assert.equal(shown.theme, want, stored);
            assert.equal(shown.stored, storedAfter, stored);
            await page.close();
        }
    });

    test("the default theme shows the monochrome logo and icon; the others the coloured ones", async () => {
        const { page } = await openPage(host);
        assert.deepEqual(await look(page), {
            theme: "einfachmodern",
            icon: "assets/app-icon-mono-32.png",
            mono: "visible",
            ochre: "hidden",
            active: ["einfachmodern"],
            stored: null,
        });
        await page.evaluate(() => window.KestrovaPage.applyTheme("holzmodern"));
        const wood = await look(page);
        assert.deepEqual([wood.theme, wood.icon, wood.mono, wood.ochre, wood.stored], ["holzmodern", "app-icon.png", "hidden", "visible", "holzmodern"]);
        await page.evaluate(() => window.KestrovaPage.applyTheme("no-such-theme"));
        assert.equal((await look(page)).theme, "holzmodern", "an unknown id is ignored");
        await page.close();
    });

    test("each textured theme loads its texture from the embedded page", async () => {
        const { page, errors } = await openPage(host);
        for (const [theme, texture] of Object.entries(TEXTURES)) {
            const loaded = page.waitForResponse((r) => r.url().endsWith(texture));
            await page.evaluate((t) => window.KestrovaPage.applyTheme(t), theme);
            const response = await loaded;
            assert.equal(response.status(), 200, texture);
            assert.match(response.headers()["content-type"], /^image\/png/);
            const bytes = await response.body();
            assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
            assert.ok(bytes.length < 64 * 1024, `${texture} stays small`);
            const background = await page.evaluate(() => getComputedStyle(document.querySelector(".header")).backgroundImage);
            assert.ok(background.includes(texture), `${theme}: ${background}`);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a theme previewed in the settings is undone by cancel and stored by save", async () => {
        const { page } = await openPage(host, { storage: { appTheme: "marblelight" } });
        await page.click("#settingsBtn");
        await page.click('[data-app-theme="brenno"]');
        assert.equal((await look(page)).theme, null, "brenno has no attribute");
        assert.equal((await look(page)).stored, "marblelight", "a preview stores nothing");
        await page.click("#settingsModal", { position: { x: 5, y: 5 } });
        assert.equal((await look(page)).theme, "marblelight", "a click on the backdrop closes like cancel");

        await page.click("#settingsBtn");
        await page.click('[data-app-theme="moosholz"]');
        await page.click("#settingsSaveBtn");
        await page.waitForFunction(() => !document.getElementById("settingsModal").classList.contains("active"));
        assert.deepEqual([(await look(page)).theme, (await look(page)).stored], ["moosholz", "moosholz"]);
        await page.close();
    });

    test("with reduced transparency the textured sidebar is opaque", async () => {
        const { page } = await openPage(host, { storage: { appTheme: "rainforest" } });
        const sidebar = () => page.evaluate(() => getComputedStyle(document.querySelector(".sidebar")).backgroundColor);
        assert.match(await sidebar(), /^rgba\(231, 238, 233, 0\.76\)$/);
        const cdp = await page.context().newCDPSession(page);
        await cdp.send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-reduced-transparency", value: "reduce" }] });
        assert.equal(await sidebar(), "rgb(231, 238, 233)");
        await page.close();
    });
});
