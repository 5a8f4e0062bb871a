import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { tempRoot } from "./sidebar-fixture.mjs";

const FIRST_START = { onboardingDone: null, introTourDone: null };
const visibleStep = (page) => page.evaluate(() => [...document.querySelectorAll("#onboardingModal [data-step]")].filter((s) => !s.hidden).map((s) => s.dataset.step));
const tourShown = (page) =>
    page.evaluate(() => ({
        open: !!document.querySelector(".intro-tour"),
        progress: document.querySelector(".intro-tour-progress")?.textContent ?? null,
        next: document.querySelector(".intro-tour-next")?.textContent ?? null,
        focused: document.activeElement?.className ?? null,
    }));

describe("onboarding and intro tour", () => {
    const host = suiteHost();

    test("a folder picked in the onboarding is named as text, enables Continue, and the tour follows the finish", async () => {
        const root = await tempRoot();
        const { mkdir } = await import("node:fs/promises");
        // A slash cannot be part of a folder name here, so the markup is an opening tag alone.
        const folder = `${root.dir}/<b onclick=alert(1)>x`;
        await mkdir(folder);
        try {
            const { page, errors } = await openPage(host, { storage: FIRST_START });
            assert.equal(await page.evaluate(() => document.getElementById("onboardingModal").classList.contains("active")), true);
            assert.deepEqual(await visibleStep(page), ["1"]);
            await page.keyboard.press("Escape");
            await page.click("#onboardingModal", { position: { x: 3, y: 3 } });
            assert.deepEqual(await visibleStep(page), ["1"], "Escape and the backdrop do nothing");
            await page.click('#onboardingModal [data-step="1"] [data-goto="2"]');
            assert.equal(await page.isDisabled("#onboardingFolderNextBtn"), true);

            await host.queueDialog("folder", null);
            await page.click("#onboardingPickFolderBtn");
            await page.waitForFunction(() => document.getElementById("onboardingFolderStatus").textContent !== "");
            assert.equal(await page.textContent("#onboardingFolderStatus"), "No folder selected — you can add one later with “Add folder”.");

            await host.queueDialog("folder", folder);
            await page.click("#onboardingPickFolderBtn");
            await page.waitForFunction(() => document.getElementById("onboardingFolderStatus").textContent.startsWith("✅"));
            assert.equal(await page.textContent("#onboardingFolderStatus"), "✅ “<b onclick=alert(1)>x” added — scanning is already running in the background.");
            assert.equal(await page.evaluate(() => document.querySelectorAll("#onboardingFolderStatus b").length), 0);
            assert.equal(await page.isDisabled("#onboardingFolderNextBtn"), false);

            // Linux build: the analysis button is hidden or shown by capability; step 3 appears only with local AI.
            const ai = await page.evaluate(() => window.KestrovaPage.state.platformCapabilities.localAiBackends);
            await page.click("#onboardingFolderNextBtn");
            if (ai) {
                await page.waitForFunction(() => document.getElementById("onboardingAiHint").textContent !== "", null, { timeout: 15000 });
                await page.click("#onboardingDoneBtn");
            }
            assert.equal(await page.evaluate(() => localStorage.getItem("onboardingDone")), "1");
            await page.waitForSelector(".intro-tour");
            const analyzeHidden = await page.evaluate(() => document.getElementById("analyzeBtn").hidden);
            const steps = analyzeHidden ? 4 : 5;
            assert.deepEqual(await tourShown(page), { open: true, progress: `Step 1 of ${steps}`, next: "Next", focused: "intro-tour-card" });
            for (let i = 1; i < steps; i++) await page.keyboard.press("ArrowRight");
            assert.equal((await tourShown(page)).next, "Let’s go");
            assert.equal(await page.isHidden(".intro-tour-ring"), true, "the photo step has no target");
            await page.click(".intro-tour-next");
            assert.equal((await tourShown(page)).open, false);
            assert.equal(await page.evaluate(() => localStorage.getItem("introTourDone")), "1");
            assert.equal(await page.evaluate(() => window.KestrovaPage.startIntroTour()), false, "a done tour does not return by itself");
            assert.equal(await page.evaluate(() => window.KestrovaPage.startIntroTour({ force: true })), true);
            await page.keyboard.press("Escape");
            assert.equal((await tourShown(page)).open, false);
            assert.deepEqual(errors, []);
            await page.close();
        } finally {
            await root.remove();
        }
    });

    test("a start with a library folder never shows the onboarding; the tour counts four steps without the analysis button", async () => {
        const { page } = await openPage(host, { storage: FIRST_START });
        // The previous test's folder is still in the library of this host.
        assert.equal(await page.evaluate(() => document.getElementById("onboardingModal").classList.contains("active")), false);
        assert.equal(await page.evaluate(() => localStorage.getItem("onboardingDone")), "1");
        await page.evaluate(() => (document.getElementById("analyzeBtn").hidden = true));
        assert.equal(await page.evaluate(() => window.KestrovaPage.startIntroTour()), true);
        assert.equal((await tourShown(page)).progress, "Step 1 of 4");
        await page.mouse.click(1000, 650);
        assert.equal((await tourShown(page)).open, false, "a click on the dimmed area skips");
        assert.equal(await page.evaluate(() => localStorage.getItem("introTourDone")), "1");
        await page.close();
    });
});
