import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { recordCalls, toastTexts } from "./sidebar-fixture.mjs";

const shownTab = (page) =>
    page.evaluate(() => ({
        tab: document.querySelector(".settings-tab.active")?.dataset.settingsTab,
        panels: [...document.querySelectorAll(".settings-panel")].filter((p) => !p.hidden).map((p) => p.id),
        focused: document.activeElement?.id,
        save: !document.getElementById("settingsSaveBtn").hidden,
        close: !document.getElementById("previewCacheClose").hidden,
    }));
const dialogOpen = (page) => page.evaluate(() => document.getElementById("settingsModal").classList.contains("active"));
const themeNow = (page) => page.evaluate(() => document.body.getAttribute("data-theme"));
const nativeMaps = async (host, page) => (await host.invoke(page, "get_map_settings", { profileId: "default" })).value;
// A save by another party with the token the page holds, so the page's own token turns stale.
async function staleTheToken(host, page, settings) {
    const current = await nativeMaps(host, page);
    const r = await host.invoke(page, "set_map_settings", { profileId: "default", expectedToken: current.token, settings });
    assert.equal(r.ok, true, r.error);
}
const waitForToast = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll(".toast-notification")].some((e) => e.textContent === t), text);

describe("settings dialog", () => {
    const host = suiteHost();

    test("tabs move with the keys, the storage tab shows only Close, and the active tab survives a reload", async () => {
        const { page, errors } = await openPage(host);
        await page.click("#settingsBtn");
        assert.deepEqual(await shownTab(page), { tab: "appearance", panels: ["settingsPanelAppearance"], focused: "settingsTabAppearance", save: true, close: false });
        const steps = [
            ["ArrowLeft", "feedback"],
            ["ArrowRight", "appearance"],
            ["End", "feedback"],
            ["Home", "appearance"],
            ["ArrowRight", "maps"],
        ];
        for (const [key, tab] of steps) {
            await page.keyboard.press(key);
            const shown = await shownTab(page);
            assert.equal(shown.tab, tab, key);
            assert.equal(shown.focused, `settingsTab${tab[0].toUpperCase()}${tab.slice(1)}`, key);
        }
        await page.click("#settingsTabStorage");
        assert.deepEqual(await shownTab(page), { tab: "storage", panels: ["settingsPanelStorage"], focused: "settingsTabStorage", save: false, close: true });
        await page.click("#previewCacheClose");
        assert.equal(await dialogOpen(page), false);
        await page.reload();
        await page.waitForSelector("html[data-page-ready]");
        await page.click("#settingsBtn");
        assert.equal((await shownTab(page)).tab, "storage");
        assert.equal(await page.evaluate(() => document.getElementById("settingsTabAppearance").textContent), "Appearance");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a previewed theme reverts on cancel, Escape, the backdrop and a save from the Maps tab", async () => {
        const { page } = await openPage(host, { storage: { appTheme: "marblelight", settingsActiveTab: "appearance" } });
        const ways = {
            cancel: () => page.click("#settingsCancelBtn"),
            escape: () => page.keyboard.press("Escape"),
            backdrop: () => page.click("#settingsModal", { position: { x: 5, y: 5 } }),
            "maps save": async () => {
                await page.click("#settingsTabMaps");
                await page.click("#settingsSaveBtn");
            },
        };
        for (const [way, close] of Object.entries(ways)) {
            await page.click("#settingsBtn");
            await page.click("#settingsTabAppearance");
            await page.click('[data-app-theme="moosholz"]');
            assert.equal(await themeNow(page), "moosholz", way);
            await close();
            await page.waitForFunction(() => !document.getElementById("settingsModal").classList.contains("active"));
            assert.equal(await themeNow(page), "marblelight", way);
            assert.equal(await page.evaluate(() => localStorage.getItem("appTheme")), "marblelight", way);
        }
        await page.close();
    });

    test("a Maps save is stored natively; a stale token shows the failure, reloads, and the next save succeeds", async () => {
        const { page } = await openPage(host, { storage: { settingsActiveTab: "maps" } });
        const calls = recordCalls(page);
        await page.click("#settingsBtn");
        const form = () =>
            page.evaluate(() => ({
                online: document.getElementById("mapOnlineAllowed").checked,
                provider: document.getElementById("mapProvider").disabled,
                autos: ["mapAutoLoadLibrary", "mapAutoLoadPhoto"].map((id) => [document.getElementById(id).checked, document.getElementById(id).disabled]),
            }));
        assert.deepEqual(await form(), { online: false, provider: true, autos: [[false, true], [false, true]] });
        await page.check("#mapOnlineAllowed");
        await page.check("#mapAutoLoadLibrary");
        await page.check("#mapAutoLoadPhoto");
        await page.uncheck("#mapOnlineAllowed");
        await page.check("#mapOnlineAllowed");
        assert.deepEqual(await form(), { online: true, provider: false, autos: [[false, false], [false, false]] }, "re-allowing leaves the automatic options off");
        await page.check("#mapAutoLoadLibrary");
        const before = await nativeMaps(host, page);
        await page.click("#settingsSaveBtn");
        await waitForToast(page, "Map settings saved.");
        assert.equal(await dialogOpen(page), false);
        const saved = await nativeMaps(host, page);
        assert.deepEqual([saved.onlineAllowed, saved.autoLibrary, saved.autoPhoto], [true, true, false]);
        assert.notEqual(saved.token, before.token);
        assert.equal(calls.of("set_map_settings").at(-1).args.expectedToken, before.token);

        await staleTheToken(host, page, { onlineAllowed: true, provider: "osm-standard", autoLibrary: false, autoPhoto: false });
        await page.click("#settingsBtn");
        await page.uncheck("#mapOnlineAllowed");
        calls.clear();
        await page.click("#settingsSaveBtn");
        await waitForToast(page, "Map settings could not be saved. Please reopen settings.");
        await page.waitForFunction(() => document.getElementById("mapOnlineAllowed").checked, null, { timeout: 5000 });
        assert.equal(await dialogOpen(page), true, "a refused save keeps the dialog open");
        assert.ok(calls.of("get_map_settings").length >= 1, "the settings are read again");
        await page.uncheck("#mapOnlineAllowed");
        await page.click("#settingsSaveBtn");
        await waitForToast(page, "Map settings saved.");
        assert.equal((await nativeMaps(host, page)).onlineAllowed, false);
        await page.close();
    });

    test("a refused background map save from another tab is reported and the settings are read again", async () => {
        const { page } = await openPage(host, { storage: { settingsActiveTab: "maps" } });
        await staleTheToken(host, page, { onlineAllowed: true, provider: "osm-standard", autoLibrary: false, autoPhoto: false });
        await page.evaluate(() => window.KestrovaPage.loadMapSettings());
        await page.click("#settingsBtn");
        assert.equal(await page.isChecked("#mapOnlineAllowed"), true);
        await page.uncheck("#mapOnlineAllowed");
        await staleTheToken(host, page, { onlineAllowed: true, provider: "osm-standard", autoLibrary: true, autoPhoto: false });
        const calls = recordCalls(page);
        await page.click("#settingsTabAi");
        await page.click("#settingsSaveBtn");
        await waitForToast(page, "Map settings could not be saved. Please reopen settings.");
        assert.equal(await dialogOpen(page), false, "the dialog still closes");
        assert.ok(calls.of("get_map_settings").length >= 1);
        assert.equal((await nativeMaps(host, page)).onlineAllowed, true, "nothing claims the switch-off went through");
        await page.click("#settingsBtn");
        await page.click("#settingsTabMaps");
        assert.equal(await page.isChecked("#mapOnlineAllowed"), true, "the form shows what is really stored");
        await page.close();
    });

    test("the native change script refills an open form, and a late older answer is dropped", async () => {
        const { page } = await openPage(host, { storage: { settingsActiveTab: "maps" } });
        await staleTheToken(host, page, { onlineAllowed: false, provider: "osm-standard", autoLibrary: false, autoPhoto: false });
        await page.evaluate(() => window.KestrovaPage.loadMapSettings());
        await page.click("#settingsBtn");
        assert.equal(await page.isChecked("#mapOnlineAllowed"), false);
        await staleTheToken(host, page, { onlineAllowed: true, provider: "osm-standard", autoLibrary: false, autoPhoto: true });
        await host.evalScript("main", "MapSettingsChanged");
        await page.waitForFunction(() => document.getElementById("mapOnlineAllowed").checked && document.getElementById("mapAutoLoadPhoto").checked);

        const held = [];
        await page.route(/__ipc\/get_map_settings/, (route) => (held.length === 0 ? held.push(route) : route.continue()));
        const first = page.evaluate(() => window.KestrovaPage.loadMapSettings());
        while (held.length === 0) await new Promise((r) => setImmediate(r));
        await staleTheToken(host, page, { onlineAllowed: false, provider: "osm-standard", autoLibrary: false, autoPhoto: false });
        assert.equal(await page.evaluate(() => window.KestrovaPage.loadMapSettings()), true);
        assert.equal(await page.isChecked("#mapOnlineAllowed"), false);
        await held[0].fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ onlineAllowed: true, provider: "osm-standard", autoLibrary: true, autoPhoto: true, token: "old" }) });
        assert.equal(await first, false, "the older answer is not applied");
        assert.equal(await page.isChecked("#mapOnlineAllowed"), false);
        await page.close();
    });

    test("saving the other tabs stores the model and the metadata boxes, asking before the warning is hidden", async () => {
        const { page } = await openPage(host, { storage: { settingsActiveTab: "ai" } });
        const calls = recordCalls(page);
        await page.click("#settingsBtn");
        assert.equal(await page.inputValue("#lmstudioModelInput"), "qwen3.8-27b-mlx");
        await page.fill("#lmstudioModelInput", "   ");
        await page.click("#settingsSaveBtn");
        await waitForToast(page, "Please enter a model name from Pallad or LM Studio.");
        assert.equal(await dialogOpen(page), true);
        assert.equal(calls.of("set_lmstudio_model").length, 0);

        await page.fill("#lmstudioModelInput", "  my-model@8bit ");
        await page.click("#settingsTabMetadata");
        await page.check("#syncRatingsToOriginalInput");
        await page.check("#expertMetadataWarningDisabledInput");
        await host.queueDialog("confirm", false);
        await page.click("#settingsSaveBtn");
        await waitForToast(page, "✅ Pallad / LM Studio model saved.");
        assert.equal(await dialogOpen(page), false);
        const stored = await page.evaluate(() => ({ ...localStorage }));
        assert.equal(stored["profile:default:lmstudioModel"], "my-model@8bit");
        assert.equal(stored["profile:default:syncRatingsToOriginal"], "1");
        assert.equal(stored["profile:default:expertMetadataWarningDisabled"], "0", "a no keeps the warning");
        assert.deepEqual(calls.of("set_lmstudio_model").map((c) => c.args), [{ model: "my-model@8bit" }]);
        assert.equal((await host.invoke(page, "get_lmstudio_model", {})).value, "my-model@8bit");
        assert.equal((await host.dialogs()).filter((d) => d.kind === "confirm").length, 1);

        await page.click("#settingsBtn");
        assert.equal(await page.inputValue("#lmstudioModelInput"), "my-model@8bit");
        await page.check("#expertMetadataWarningDisabledInput");
        await host.queueDialog("confirm", true);
        await page.click("#settingsSaveBtn");
        await page.waitForFunction(() => localStorage.getItem("profile:default:expertMetadataWarningDisabled") === "1");
        await page.close();
    });
});
