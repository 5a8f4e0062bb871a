import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";

const thumbnailState = (page) =>
    page.evaluate(() => ({
        attr: document.documentElement.getAttribute("data-gallery-size"),
        size: document.documentElement.style.getPropertyValue("--gallery-thumbnail-size"),
        stored: localStorage.getItem("profile:default:galleryThumbnailSize"),
    }));

const lastToast = (page) => page.evaluate(() => [...document.querySelectorAll(".toast-notification")].at(-1)?.textContent ?? null);

describe("page state and per-profile storage", () => {
    const host = suiteHost();

    test("a bare sort from before profiles moves under the default profile and is normalised", async () => {
        const { page, storage } = await openPage(host, { languages: ["de-DE"], storage: { gallerySort: "date-old" } });
        const select = await page.evaluate(() => {
            const s = document.getElementById("sortSelect");
            return { value: s.value, text: s.selectedOptions[0].textContent };
        });
        assert.deepEqual(select, { value: "date-captured-old", text: "Aufnahme · Älteste" });
        assert.equal((await storage())["profile:default:gallerySort"], "date-old", "copied as stored");
        await page.selectOption("#sortSelect", "rating");
        assert.equal((await storage())["profile:default:gallerySort"], "rating");
        await page.close();

        const unknown = await openPage(host, { storage: { "profile:default:gallerySort": "size-desc" } });
        assert.equal(await unknown.page.evaluate(() => document.getElementById("sortSelect").value), "date-captured-new");
        await unknown.page.close();
    });

    test("thumbnail size keys step by 24 within 88..420, reset, and stored junk means the default", async () => {
        const { page } = await openPage(host, { languages: ["de-DE"], storage: { "profile:default:galleryThumbnailSize": "400" } });
        assert.deepEqual(await thumbnailState(page), { attr: "custom", size: "400px", stored: "400" });
        await page.keyboard.press("Control+Equal");
        assert.deepEqual(await thumbnailState(page), { attr: "custom", size: "420px", stored: "420" });
        assert.equal(await lastToast(page), "Vorschaubilder: 420 px");
        await page.keyboard.press("Control+Equal");
        assert.equal((await thumbnailState(page)).stored, "420", "stays at the maximum");
        await page.keyboard.press("Control+Minus");
        assert.equal((await thumbnailState(page)).stored, "396");
        await page.keyboard.press("Control+Digit0");
        assert.deepEqual(await thumbnailState(page), { attr: null, size: "", stored: null });
        assert.equal(await lastToast(page), "Vorschaubilder: Standardgröße");

        await page.click("#settingsBtn");
        await page.keyboard.press("Control+Equal");
        assert.equal((await thumbnailState(page)).stored, null, "ignored while a dialog is open");
        await page.close();

        for (const junk of ["0", "gross", "-10"]) {
            const opened = await openPage(host, { storage: { "profile:default:galleryThumbnailSize": junk } });
            assert.equal((await thumbnailState(opened.page)).attr, null, junk);
            await opened.page.close();
        }
    });

    test("the sidebar splitter keeps strictly between 150 and 800 px and stores the width per profile", async () => {
        const { page, storage } = await openPage(host, { storage: { "profile:default:sidebarWidth": "320px" } });
        const width = () => page.evaluate(() => Math.round(document.querySelector(".sidebar").getBoundingClientRect().width));
        assert.equal(await width(), 320);
        const box = await page.locator("#sidebarSplitter").boundingBox();
        const y = box.y + box.height / 2;
        const x = box.x + box.width / 2;
        const drag = async (dx) => {
            await page.mouse.move(x, y);
            await page.mouse.down();
            await page.mouse.move(x + dx, y, { steps: 1 });
            await page.mouse.up();
        };
        await drag(-170);
        assert.equal(await width(), 320, "150 px exactly leaves the width unchanged");
        await drag(-100);
        assert.equal(await width(), 220);
        assert.equal((await storage())["profile:default:sidebarWidth"], "220px");
        await page.focus("#sidebarSplitter");
        await page.keyboard.press("ArrowRight");
        assert.equal(await width(), 244);
        assert.equal((await storage())["profile:default:sidebarWidth"], "244px");
        await page.close();
    });

    test("confirmations are awaited, messages are not", async () => {
        const { page } = await openPage(host);
        await host.queueDialog("confirm", true);
        await host.queueDialog("confirm", false);
        const answers = await page.evaluate(async () => {
            const order = [];
            const first = window.KestrovaPage.askConfirmation("Profil wirklich löschen?").then((a) => order.push(`first ${a}`));
            order.push("asked");
            await first;
            order.push(`second ${await window.KestrovaPage.askConfirmation("Entwurf verwerfen?")}`);
            order.push(`unprepared ${await window.KestrovaPage.askConfirmation("Noch eine Frage?")}`);
            return order;
        });
        assert.deepEqual(answers, ["asked", "first true", "second false", "unprepared false"]);

        await host.queueDialog("message", null);
        const returned = await page.evaluate(() => {
            const started = performance.now();
            const value = window.KestrovaPage.alert("Fertig.");
            return { value: value ?? null, sync: performance.now() - started < 50 };
        });
        assert.deepEqual(returned, { value: null, sync: true });
        await new Promise((r) => setTimeout(r, 300));
        const asked = (await host.dialogs()).filter((d) => d.window === "main").map((d) => d.kind);
        assert.deepEqual(asked.slice(-4), ["confirm", "confirm", "confirm", "message"]);
        await page.close();
    });

    test("the consent dialog answers true or false, remembers per profile and ignores the backdrop", async () => {
        const { page, storage } = await openPage(host);
        const ask = (remember) =>
            page.evaluate(
                (key) => {
                    window.consent = window.KestrovaPage.showConsentDialog("Schreiben?", "<p>3 Dateien</p>", "Schreiben", "Abbrechen", key, true);
                },
                remember,
            );
        await ask("expertMetadataWarningDisabled");
        const shown = await page.evaluate(() => ({
            open: document.getElementById("consentModal").classList.contains("active"),
            body: document.getElementById("consentBody").innerHTML,
            danger: document.getElementById("consentConfirmBtn").classList.contains("consent-danger-btn"),
            remember: !document.getElementById("consentRememberRow").hidden,
            focused: document.activeElement.id,
        }));
        assert.deepEqual(shown, { open: true, body: "<p>3 Dateien</p>", danger: true, remember: true, focused: "consentConfirmBtn" });
        await page.click("#consentModal", { position: { x: 5, y: 5 } });
        assert.equal(await page.evaluate(() => document.getElementById("consentModal").classList.contains("active")), true);
        await page.check("#consentRemember");
        await page.click("#consentConfirmBtn");
        assert.equal(await page.evaluate(() => window.consent), true);
        assert.equal((await storage())["profile:default:expertMetadataWarningDisabled"], "1");

        await ask(null);
        assert.equal(await page.evaluate(() => document.getElementById("consentRememberRow").hidden), true);
        await page.keyboard.press("Escape");
        assert.equal(await page.evaluate(() => window.consent), false);
        await ask(null);
        await page.click("#consentCancelBtn");
        assert.equal(await page.evaluate(() => window.consent), false);
        await page.close();
    });
});
