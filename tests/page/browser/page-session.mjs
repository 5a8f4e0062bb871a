// The harness comes with the test host; until both are present these suites are skipped, not failed.
export async function loadHarness() {
    try {
        return await import("./harness.mjs");
    } catch (error) {
        if (error?.code === "ERR_MODULE_NOT_FOUND") return null;
        throw error;
    }
}

export const harness = await loadHarness();
export const skipWithoutHarness = harness ? false : "the test host harness is not available";

// Opens the page as a window of the test host with a chosen browser language and a prepared local storage.
// Local storage is shared by every page of the harness's browser, so each session starts from a clean one.

export async function openPage(host, { label = "main", languages = ["en-US"], storage = {}, url = null } = {}) {
    const page = await host.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    // Runs before the page's scripts on every load; the storage is prepared on the first load of this tab only.
    await page.addInitScript(
        ([langs, entries]) => {
            Object.defineProperty(Navigator.prototype, "languages", { get: () => langs, configurable: true });
            Object.defineProperty(Navigator.prototype, "language", { get: () => langs[0], configurable: true });
            if (sessionStorage.getItem("kestrova-test-seeded")) return;
            sessionStorage.setItem("kestrova-test-seeded", "1");
            localStorage.clear();
            for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        },
        [languages, storage],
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
