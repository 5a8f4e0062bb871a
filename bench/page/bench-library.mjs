// A library on disk for the page benches: hard links to a few noise JPEGs in folders of 100
// (`/f<k>/img<i>.jpg`), so a million files cost directory entries rather than image data, and each path
// still gets a thumbnail of its own.
import { execFileSync } from "node:child_process";
import { link, mkdir } from "node:fs/promises";
import path from "node:path";

const SOURCES = 32;

// Links files made..n-1 (a bigger size reuses the files of a smaller one); returns the library folder.
export async function makeBenchLibrary(root, n, made = 0) {
    const sources = path.join(root, "sources");
    const library = path.join(root, "library");
    if (made === 0) {
        await mkdir(sources, { recursive: true });
        for (let k = 0; k < SOURCES; k += 1) {
            execFileSync("vips", ["gaussnoise", path.join(sources, `s${k}.jpg`), "384", "288", "--mean", String(64 + 4 * k), "--sigma", "30"]);
        }
    }
    for (let i = made; i < n; i += 1) {
        const folder = path.join(library, `f${Math.floor(i / 100)}`);
        if (i % 100 === 0) await mkdir(folder, { recursive: true });
        await link(path.join(sources, `s${i % SOURCES}.jpg`), path.join(folder, `img${i}.jpg`));
    }
    return library;
}

// Opens the folder as a library root through the folder dialog, as the user would.
export async function openBenchLibrary(host, page, library) {
    await host.queueDialog("folder", library);
    const picked = await host.invoke(page, "open_folder_dialog", {});
    const added = await host.invoke(page, "add_library_folder", { path: picked.value ?? library });
    if (!added.ok) throw new Error(added.error);
}
