import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";

const texts = (page) =>
    page.evaluate(() => ({
        lang: document.documentElement.lang,
        panel: document.querySelector('[data-panel="library"] .panel-title').textContent,
        clearTag: document.getElementById("clearTagFilter").textContent,
        select: document.getElementById("selectImagesBtn").textContent,
        settingsTitle: document.getElementById("settingsBtn").title,
        search: document.getElementById("searchInput").placeholder,
        ratingLabel: document.querySelector("#ratingFilter .rating-filter-label").textContent,
        star: document.querySelector('#ratingFilter .rating-star[data-rating="1"]').getAttribute("aria-label"),
        tooltip: document.getElementById("appVersion").title,
        code: document.querySelector(".language-picker .language-code").textContent,
    }));

describe("page languages", () => {
    const host = suiteHost();

    test("the start language: stored code, else the browser's preference by primary subtag, else English", async () => {
        const cases = [
            { languages: ["de-AT", "en"], storage: {}, want: "de" },
            { languages: ["fr"], storage: {}, want: "en" },
            { languages: ["fr-CH", "ja-JP"], storage: {}, want: "ja" },
            { languages: ["fr"], storage: { appLanguage: "xx" }, want: "en" },
            { languages: ["de-DE"], storage: { appLanguage: "ja" }, want: "ja" },
        ];
        for (const { languages, storage, want } of cases) {
            const { page } = await openPage(host, { languages, storage });
            assert.equal((await texts(page)).lang, want, JSON.stringify({ languages, storage }));
            assert.equal(await page.evaluate(() => localStorage.getItem("appLanguage")), storage.appLanguage ?? null, "start-up stores nothing");
            await page.close();
        }
    });

    test("switching in the header picker re-renders every text, strips markup emoji and stores the code", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        const de = await texts(page);
        assert.equal(de.panel, "Bibliothek");
        assert.equal(de.clearTag, "Filter löschen", "a markup text loses its leading emoji");
        assert.equal(de.select, "✓ Auswählen", "a text built by code keeps it");
        assert.equal(de.ratingLabel, "Mindestens");
        assert.equal(de.star, "Mindestens: 1 Stern");
        assert.match(de.tooltip, /^Version .*, Build .*, Variante /);

        await page.click(".language-picker .language-select");
        await page.click('.language-menu .language-option[data-lang="en"]');
        const en = await texts(page);
        assert.deepEqual(
            [en.lang, en.panel, en.clearTag, en.select, en.settingsTitle, en.search, en.star, en.code],
            ["en", "Library", "Clear filter", "✓ Select", "Settings", "Search names & tags…", "At least: 1 star", "EN"],
        );
        assert.match(en.tooltip, /^Version .*, build .*, flavor /);
        assert.equal(await page.evaluate(() => localStorage.getItem("appLanguage")), "en");

        await page.click(".language-picker .language-select");
        await page.click('.language-menu .language-option[data-lang="ja"]');
        const ja = await texts(page);
        assert.deepEqual(
            [ja.lang, ja.panel, ja.clearTag, ja.select, ja.settingsTitle, ja.code],
            ["ja", "ライブラリ", "フィルターを解除", "選択", "設定", "JA"],
        );
        assert.match(ja.tooltip, /^バージョン /);
        assert.equal(await page.evaluate(() => document.querySelector(".language-menu").hidden), true, "the menu closed");
        assert.equal(await page.evaluate(() => document.activeElement?.id), "languageSelect");

        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
        assert.equal((await texts(page)).lang, "ja", "a reloaded window starts with the stored language");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the language chosen in the settings is undone by cancel and kept by save", async () => {
        const { page } = await openPage(host, { languages: ["de-DE"] });
        await page.click("#settingsBtn");
        await page.selectOption("#settingsLanguageSelect", "en");
        assert.equal((await texts(page)).panel, "Library", "the choice previews at once");
        assert.equal(await page.evaluate(() => localStorage.getItem("appLanguage")), null, "but is not stored yet");
        await page.click("#settingsCancelBtn");
        assert.equal((await texts(page)).panel, "Bibliothek");
        assert.equal(await page.evaluate(() => document.getElementById("settingsModal").classList.contains("active")), false);

        await page.click("#settingsBtn");
        await page.selectOption("#settingsLanguageSelect", "ja");
        await page.keyboard.press("Escape");
        assert.equal((await texts(page)).lang, "de", "Escape closes like cancel");

        await page.click("#settingsBtn");
        await page.selectOption("#settingsLanguageSelect", "en");
        await page.click("#settingsSaveBtn");
        // Save waits for the model to be stored natively before it closes.
        await page.waitForFunction(() => !document.getElementById("settingsModal").classList.contains("active"));
        assert.equal((await texts(page)).lang, "en");
        assert.equal(await page.evaluate(() => localStorage.getItem("appLanguage")), "en");
        await page.close();
    });
});
