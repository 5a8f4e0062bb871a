// Shared steps of the sidebar suites: real temporary folders, command capture with bodies, and waits.
import { mkdir, mkdtemp, readdir, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

// A folder tree of small files: { "a.jpg": "", "sub/inner/b.png": "" }.
export async function makeTree(root, files) {
    for (const rel of files) {
        const file = path.join(root, rel);
        await mkdir(path.dirname(file), { recursive: true });
        await writeFile(file, "x");
    }
}

export async function tempRoot() {
    const dir = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-sidebar-")));
    return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

// Every command this page sends, with its argument object.
export function recordCalls(page) {
    const calls = [];
    page.on("request", (r) => {
        const match = /\/__ipc\/([^/?]+)/.exec(r.url());
        if (!match) return;
        let args = null;
        try {
            args = JSON.parse(r.postData() || "null");
        } catch {
            args = r.postData();
        }
        calls.push({ command: decodeURIComponent(match[1]), args });
    });
    return {
        all: calls,
        of: (command) => calls.filter((c) => c.command === command),
        clear: () => calls.splice(0),
    };
}

// A page of a host that had this folder open before shows it again on start; only the gallery of the scan this
// click starts counts, or a test would act on the old one while the new scan replaces it.
export async function addFolder(host, page, folder) {
    await host.queueDialog("folder", folder);
    const shown = await page.evaluateHandle(() => window.KestrovaPage?.state.galleryData ?? null);
    await page.click("#openFolderBtn");
    await page.waitForFunction(
        ([p, old]) => {
            const { currentLibraryFolder, galleryData } = window.KestrovaPage.state;
            return currentLibraryFolder === p && galleryData?.folderStructure && galleryData !== old;
        },
        [folder, shown],
    );
    await shown.dispose();
}

export const toastTexts = (page) => page.$$eval(".toast-notification", (els) => els.map((e) => e.textContent));

// A scan answer of a real folder in the native answer's shape, for answers a test hands the page itself
// (for example one held back and delivered late).
export async function galleryDataOf(dir) {
    const images = {};
    const walk = async (abs, rel) => {
        const node = { name: rel === "/" ? path.basename(dir) : path.basename(abs), path: rel, children: [] };
        const entries = (await readdir(abs, { withFileTypes: true })).sort((a, b) => a.name.localeCompare(b.name));
        for (const e of entries) {
            const childRel = rel === "/" ? e.name : `${rel}/${e.name}`;
            if (e.isDirectory()) node.children.push(await walk(path.join(abs, e.name), childRel));
            else (images[rel] ??= []).push({ path: childRel.replace(/^\//, ""), name: e.name, modifiedAt: 1 });
        }
        return node;
    };
    const folderStructure = await walk(dir, "/");
    return { folderStructure, images, exifPending: 0 };
}
