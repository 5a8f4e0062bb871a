import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";

const WEB = new URL("../../../web/", import.meta.url);

describe("page start-up", () => {
    const host = suiteHost();

    test("in the shell: build info, linux platform, bootstrap, and no macOS window integration", async () => {
        const { page, errors, commands } = await openPage(host);
        const info = (await host.invoke(page, "get_app_build_info", {})).value;
        assert.deepEqual(commands.slice(0, 3), ["get_app_build_info", "get_platform_capabilities", "get_window_bootstrap"]);
        const shown = await page.evaluate(() => ({
            version: document.getElementById("appVersion").textContent,
            tooltip: document.getElementById("appVersion").title,
            platform: document.documentElement.dataset.platform,
            flavor: document.documentElement.dataset.buildFlavor,
            classes: document.documentElement.className,
            label: window.KestrovaPage.state.windowBootstrap.label,
            inShell: window.KestrovaPage.state.inShell,
            welcome: document.querySelector("#galleryGrid .gallery-welcome")?.textContent ?? null,
            headerPadding: getComputedStyle(document.querySelector(".header")).paddingLeft,
        }));
        assert.equal(shown.inShell, true);
        assert.equal(shown.platform, "linux");
        assert.equal(shown.flavor, info.flavor);
        assert.ok(shown.version.startsWith(`v${info.version}`), shown.version);
        assert.ok(shown.tooltip.includes(`Version ${info.version}, build ${info.buildNumber}`), shown.tooltip);
        assert.equal(shown.label, "main");
        assert.ok(shown.welcome, "the welcome text is shown");
        assert.doesNotMatch(shown.classes, /macos-titlebar-overlay|windows-platform|ios-platform/);
        assert.equal(shown.headerPadding, "20px");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("each window reads its own bootstrap", async () => {
        const { page } = await openPage(host, { label: "gallery-3" });
        assert.equal(await page.evaluate(() => window.KestrovaPage.state.windowBootstrap.label), "gallery-3");
        await page.close();
    });

    test("outside the shell: warning line, one default profile, no command calls", async () => {
        // A plain web server's origin: the same files, but no shell behind them.
        const origin = "http://plain-browser.test/";
        await host.context.route(`${origin}**`, async (route) => {
            const path = new URL(route.request().url()).pathname.replace(/^\//, "") || "index.html";
            if (path.startsWith("__")) return route.fulfill({ status: 404, body: "" });
            try {
                const body = await readFile(new URL(path, WEB));
                const type = path.endsWith(".js") ? "text/javascript" : path.endsWith(".css") ? "text/css" : path.endsWith(".png") ? "image/png" : "text/html";
                return route.fulfill({ status: 200, contentType: type, body });
            } catch {
                return route.fulfill({ status: 404, body: "" });
            }
        });
        const { page, errors, commands } = await openPage(host, { url: `${origin}index.html`, languages: ["de-DE"] });
        const shown = await page.evaluate(() => ({
            warning: document.querySelector("#galleryGrid .gallery-warning")?.textContent ?? null,
            profile: document.getElementById("activeProfileName").textContent,
            profiles: window.KestrovaPage.state.profileState.profiles.length,
            selectDisabled: document.getElementById("selectImagesBtn").disabled,
            version: document.getElementById("appVersion").textContent,
        }));
        assert.match(shown.warning, /^⚠️ Kestrova muss in seiner Desktop-Anwendung laufen/);
        assert.equal(shown.profile, "Standardprofil");
        assert.equal(shown.profiles, 1);
        assert.equal(shown.selectDisabled, true);
        assert.equal(shown.version, "v6.0.3");
        assert.deepEqual(commands, []);
        assert.deepEqual(errors, []);
        await page.close();
        await host.context.unroute(`${origin}**`);
    });
});
