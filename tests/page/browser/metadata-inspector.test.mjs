import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, recordCalls, toastTexts } from "./sidebar-fixture.mjs";

const HOSTILE = "<img src=x onerror=alert(1)>.jpg";

function picture(file) {
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", file]);
}

const jobsSettled = (page) => page.waitForRequest((r) => r.url().endsWith("/__ipc/pregenerate_thumbnails"), { timeout: 30000 });

async function openFolder(host, folder) {
    const session = await openPage(host);
    const opened = jobsSettled(session.page);
    await addFolder(host, session.page, folder);
    await opened;
    return session;
}

async function showInLightbox(page, name) {
    const index = await page.evaluate((n) => window.KestrovaPage.state.shownFiles.findIndex((f) => f.path === n), name);
    assert.ok(index >= 0, name);
    await page.evaluate((i) => window.KestrovaPage.lightbox.open({ files: window.KestrovaPage.state.shownFiles, index: i }), index);
    await page.waitForSelector("#lightbox.active");
}

const inspectorOpen = (page) => page.evaluate(() => window.KestrovaPage.metadataInspector.isOpen());
const bodyShown = (page) => page.waitForSelector("#metadataInspectorBody:not([hidden])");
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

describe("the metadata inspector and its keywords editor on real files", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-inspector-")));
        picture(path.join(folder, HOSTILE));
        picture(path.join(folder, "plain.jpg"));
        execFileSync("exiftool", [
            "-q",
            "-overwrite_original",
            "-XMP-dc:Subject=<b>x</b>",
            "-XMP-dc:Description=Ein See",
            "-XMP-xmp:Rating=3",
            "-EXIF:Make=Canon",
            "-EXIF:Model=EOS R5",
            "-EXIF:UserComment=Exif note",
            path.join(folder, HOSTILE),
        ]);
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    test("sections read from the file show as text; the raw filter; Escape closes only the inspector", async () => {
        const { page, errors } = await openFolder(host, folder);
        await showInLightbox(page, HOSTILE);
        await page.click("#lightboxMetadataInspector");
        await bodyShown(page);
        assert.equal(await page.locator("#metadataInspectorLoading").isHidden(), true);

        const body = "#metadataInspectorBody";
        assert.equal(await page.locator(`${body} img, ${body} b`).count(), 0, "names and values never become markup");
        assert.deepEqual(await texts(page, `${body} .metadata-inspector-xmp .metadata-inspector-chip`), ["<b>x</b>"]);
        assert.deepEqual(await texts(page, `${body} .metadata-inspector-local .metadata-inspector-empty`), ["No content is stored for this image in Kestrova yet."]);
        const verdict = page.locator(`${body} .metadata-inspector-verdict`);
        assert.equal(await verdict.getAttribute("class"), "metadata-inspector-verdict");
        assert.match(await verdict.textContent(), /^✓ Embedded content metadata found/);
        const facts = await texts(page, `${body} .metadata-inspector-facts dd`);
        assert.deepEqual(facts.slice(0, 3), [HOSTILE, "JPG · image/jpeg", "64 × 48 px"]);
        assert.ok(facts.includes("Canon EOS R5"));
        // Caption without an alt text: it feeds the alt-text section, not the other rows.
        assert.deepEqual(await texts(page, `${body} .metadata-inspector-alt dd`), ["Ein See"]);
        assert.deepEqual(await texts(page, `${body} .metadata-inspector-other dd`), ["Exif note", "3 / 5"]);
        assert.deepEqual(await texts(page, `${body} .metadata-inspector-file-tags .metadata-inspector-empty`), [
            "No file tags are set. This is independent of the XMP keywords above.",
        ]);
        assert.deepEqual(
            await texts(page, `${body} h3`),
            [
                "Stored in Kestrova",
                "Embedded in the image file",
                "Alt text for CMS and accessibility",
                "Embedded image keywords (XMP)",
                "Additional IPTC keyword field",
                "Other embedded metadata",
                "File tags (file manager)",
            ],
        );

        await page.click(`${body} .metadata-inspector-raw summary`);
        const rows = () =>
            page.$$eval(`${body} .metadata-inspector-table tbody tr:not(.metadata-inspector-no-match)`, (els) =>
                els.map((e) => ({ text: [...e.cells].map((c) => c.textContent).join(" "), shown: !e.hidden })),
            );
        const all = await rows();
        assert.match(await page.locator(`${body} .metadata-inspector-raw summary`).textContent(), new RegExp(`^Technical raw view \\(${all.length} fields\\)$`));
        assert.ok(all.some((r) => r.text.startsWith("EXIF In(0) Make Canon")));
        await page.fill(`${body} .metadata-inspector-filter`, " EXIF ");
        const filtered = await rows();
        assert.ok(filtered.some((r) => r.shown) && filtered.some((r) => !r.shown));
        for (const r of filtered) assert.equal(r.shown, r.text.toLowerCase().includes("exif"), r.text);
        assert.equal(await page.locator(`${body} .metadata-inspector-no-match`).isHidden(), true);
        await page.fill(`${body} .metadata-inspector-filter`, "no such field");
        assert.equal(await page.locator(`${body} .metadata-inspector-no-match`).textContent(), "No matching fields.");
        // Widening the filter again brings back every row it hid on the way.
        await page.fill(`${body} .metadata-inspector-filter`, "exif");
        await page.fill(`${body} .metadata-inspector-filter`, "");
        assert.deepEqual(await rows(), all);
        assert.equal(await page.locator(`${body} .metadata-inspector-no-match`).isHidden(), true);

        // The lightbox's keys stand still while the inspector is open; Escape closes the inspector alone.
        await page.focus("#metadataInspectorClose");
        await page.keyboard.press("ArrowRight");
        await page.keyboard.press("Escape");
        assert.equal(await inspectorOpen(page), false);
        assert.equal(await page.locator("#metadataInspectorModal").getAttribute("aria-hidden"), "true");
        assert.equal(await page.locator("#lightbox.active").count(), 1);
        assert.equal(await page.evaluate(() => window.KestrovaPage.lightbox.currentItem()?.path), HOSTILE);
        assert.equal(await page.evaluate(() => document.activeElement?.id), "lightboxMetadataInspector");
        await page.keyboard.press("Escape");
        assert.equal(await page.locator("#lightbox.active").count(), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the editor saves three keywords and a null description; a dirty editor asks and stays on no", async () => {
        const { page, errors } = await openFolder(host, folder);
        const calls = recordCalls(page);
        await showInLightbox(page, "plain.jpg");
        await page.click("#lightboxMetadataInspector");
        await bodyShown(page);
        const verdict = page.locator("#metadataInspectorBody .metadata-inspector-verdict");
        assert.equal(await verdict.getAttribute("class"), "metadata-inspector-verdict is-empty");
        assert.match(await verdict.textContent(), /Kestrova found no supported embedded content fields in this file\.$/);

        await page.click(".metadata-inspector-edit-button");
        assert.equal(await page.evaluate(() => document.activeElement?.tagName), "TEXTAREA");
        // Unchanged: closing asks nothing. Cancel brings the list back.
        await page.click(".metadata-inspector-editor .secondary-btn");
        assert.equal(await page.locator(".metadata-inspector-editor").count(), 0);
        assert.equal(await page.evaluate(() => document.activeElement?.className), "metadata-inspector-edit-button secondary-btn");

        await page.click(".metadata-inspector-edit-button");
        const [keywords, description] = await page.locator(".metadata-inspector-editor textarea").all();
        await keywords.fill(" a, b ,, c ");
        await description.fill("   ");
        await page.click(".metadata-inspector-editor button[type=submit]");
        await page.waitForSelector(".toast-notification >> text=Saved in Kestrova.");
        assert.deepEqual(calls.of("save_tags").map((c) => c.args), [
            { basePath: folder, cacheData: { "plain.jpg": { tags: ["a", "b", "c"], description: null, text: null } } },
        ]);
        const records = JSON.parse(await readFile(path.join(folder, ".doverizoriv-cache.json"), "utf8"));
        assert.deepEqual(records["plain.jpg"].tags, ["a", "b", "c"]);
        assert.equal(records["plain.jpg"].description ?? null, null);
        // The gallery, the lightbox and the inspector show the new keywords.
        assert.deepEqual(await page.evaluate(() => window.KestrovaPage.state.shownFiles.find((f) => f.path === "plain.jpg").tags), ["a", "b", "c"]);
        assert.deepEqual(await texts(page, "#lightboxTags .tag"), ["a", "b", "c"]);
        assert.deepEqual(await texts(page, ".metadata-inspector-local .metadata-inspector-chip"), ["a", "b", "c"]);
        assert.match(await page.locator(".metadata-inspector-verdict").textContent(), /The Kestrova content shown above exists but has not been embedded/);
        assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("metadata-inspector-edit-button")), true);

        await page.click(".metadata-inspector-edit-button");
        await page.locator(".metadata-inspector-editor textarea").first().fill("a, b");
        const asked = async (n) => {
            while ((await host.dialogs()).filter((d) => d.kind === "confirm").length < n) await new Promise((resolve) => setTimeout(resolve, 20));
        };
        // Escape and the close button both ask; on no the inspector, the lightbox and the text stay.
        await host.queueDialog("confirm", false);
        await page.keyboard.press("Escape");
        await asked(1);
        await host.queueDialog("confirm", false);
        await page.click("#metadataInspectorClose");
        await asked(2);
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
        assert.equal(await inspectorOpen(page), true);
        assert.equal(await page.locator("#lightbox.active").count(), 1);
        assert.equal(await page.locator(".metadata-inspector-editor textarea").first().inputValue(), "a, b");
        await host.queueDialog("confirm", true);
        await page.click("#metadataInspectorClose");
        await page.waitForFunction(() => !window.KestrovaPage.metadataInspector.isOpen());
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a late answer of an earlier opening is dropped; a refusal shows in the error line", async () => {
        const { page, errors } = await openFolder(host, folder);
        // The lightbox's panorama check reads the same report once its picture has loaded: let it pass
        // first, so only the inspector's requests are held.
        const panoramaLooked = page.waitForResponse((r) => r.url().endsWith("/__ipc/inspect_image_metadata"));
        await showInLightbox(page, "plain.jpg");
        await panoramaLooked;
        const held = [];
        await page.route("**/__ipc/inspect_image_metadata", (route) => held.push(route));
        const waitHeld = async (n) => {
            while (held.length < n) await new Promise((resolve) => setTimeout(resolve, 20));
        };
        await page.click("#lightboxMetadataInspector");
        await waitHeld(1);
        assert.equal(await page.locator("#metadataInspectorLoading").textContent(), "Reading image metadata…");
        await page.click("#metadataInspectorClose");
        await page.click("#lightboxMetadataInspector");
        await waitHeld(2);
        const first = page.waitForResponse((r) => r.url().endsWith("/__ipc/inspect_image_metadata"));
        await held[0].continue();
        await first;
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
        assert.equal(await page.locator("#metadataInspectorBody").isHidden(), true, "the first opening's answer is not shown");
        assert.equal(await page.locator("#metadataInspectorLoading").isVisible(), true);
        await held[1].continue();
        await bodyShown(page);
        await page.click("#metadataInspectorClose");

        await page.click("#lightboxMetadataInspector");
        await waitHeld(3);
        await held[2].fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "Der Metadaten-Viewer unterstützt nur Bilddateien." });
        await page.waitForSelector("#metadataInspectorError:not([hidden])");
        assert.equal(await page.locator("#metadataInspectorError").textContent(), "Image metadata could not be read: Der Metadaten-Viewer unterstützt nur Bilddateien.");
        assert.equal(await page.locator("#metadataInspectorLoading").isHidden(), true);
        assert.equal(await inspectorOpen(page), true);
        assert.deepEqual(errors, []);
        assert.deepEqual(await toastTexts(page), []);
        await page.close();
    });
    test("a decorative picture's stored alt texts show as deliberately empty", async () => {
        const deco = path.join(folder, "deco");
        await mkdir(deco);
        picture(path.join(deco, "deco.jpg"));
        const marketing = { template: "alt-text", usage: "decorative", tone: "", terminology: "", context: "", de: "", en: "", status: "approved", generatedAt: 1, revisions: [] };
        await writeFile(path.join(deco, ".doverizoriv-cache.json"), JSON.stringify({ "deco.jpg": { tags: ["Muster"], marketing } }));
        const { page, errors } = await openFolder(host, deco);
        await showInLightbox(page, "deco.jpg");
        await page.click("#lightboxMetadataInspector");
        await bodyShown(page);
        const rows = await page.$$eval(".metadata-inspector-local dt", (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
        assert.deepEqual(rows, [
            ["Image keywords", "Muster"],
            ["Alt text German", "(deliberately empty for decorative image)"],
            ["Alt text English", "(deliberately empty for decorative image)"],
            ["Review status", "Approved"],
        ]);
        assert.match(await page.locator(".metadata-inspector-verdict").textContent(), /The Kestrova content shown above exists/);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the metadata dialog runs its opener's actions, closes by its buttons and says file tags stay unchanged", async () => {
        const { page, errors } = await openPage(host);
        await page.evaluate(() => {
            window.copiesAsked = 0;
            window.KestrovaPage.metadataDialog.open({ copies: () => (window.copiesAsked += 1) });
        });
        assert.equal(await page.locator("#metadataModal.active").count(), 1);
        assert.deepEqual(await texts(page, "#metadataModal .metadata-modal-note"), [
            "The recommended action creates new image copies with the reviewed content. Originals remain unchanged. Drafts remain untouched.",
            "Keywords are embedded as XMP image metadata and, where supported by the format, also as IPTC. They are not file-manager tags; those remain unchanged.",
        ]);
        assert.equal(await page.locator("#metadataExpertWriteBtn").isDisabled(), true, "no original action was given");
        assert.equal(await page.locator("#metadataUndoBtn").isHidden(), true, "no backup run yet");
        await page.click("#metadataSaveAllBtn");
        assert.equal(await page.evaluate(() => window.copiesAsked), 1);
        await page.click("#metadataCancelBtn");
        assert.equal(await page.locator("#metadataModal.active").count(), 0);
        // The expert button runs the opener's action; its question is answered over the dialog.
        await page.evaluate(() =>
            window.KestrovaPage.metadataDialog.open({ originals: () => (window.asked = window.KestrovaPage.metadata.confirmExpertMetadataWrite()) }),
        );
        await page.click("#metadataModal .metadata-expert summary");
        await page.click("#metadataExpertWriteBtn");
        await page.click("#consentCancelBtn");
        assert.equal(await page.evaluate(() => window.asked), false);
        await page.click("#metadataCloseBtn");
        assert.equal(await page.locator("#metadataModal.active").count(), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
