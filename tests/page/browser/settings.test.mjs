import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { recordCalls, toastTexts } from "./sidebar-fixture.mjs";

const shownTab = (page) =>
    page.evaluate(() => ({
        tab: document.querySelector(".settings-tab.active")?.dataset.settingsTab,
        panels: [...document.querySelectorAll(".settings-panel")].filter((p) => !p.hidden).map((p) => p.id),
        focused: document.activeElement?.id,
    }));

describe("settings dialog", () => {
    const host = suiteHost();

    test("smoke", async () => {
        const { page, errors } = await openPage(host);
        await page.click("#settingsBtn");
        assert.deepEqual(await shownTab(page), { tab: "appearance", panels: ["settingsPanelAppearance"], focused: "settingsTabAppearance" });
        assert.deepEqual(errors, []);
        await page.close();
    });
});
