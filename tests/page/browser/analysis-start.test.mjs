import assert from "node:assert/strict";
import { mkdtemp, realpath, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { hostArgs, modelKey, openFolder, pictureFolder, silentOrigin, startDouble } from "./analysis-fixture.mjs";
import { addFolder, recordCalls } from "./sidebar-fixture.mjs";
import { openPage } from "./page-session.mjs";

const card = (page) =>
    page.evaluate(() => ({
        state: document.getElementById("analysisStartProviderCard").dataset.state,
        provider: document.getElementById("analysisStartProvider").textContent,
        status: document.getElementById("analysisStartStatus").textContent,
        description: document.getElementById("analysisOptionDescription").disabled,
        marketing: document.getElementById("analysisOptionMarketing").disabled,
        ocr: document.getElementById("analysisOptionOcr").disabled,
        confirm: document.getElementById("analysisStartConfirmBtn").textContent,
        confirmDisabled: document.getElementById("analysisStartConfirmBtn").disabled,
    }));
const settledCard = async (page) => {
    await page.waitForFunction(() => document.getElementById("analysisStartProviderCard").dataset.state !== "checking", null, { timeout: 20000 });
    return card(page);
};
const openStart = (page, paths) => page.evaluate((p) => window.KestrovaPage.analysis.openAnalysisStart(p ?? undefined), paths ?? null);
const THREE = ["a.jpg", "b.jpg", "c.jpg"];

describe("the start dialog against the model servers' double", () => {
    let lmstudio;
    let host;
    let pictures;
    before(async () => {
        lmstudio = await startDouble(["--models", "m1,<b>m</b>", "--chat", "OK"]);
        host = await startHost({ hostArgs: hostArgs({ lmstudio: lmstudio.origin, ollama: await silentOrigin() }) });
        pictures = await pictureFolder(THREE);
    });
    after(async () => {
        await host?.close();
        await lmstudio?.close();
        await pictures?.remove();
    });

    test("an empty view offers the scope choices with nothing to start", async () => {
        const empty = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-ai-empty-")));
        const { page, errors } = await openPage(host, { storage: { [modelKey]: "m1" } });
        await addFolder(host, page, empty);
        await openStart(page);
        await settledCard(page);
        const scope = await page.evaluate(() => ({
            choices: !document.getElementById("analysisScopeChoices").hidden,
            useView: document.getElementById("analysisUseView").disabled,
            line: document.getElementById("analysisStartScope").textContent,
            focused: document.activeElement?.id,
        }));
        assert.deepEqual(scope, { choices: true, useView: true, line: "Which images would you like to start with?", focused: "analysisChooseImagesBtn" });
        assert.equal((await card(page)).confirmDisabled, true);
        await page.click("#analysisStartCloseBtn");
        assert.equal(await page.locator("#analysisStartModal.active").count(), 0);
        assert.deepEqual(errors, []);
        await page.close();
        await rm(empty, { recursive: true, force: true });
    });

    test("a compatible model is ready; the view's images and the content brief drive the start button", async () => {
        const { page, errors } = await openFolder(host, pictures.dir, { storage: { [modelKey]: "m1" } });
        await openStart(page);
        let shown = await settledCard(page);
        assert.equal(shown.state, "ready");
        assert.equal(shown.provider, "Pallad / LM Studio · m1");
        assert.deepEqual([shown.description, shown.marketing, shown.ocr], [false, false, false]);
        assert.equal(shown.confirmDisabled, true);
        await page.check("#analysisUseView");
        shown = await card(page);
        assert.deepEqual([shown.confirm, shown.confirmDisabled], ["Analyze these 3 images", false]);

        // Alt text for a functional image needs its context.
        await page.check("#analysisOptionMarketing");
        await page.selectOption("#marketingTemplate", "alt-text");
        await page.selectOption("#marketingUsage", "functional");
        assert.equal((await card(page)).confirmDisabled, true);
        await page.fill("#marketingContext", "Button zum Warenkorb");
        assert.equal((await card(page)).confirmDisabled, false);
        await page.selectOption("#marketingTemplate", "product");
        assert.equal(await page.locator("#marketingUsageLabel").isHidden(), true);
        await page.keyboard.press("Escape");
        assert.equal(await page.locator("#analysisStartModal.active").count(), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a model the server does not offer stays selected as a disabled first option; the card asks for a variant", async () => {
        const { page, errors } = await openFolder(host, pictures.dir, { storage: { [modelKey]: "qwen3.8-27b-mlx" } });
        await openStart(page, THREE);
        const shown = await settledCard(page);
        assert.equal(shown.state, "error");
        assert.equal(shown.provider, "Choose a model variant");
        assert.notEqual(shown.status, "");
        assert.deepEqual([shown.description, shown.marketing, shown.ocr], [true, true, false]);
        await page.waitForFunction(() => document.getElementById("analysisModelSelect").options.length > 0);
        const picker = await page.evaluate(() => {
            const select = document.getElementById("analysisModelSelect");
            return {
                value: select.value,
                options: [...select.options].map((o) => [o.textContent, o.disabled]),
                elements: select.querySelectorAll("b").length,
            };
        });
        assert.deepEqual(picker, {
            value: "qwen3.8-27b-mlx",
            options: [["qwen3.8-27b-mlx · not offered", true], ["m1", false], ["<b>m</b>", false]],
            elements: 0,
        });

        // Choosing an offered variant switches the native model and checks again.
        await page.selectOption("#analysisModelSelect", "m1");
        await page.waitForFunction(() => document.getElementById("analysisStartProviderCard").dataset.state === "ready", null, { timeout: 20000 });
        assert.equal(await page.evaluate(() => localStorage.getItem("profile:default:lmstudioModel")), "m1");
        assert.equal((await host.invoke(page, "get_lmstudio_model", {})).value, "m1");
        assert.equal((await card(page)).confirm, "Analyze these 3 images");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the settings' picker lists the server's variants and a choice only fills the manual field", async () => {
        const { page, errors } = await openPage(host, { storage: { settingsActiveTab: "ai" } });
        const calls = recordCalls(page);
        await page.click("#settingsBtn");
        // The list marks the manual field's id; an earlier test may have switched the model, so refresh from a known one.
        await page.fill("#lmstudioModelInput", "qwen3.8-27b-mlx");
        await page.click("#settingsModelRefresh");
        await page.waitForFunction(() => document.getElementById("settingsModelSelect").options.length > 0 && !document.getElementById("settingsModelSelect").disabled, null, { timeout: 20000 });
        const options = await page.$$eval("#settingsModelSelect option", (els) => els.map((o) => [o.textContent, o.disabled]));
        assert.deepEqual(options, [["qwen3.8-27b-mlx · not offered", true], ["m1", false], ["<b>m</b>", false]]);
        assert.equal(await page.locator("#settingsModelSelect b").count(), 0);
        await page.selectOption("#settingsModelSelect", "<b>m</b>");
        assert.equal(await page.inputValue("#lmstudioModelInput"), "<b>m</b>");
        assert.equal(calls.of("set_lmstudio_model").length, 0, "nothing is stored before the settings are saved");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("an availability answer for a dialog closed and opened again is dropped", async () => {
        const { page, errors } = await openFolder(host, pictures.dir, { storage: { [modelKey]: "m1" } });
        // Hold the first check until the dialog has been closed and opened again; the second answers normally.
        let first = true;
        let releaseFirst;
        const held = new Promise((resolve) => (releaseFirst = resolve));
        await page.route("**/__ipc/check_ai_availability", async (route) => {
            if (!first) return route.continue();
            first = false;
            await held;
            await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ lmstudio: false, lmstudioCompatible: null, modelAvailable: null, compatibilityError: null, ollama: false, nativeOcr: false, model: "m1" }) });
        });
        await openStart(page, ["a.jpg"]);
        await page.click("#analysisStartCancelBtn");
        await openStart(page, ["a.jpg"]);
        const second = await settledCard(page);
        releaseFirst();
        await page.waitForTimeout(300);
        const after = await card(page);
        assert.equal(second.state, "ready");
        assert.equal(after.state, "ready");
        assert.equal(after.confirm, "Analyze this image");
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("the provider card without LM Studio", () => {
    const cases = [
        { name: "only Ollama", ollama: true, state: "ready", provider: "Ollama", disabled: [false, false, false] },
        { name: "no server", ollama: false, state: "fallback", provider: "No vision AI connected", disabled: [true, true, false] },
    ];
    for (const c of cases) {
        test(c.name, async () => {
            const ollama = c.ollama ? await startDouble(["--ollama-models", "llava:7b"]) : null;
            const host = await startHost({ hostArgs: hostArgs({ lmstudio: await silentOrigin(), ollama: ollama?.origin ?? (await silentOrigin()) }) });
            const pictures = await pictureFolder(THREE);
            try {
                const { page, errors } = await openFolder(host, pictures.dir);
                await openStart(page, THREE);
                const shown = await settledCard(page);
                assert.deepEqual([shown.state, shown.provider], [c.state, c.provider]);
                assert.deepEqual([shown.description, shown.marketing, shown.ocr], c.disabled);
                if (!c.ollama) {
                    assert.equal(shown.status, "Technical tags and local, strictly filtered Tesseract OCR are available.");
                    assert.equal(await page.isChecked("#analysisOptionDescription"), false);
                }
                assert.equal(shown.confirm, "Analyze these 3 images");
                assert.deepEqual(errors, []);
                await page.close();
            } finally {
                await host.close();
                await ollama?.close();
                await pictures.remove();
            }
        });
    }
});
