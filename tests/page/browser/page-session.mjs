import { after, before } from "node:test";
import { startHost } from "./harness.mjs";

// One test host per suite, started before its first test and closed after its last; the returned object
// stands for the running host.
export function suiteHost() {
    let host = null;
    before(async () => {
        host = await startHost();
    });
    after(async () => {
        await host?.close();
    });
    return new Proxy({}, { get: (_, key) => host[key] });
}

// Opens the page as a window of the test host with a chosen browser language and a prepared local storage.
// Local storage is shared by every page of the harness's browser, so each session starts from a clean one.

// The first-start onboarding and the intro tour count as done unless a test sets their keys to null.
// prepare(page) runs before the first load, for init scripts and clocks of a test's own.
export async function openPage(host, { label = "main", languages = ["en-US"], storage = {}, url = null, prepare = null } = {}) {
    const page = await host.context.newPage();
    if (prepare) await prepare(page);
    const errors = [];
    // KESTROVA_PAGE_STACKS=1 prints each page error's stack, to find where a message came from.
    page.on("pageerror", (e) => {
        errors.push(e.message);
        if (process.env.KESTROVA_PAGE_STACKS) console.error(e.stack);
    });
    // Runs before the page's scripts on every load; the storage is prepared on the first load of this tab only.
    await page.addInitScript(
        ([langs, entries]) => {
            Object.defineProperty(Navigator.prototype, "languages", { get: () => langs, configurable: true });
            Object.defineProperty(Navigator.prototype, "language", { get: () => langs[0], configurable: true });
            if (sessionStorage.getItem("kestrova-test-seeded")) return;
            sessionStorage.setItem("kestrova-test-seeded", "1");
            localStorage.clear();
            for (const [k, v] of Object.entries(entries)) if (v !== null) localStorage.setItem(k, v);
        },
        [languages, { onboardingDone: "1", introTourDone: "1", ...storage }],
    );
    const commands = [];
    page.on("request", (r) => {
        const match = /\/__ipc\/([^/?]+)/.exec(r.url());
        if (match) commands.push(decodeURIComponent(match[1]));
    });
    await page.goto(url ?? `${host.base}w/${encodeURIComponent(label)}/`);
    await page.waitForSelector("html[data-page-ready]");
    return { page, errors, commands, storage: () => page.evaluate(() => ({ ...localStorage })) };
}

// Puts what the screen shows of `selector` after the next paint into the page as `window.screenPixels`
// ({ width, height, data } with RGBA bytes), for the probe a test evaluates next.
export async function captureScreenPixels(page, selector) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const png = await page.locator(selector).screenshot();
    await page.evaluate(async (b64) => {
        const image = new Image();
        image.src = `data:image/png;base64,${b64}`;
        await image.decode();
        const c = document.createElement("canvas");
        c.width = image.width;
        c.height = image.height;
        const ctx = c.getContext("2d");
        ctx.drawImage(image, 0, 0);
        window.screenPixels = { width: c.width, height: c.height, data: ctx.getImageData(0, 0, c.width, c.height).data };
    }, png.toString("base64"));
}
