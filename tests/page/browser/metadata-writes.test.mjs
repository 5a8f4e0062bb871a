import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, realpath, rm, utimes } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, recordCalls, toastTexts } from "./sidebar-fixture.mjs";

const exif = (file, ...tags) => execFileSync("exiftool", ["-s3", ...tags, file]).toString().trim();

function picture(file) {
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", file]);
}

const jobsSettled = (page) => page.waitForRequest((r) => r.url().endsWith("/__ipc/pregenerate_thumbnails"), { timeout: 30000 });
const consentText = (page) => page.evaluate(() => ({ title: document.getElementById("consentTitle").textContent, body: document.getElementById("consentBody").textContent }));
const consentShown = (page) => page.waitForSelector("#consentModal.active");
async function answerConsent(page, yes) {
    await consentShown(page);
    const text = await consentText(page);
    await page.click(yes ? "#consentConfirmBtn" : "#consentCancelBtn");
    // The next question may follow at once: wait until this one is gone.
    await page.waitForFunction((title) => !document.getElementById("consentModal").classList.contains("active") || document.getElementById("consentTitle").textContent !== title, text.title);
    return text;
}

describe("the write flow into originals through the real commands", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-writes-")));
        for (const name of ["a.jpg", "b.jpg", "<img src=x onerror=alert(1)>.jpg"]) picture(path.join(folder, name));
        for (const name of ["c.gif", "d.gif", "e.gif"]) picture(path.join(folder, name));
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    test("warning, preflight of five with three refused, write of two with their revisions, undo twice", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        const opened = jobsSettled(page);
        await addFolder(host, page, folder);
        await opened;
        const before = await readFile(path.join(folder, "a.jpg"));
        const map = Object.fromEntries(["a.jpg", "b.jpg", "c.gif", "d.gif", "e.gif"].map((p) => [p, { tags: ["Berg"], description: "See" }]));

        // The safe road at the warning writes nothing.
        let pending = page.evaluate((m) => window.KestrovaPage.metadata.writeMetadataToOriginals(m), map);
        const warning = await answerConsent(page, false);
        assert.equal(await pending, undefined);
        assert.equal(warning.title, "⚠️ EXPERT FEATURE: original files will be modified");
        assert.match(warning.body, /^The recommended safe path is a new image copy\. You selected embedding into original files instead\./);
        assert.match(warning.body, /It is not a substitute for an independent backup\.$/);
        assert.equal(await page.locator("#consentConfirmBtn").textContent(), "I understand the risk · open preflight");
        assert.equal(calls.of("preflight_metadata_write").length, 0);

        pending = page.evaluate((m) => window.KestrovaPage.metadata.writeMetadataToOriginals(m), map);
        await answerConsent(page, true);
        const final = await answerConsent(page, true);
        const answer = await pending;
        assert.equal(final.title, "Final preflight before writing originals");
        assert.match(final.body, /^2 original file\(s\) are scheduled for writing\./);
        assert.match(final.body, /3 file\(s\) will be skipped due to errors or an unsupported format\./);
        const [preflight] = calls.of("preflight_metadata_write");
        const [write] = calls.of("write_metadata_expert");
        assert.deepEqual(Object.keys(write.args.metadataMap).sort(), ["a.jpg", "b.jpg"]);
        assert.deepEqual(Object.keys(write.args.expectedRevisions).sort(), ["a.jpg", "b.jpg"]);
        assert.ok(preflight);
        assert.equal(answer.successCount, 2);
        assert.equal(exif(path.join(folder, "a.jpg"), "-XMP-dc:Subject"), "Berg");
        const written = await readFile(path.join(folder, "a.jpg"));

        // Undo restores the state before; a second undo restores the state the first one saved.
        pending = page.evaluate(() => window.KestrovaPage.metadata.undoLastMetadataWrite());
        await answerConsent(page, true);
        await pending;
        assert.deepEqual(await readFile(path.join(folder, "a.jpg")), before);
        assert.ok((await toastTexts(page)).includes("2 original file(s) restored."));
        pending = page.evaluate(() => window.KestrovaPage.metadata.undoLastMetadataWrite());
        await answerConsent(page, true);
        await pending;
        assert.deepEqual(await readFile(path.join(folder, "a.jpg")), written);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("without the warning the confirmation still shows; a file changed in between gives its error", async () => {
        const { page, errors } = await openPage(host);
        const opened = jobsSettled(page);
        await addFolder(host, page, folder);
        await opened;
        await page.evaluate(() => window.KestrovaPage.writeProfileSetting("expertMetadataWarningDisabled", "1"));
        const pending = page.evaluate(() =>
            window.KestrovaPage.metadata.writeMetadataToOriginals({ "b.jpg": { description: "Neu" } }).then(
                (r) => ({ ok: r }),
                (e) => ({ error: e.message }),
            ),
        );
        await consentShown(page);
        assert.equal((await consentText(page)).title, "Final preflight before writing originals");
        const later = new Date(Date.now() + 60000);
        await utimes(path.join(folder, "b.jpg"), later, later);
        await answerConsent(page, true);
        assert.deepEqual(await pending, { error: "Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben." });
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("with ratings synchronised a star rating is written as XMP after preflight and confirmation", async () => {
        const { page, errors } = await openPage(host);
        const opened = jobsSettled(page);
        await addFolder(host, page, folder);
        await opened;
        await page.evaluate(() => {
            window.KestrovaPage.writeProfileSetting("syncRatingsToOriginal", "1");
            window.KestrovaPage.writeProfileSetting("expertMetadataWarningDisabled", "0");
        });
        const index = await page.evaluate(() => window.KestrovaPage.state.shownFiles.findIndex((f) => f.path.endsWith("onerror=alert(1)>.jpg")));
        assert.ok(index >= 0);
        await page.evaluate((i) => window.KestrovaPage.lightbox.open({ files: window.KestrovaPage.state.shownFiles, index: i }), index);
        await page.waitForSelector("#lightbox.active, .lightbox.active").catch(() => {});
        await page.keyboard.press("4");
        assert.equal((await answerConsent(page, true)).title, "⚠️ EXPERT FEATURE: original files will be modified");
        assert.equal((await answerConsent(page, true)).title, "Final preflight before writing originals");
        await page.waitForSelector(".toast-notification >> text=Rating saved locally and as XMP in the backed-up original.", { timeout: 20000 });
        assert.equal(exif(path.join(folder, "<img src=x onerror=alert(1)>.jpg"), "-XMP-xmp:Rating"), "4");
        assert.deepEqual(errors, []);
        await page.close();
    });
});
