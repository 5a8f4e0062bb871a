// The picture import against the test host's real commands: the scripted desktop answers the file picker.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdir, mkdtemp, readdir, readFile, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder } from "./sidebar-fixture.mjs";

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
