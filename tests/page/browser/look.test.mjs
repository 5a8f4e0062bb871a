// The finished look of the main views in every theme: no control in the browser's default face, icon
// buttons drawn from the page's sprite (or the tree's drawn folder icons), labels that fit their controls, text
// and icons at WCAG AA contrast; and files that cannot be shown
// get the drawn card in the grid and a message in the lightbox.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { contrastFaults } from "./contrast.mjs";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder } from "./sidebar-fixture.mjs";

const THEMES = ["einfachmodern", "brenno", "moosholz", "holzmodern", "pinkplueschmodern", "marblelight", "rainforest"];
const ffmpeg = (...args) => execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args]);

// What is wrong with the visible controls of the page right now, one line per fault.
const controlFaults = (page) =>
    page.evaluate(() => {
        const faults = [];
        const visible = (el) => {
            const r = el.getBoundingClientRect();
            if (r.width < 2 || r.height < 2) return false;
            for (let e = el; e; e = e.parentElement) {
                const s = getComputedStyle(e);
                if (s.display === "none" || s.visibility === "hidden" || Number(s.opacity) === 0) return false;
            }
            return true;
        };
        const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}.${[...el.classList].join(".")}`;
        const symbols = new Set([...document.querySelectorAll(".icon-sprite symbol")].map((s) => `#${s.id}`));
        for (const el of document.querySelectorAll("button, select, input:not([type=range]):not([type=checkbox]):not([type=radio])")) {
            if (!visible(el)) continue;
            const s = getComputedStyle(el);
            // Chromium's own face: an outset or inset bevel, or the light grey button face.
            for (const side of ["Top", "Right", "Bottom", "Left"]) {
                const style = s[`border${side}Style`];
                if (style === "outset" || style === "inset") faults.push(`${name(el)}: default ${style} border`);
            }
            if (el.tagName === "BUTTON" && s.backgroundColor === "rgb(239, 239, 239)") faults.push(`${name(el)}: default button face`);
            if (el.tagName !== "BUTTON") continue;
            const text = el.textContent.trim();
            const uses = [...el.querySelectorAll("svg use")].map((u) => u.getAttribute("href"));
            if (!text && !el.querySelector("img, .profile-avatar, .theme-swatch, span")) {
                // A sprite icon, or one of the few drawn icons the folder tree names (paths of its own).
                const drawn = el.querySelector("svg.icon path");
                if (uses.length === 0 && !drawn) faults.push(`${name(el)}: an empty button without a sprite icon`);
            }
            for (const href of uses) if (href?.startsWith("#i-") && !symbols.has(href)) faults.push(`${name(el)}: ${href} is not in the sprite`);
            if (text && s.textOverflow !== "ellipsis" && el.scrollWidth > el.clientWidth + 1 && s.overflowX !== "visible")
                faults.push(`${name(el)}: "${text}" overflows`);
        }
        // A count stands apart from the name it belongs to.
        for (const count of document.querySelectorAll(".folder-item .folder-count, .folder-root-action .folder-count")) {
            if (!visible(count)) continue;
            const name = count.parentElement.querySelector(".folder-name, .folder-root-name");
            if (name && count.getBoundingClientRect().left < name.getBoundingClientRect().right) faults.push(`count "${count.textContent}" touches its name`);
        }
        return faults;
    });

describe("finished look", () => {
    const host = suiteHost();
    let root;
    before(async () => {
        root = path.join(await mkdtemp(path.join(tmpdir(), "kestrova-look-")), "Pictures");
        for (const [folder, n] of [["Familie", 2], ["2023-03 Berlin", 2], ["2023-03 Berlin/Tag 2", 1]]) {
            await mkdir(path.join(root, folder), { recursive: true });
            for (let i = 0; i < n; i++) ffmpeg("-f", "lavfi", "-i", `testsrc=size=${320 + i * 40}x240`, "-frames:v", "1", path.join(root, folder, `bild-${i}.jpg`));
            // A place on the first picture of each folder, so the lightbox shows its map on the dark panel.
            execFileSync("exiftool", ["-q", "-overwrite_original", "-GPSLatitude=52.52", "-GPSLatitudeRef=N", "-GPSLongitude=13.40", "-GPSLongitudeRef=E", path.join(root, folder, "bild-0.jpg")]);
        }
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "libvpx-vp9", path.join(root, "clip.webm"));
    });
    after(async () => {
        if (root) await rm(path.dirname(root), { recursive: true, force: true });
    });

    test("the main views in each of the seven themes show no default control, only sprite icons and readable text", async () => {
        for (const theme of THEMES) {
            const { page, errors } = await openPage(host, { storage: { appTheme: theme } });
            await page.setViewportSize({ width: 1400, height: 860 });
            const views = {};
            const look = async (view) => {
                views[view] = [...(await controlFaults(page)), ...(await contrastFaults(page))];
            };
            await look("start");
            // In a 1000 px window the version text is shortened instead of running under the profile button.
            await page.setViewportSize({ width: 1000, height: 860 });
            await page.waitForFunction(() => document.getElementById("appVersion").textContent);
            const header = await page.evaluate(() => ({
                version: Math.round(document.getElementById("appVersion").getBoundingClientRect().right),
                actions: Math.round(document.querySelector(".header-actions").getBoundingClientRect().left),
            }));
            assert.ok(header.version <= header.actions, `${theme}: the version runs under the header's buttons (${JSON.stringify(header)})`);
            await page.setViewportSize({ width: 1400, height: 860 });
            await addFolder(host, page, root);
            await page.waitForSelector(".folder-item .folder-count");
            await page.hover(".library-item");
            await look("library and tree");
            // In a 1400 px window the duplicate search stays beside the filters, not on a row of its own.
            const row = await page.evaluate(() => {
                const box = (id) => document.getElementById(id).getBoundingClientRect();
                const [button, filters] = [box("duplicatesBtn"), box("galleryFilterControls")];
                return { button: [button.top, button.bottom], filters: [filters.top, filters.bottom] };
            });
            assert.ok(row.button[0] < row.filters[1] && row.button[1] > row.filters[0], `${theme}: the duplicate search wraps (${JSON.stringify(row)})`);
            await page.click('[data-mode="timeline"]');
            await page.waitForSelector(".gallery-item");
            // Two rows at 1400 px: the switches beside the context, the filters and actions together below.
            const rows = await page.evaluate(() => {
                const top = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().top);
                const mid = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return Math.round((r.top + r.bottom) / 2); };
                return { context: top(".gallery-header-context"), granularity: top("#timelineGranularity"), search: mid(".search-box"), sort: mid("#sortSelect"), duplicates: mid("#duplicatesBtn") };
            });
            assert.ok(rows.granularity - rows.context < 20, `${theme}: the timeline switches sit beside the context (${JSON.stringify(rows)})`);
            assert.ok(Math.abs(rows.search - rows.sort) < 6 && Math.abs(rows.sort - rows.duplicates) < 6, `${theme}: the timeline's filters share one row (${JSON.stringify(rows)})`);
            await look("timeline");
            await page.click('[data-mode="folders"]');
            await page.click("#formatFilterTrigger");
            await page.waitForSelector("#formatFilterPopover:not([hidden])");
            await look("filters");
            await page.keyboard.press("Escape");
            // The places arrive with the background EXIF pass and its rescan.
            await page.waitForFunction(() => window.KestrovaPage.state.shownFiles.some((f) => typeof f.latitude === "number"), null, { timeout: 30000 });
            await page.click('.gallery-item[data-path$="bild-0.jpg"]');
            await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth > 0);
            await page.waitForSelector("#lightboxLocation .map-heading", { state: "visible" });
            await look("lightbox");
            await page.click("#lightboxRotate");
            await look("lightbox turned");
            await page.click("#lightboxImageEditor");
            await page.waitForSelector("#imageEditorFrame:not([hidden])");
            await look("image editor");
            await page.keyboard.press("Escape");
            await page.keyboard.press("Escape");
            await page.click('.gallery-item[data-path$="clip.webm"]');
            await page.waitForSelector("#lightboxVideoView:not([hidden])");
            await look("video");
            await page.keyboard.press("Escape");
            await page.waitForFunction(() => !window.KestrovaPage.lightbox.isOpen());
            await page.hover(".library-item");
            await page.click(".library-item .folder-visibility-button");
            await page.waitForSelector("#folderVisibilityDialog .folder-visibility-action");
            await look("private area");
            // Label and description of a choice stand on lines of their own.
            const stacked = await page.$eval("#folderVisibilityDialog .folder-visibility-action", (b) => {
                const [strong, span] = [b.querySelector("strong"), b.querySelector("span")];
                return span.getBoundingClientRect().top >= strong.getBoundingClientRect().bottom - 1;
            });
            assert.ok(stacked, `${theme}: a choice's description sits below its label`);
            await page.click("#folderVisibilityDialog .folder-visibility-close");
            await page.click("#profileSwitcherBtn");
            await page.waitForSelector("#profileMenu:not([hidden])");
            const menu = await page.evaluate(() => {
                const b = document.getElementById("profileSwitcherBtn").getBoundingClientRect();
                const m = document.getElementById("profileMenu").getBoundingClientRect();
                return { below: m.top >= b.bottom, buttonTop: b.top, position: getComputedStyle(document.getElementById("profileMenu")).position };
            });
            assert.deepEqual([menu.below, menu.position], [true, "absolute"], `${theme}: the profile menu opens below its button`);
            await look("profile menu");
            await page.keyboard.press("Escape");
            await page.mouse.click(560, 60);
            await page.click("#settingsBtn");
            await page.waitForSelector("#settingsModal.active");
            await look("settings");
            for (const [view, faults] of Object.entries(views)) assert.deepEqual(faults, [], `${theme} · ${view}`);
            assert.deepEqual(errors, [], theme);
            await page.close();
        }
    });
});

describe("files that cannot be shown", () => {
    const host = suiteHost();
    let dir;
    before(async () => {
        dir = await mkdtemp(path.join(tmpdir(), "kestrova-broken-"));
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", path.join(dir, "good.jpg"));
        const good = await readFile(path.join(dir, "good.jpg"));
        await writeFile(path.join(dir, "empty.jpg"), "");
        await writeFile(path.join(dir, "text.jpg"), "this is a letter, not a picture\n".repeat(40));
        await writeFile(path.join(dir, "cut.jpg"), good.subarray(0, 200));
    });
    after(async () => {
        if (dir) await rm(dir, { recursive: true, force: true });
    });

    test("an empty file, one with a foreign signature and a cut-off one never stay broken or loading", async () => {
        const { page, errors } = await openPage(host);
        await addFolder(host, page, dir);
        const tile = (name) => `.gallery-item[data-path$="${name}"] img`;
        // A tile whose thumbnail and file both failed shows the drawn card, never the broken-image mark.
        for (const name of ["empty.jpg", "text.jpg"]) {
            await page.waitForFunction((sel) => {
                const img = document.querySelector(sel);
                return img?.complete && img.naturalWidth > 0 && img.getAttribute("src").startsWith("data:image/svg+xml");
            }, tile(name), { timeout: 20000 });
        }
        await page.waitForFunction((sel) => document.querySelector(sel)?.complete && document.querySelector(sel).naturalWidth > 0, tile("cut.jpg"), { timeout: 20000 });

        const cases = [
            { name: "empty.jpg", shown: false },
            { name: "text.jpg", shown: false },
            { name: "cut.jpg", shown: null }, // the engine may draw what it has
            { name: "good.jpg", shown: true },
        ];
        for (const { name, shown } of cases) {
            await page.evaluate(() => window.KestrovaPage.lightbox.isOpen() && document.getElementById("lightboxClose").click());
            await page.click(`.gallery-item[data-path$="${name}"]`);
            const result = await page.waitForFunction(() => {
                const img = document.getElementById("lightboxImage");
                const error = document.getElementById("lightboxImageError");
                const dims = document.querySelector('#imageInfo [data-info-key="dimensions"] .info-value')?.textContent;
                if (!error.hidden) return { failed: true, message: error.textContent, dims };
                if (img.complete && img.naturalWidth > 0 && !document.getElementById("lightbox").classList.contains("image-pending")) return { failed: false, dims };
                return null;
            }, null, { timeout: 20000 }).then((h) => h.jsonValue());
            if (shown === false) assert.deepEqual(result, { failed: true, message: "The image could not be loaded.", dims: "Not available" }, name);
            if (shown === true) assert.deepEqual(result, { failed: false, dims: "320 × 240 px" }, name);
            if (shown === null) assert.notEqual(result.dims, "Loading…", name);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a picture that loads late never shows under the entry stepped to", async () => {
        const { page } = await openPage(host);
        await addFolder(host, page, dir);
        let release;
        const held = new Promise((r) => (release = r));
        await page.route("**/__file/**", async (route) => {
            if (route.request().url().includes("text.jpg")) await held;
            await route.continue();
        });
        await page.evaluate(() => {
            const files = window.KestrovaPage.state.shownFiles.filter((f) => /good|text/.test(f.name)).sort((a, b) => (a.name < b.name ? -1 : 1));
            window.KestrovaPage.lightbox.open({ files, index: 0 });
        });
        await page.waitForFunction(() => document.getElementById("lightboxImage").naturalWidth === 320);
        await page.click("#lightboxNext");
        const canvas = await page.evaluate(() => getComputedStyle(document.getElementById("lightboxSourceCanvas")).visibility);
        assert.equal(canvas, "hidden", "the previous picture is hidden while the next one loads");
        release();
        await page.waitForSelector("#lightboxImageError:not([hidden])");
        await page.close();
    });
});
