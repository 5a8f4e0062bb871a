// The picture import against the test host's real commands: the scripted desktop answers the file picker.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdir, mkdtemp, readdir, readFile, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, recordCalls } from "./sidebar-fixture.mjs";

const host = suiteHost();
// The import registers before it opens the picker; its progress says so.
async function untilRunning(page) {
    for (let i = 0; i < 500; i += 1) {
        if ((await host.invoke(page, "apple_photos_progress", {})).value.running) return;
    }
    throw new Error("the import never started");
}
const sha = async (file) => createHash("sha256").update(await readFile(file)).digest("hex");

describe("picture import", () => {
    let page;
    let root;
    before(async () => {
        root = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-import-")));
        await mkdir(path.join(root, "lib"));
        await mkdir(path.join(root, "picked"));
        ({ page } = await openPage(host));
        await addFolder(host, page, path.join(root, "lib"));
    });
    after(async () => {
        await page?.close();
        await rm(root, { recursive: true, force: true });
    });
    const lib = (name) => path.join(root, "lib", name);
    const picked = async (name, bytes = `picture ${name}`) => {
        const file = path.join(root, "picked", name);
        await writeFile(file, bytes);
        return file;
    };

    test("picks get free names, bad names their messages, and existing files stay as they were", async () => {
        await writeFile(lib("IMG_0001.HEIC"), "old one");
        await writeFile(lib("IMG_0001_1.HEIC"), "old two");
        const before = [await sha(lib("IMG_0001.HEIC")), await sha(lib("IMG_0001_1.HEIC"))];
        await host.queueDialog("files", [await picked("IMG_0001.HEIC"), await picked(".hidden.jpg"), await picked("photo.jpe")]);
        const r = await host.invoke(page, "import_apple_photos", { path: path.join(root, "lib") });
        assert.ok(r.ok, r.error);
        assert.deepEqual(r.value, {
            running: false,
            total: 3,
            imported: 1,
            failed: 2,
            cancelled: false,
            errors: ["Invalid photo filename", "Unsupported photo format"],
        });
        assert.equal(await readFile(lib("IMG_0001_2.HEIC"), "utf8"), "picture IMG_0001.HEIC");
        assert.deepEqual([await sha(lib("IMG_0001.HEIC")), await sha(lib("IMG_0001_1.HEIC"))], before);
        assert.ok(!(await readdir(path.join(root, "lib"))).some((n) => n.startsWith(".kestrova-photo-")));
        const asked = (await host.dialogs()).filter((d) => d.kind === "files").pop();
        assert.equal(asked.title, "Bilder importieren");
    });

    test("eleven failures count eleven and list ten", async () => {
        const files = [];
        for (let i = 0; i < 11; i += 1) files.push(await picked(`bad${i}.txt`));
        await host.queueDialog("files", files);
        const r = await host.invoke(page, "import_apple_photos", { path: path.join(root, "lib") });
        assert.equal(r.value.failed, 11);
        assert.equal(r.value.errors.length, 10);
    });

    test("a cancel while the picker is open ends with nothing picked; a second import meanwhile is refused", async () => {
        await host.queueDialog("files", { hold: true });
        const running = host.invoke(page, "import_apple_photos", { path: path.join(root, "lib") });
        const other = await host.page("second");
        await other.waitForFunction(() => true);
        await untilRunning(page);
        const refused = await host.invoke(other, "import_apple_photos", { path: path.join(root, "lib") });
        assert.equal(refused.error, "A picture import is already running.");
        assert.deepEqual((await host.invoke(other, "apple_photos_progress", {})).value.running, false); // not its import
        await host.invoke(other, "cancel_apple_photos_import", {}); // does nothing for another window's import
        await host.invoke(page, "cancel_apple_photos_import", {});
        const r = await running;
        assert.equal(r.value.total, 0);
        assert.equal(r.value.cancelled, true);
        await other.close();
    });

    // The dialog as the user drives it: the destination through the folder picker, the pictures through the
    // file picker. The page's commands are recorded from the moment it opens.
    async function openDialog() {
        const calls = recordCalls(page);
        await page.click("#photosImportBtn");
        await page.waitForSelector(".apple-photos-import-dialog[open] .photos-import-choose:not([hidden])");
        return calls;
    }
    const dialogText = (selector) => page.textContent(`.apple-photos-import-dialog ${selector}`);
    const resultStarts = (prefix) =>
        page.waitForFunction((p) => document.querySelector(".photos-import-result")?.textContent.startsWith(p), prefix);
    async function closeDialog() {
        await page.click(".apple-photos-import-dialog .photos-import-close");
        await page.waitForSelector(".apple-photos-import-dialog", { state: "detached" });
    }

    test("Escape while the picker is open cancels the import and keeps the dialog until it has ended", async () => {
        const calls = await openDialog();
        await host.queueDialog("folder", path.join(root, "lib"));
        await host.queueDialog("files", { hold: true });
        await page.click(".apple-photos-import-dialog .photos-import-choose");
        await untilRunning(page);
        assert.equal(await dialogText(".photos-import-close"), "Cancel");
        await page.keyboard.press("Escape");
        await resultStarts("Cancelled.");
        assert.equal(calls.of("cancel_apple_photos_import").length, 1);
        assert.equal(await dialogText(".photos-import-status"), "Imported: 0 / 0 · Failed: 0");
        assert.equal(await page.isVisible(".apple-photos-import-dialog[open]"), true);
        assert.equal(await page.isEnabled(".apple-photos-import-dialog .photos-import-close"), true);
        assert.equal((await host.invoke(page, "apple_photos_progress", {})).value.running, false);
        assert.deepEqual(calls.of("cancel_thumbnail_preparation"), []);
        await closeDialog();
    });

    test("the folder is opened after a copy, not when every pick failed; the errors are listed", async () => {
        const cases = [
            { picks: ["good.jpg"], status: "Imported: 1 / 1 · Failed: 0", errors: [], opened: 1 },
            {
                picks: ["bad-a.txt", "bad-b.txt"],
                status: "Imported: 0 / 2 · Failed: 2",
                errors: ["Unsupported photo format", "Unsupported photo format"],
                opened: 0,
            },
        ];
        for (const c of cases) {
            const calls = await openDialog();
            await host.queueDialog("folder", path.join(root, "lib"));
            await host.queueDialog("files", await Promise.all(c.picks.map((n) => picked(n))));
            await page.click(".apple-photos-import-dialog .photos-import-choose");
            await resultStarts("Import complete.");
            assert.equal(await dialogText(".photos-import-status"), c.status);
            assert.deepEqual((await dialogText(".photos-import-result")).split("\n").slice(1), c.errors);
            // Opening the folder begins by stopping the old folder's thumbnail work, in the same turn as the result.
            await host.invoke(page, "apple_photos_progress", {});
            assert.equal(calls.of("cancel_thumbnail_preparation").length, c.opened, c.picks.join());
            await closeDialog();
        }
    });

    // Last: the suite's window is gone afterwards.
    test("a closed window stops its import without calling it cancelled", async () => {
        await host.queueDialog("files", { hold: true });
        const running = host.invoke(page, "import_apple_photos", { path: path.join(root, "lib") });
        await untilRunning(page);
        await host.runEvent("window-destroyed", { label: "main" });
        const r = await running;
        assert.ok(r.ok, r.error);
        assert.equal(r.value.cancelled, false);
        assert.equal(r.value.running, false);
    });
});
