import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { addFolder, makeTree, recordCalls, tempRoot, toastTexts } from "./sidebar-fixture.mjs";

describe("library folders and folder opening", () => {
    const host = suiteHost();
    let root;
    before(async () => {
        root = await tempRoot();
        await makeTree(root.dir, ["shared/a.jpg", "shared/sub/b.jpg", "alpha/1.jpg", "beta/2.jpg", "beta/3.jpg", "<b>bold/<i>x &amp;/c.jpg"]);
    });
    after(() => root.remove());

    test("profiles: hue, delete gate, a no-op rename, and a switch that loads the new profile's library", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        assert.equal(await page.$eval("#activeProfileAvatar", (el) => el.style.getPropertyValue("--profile-hue")), "33");
        await addFolder(host, page, path.join(root.dir, "shared"));

        await page.click("#profileSwitcherBtn");
        await page.click("#manageProfilesBtn");
        const lone = await page.$eval(".profile-row.active .profile-delete-btn", (b) => ({ disabled: b.disabled, title: b.title }));
        assert.deepEqual(lone, { disabled: true, title: "Switch to another profile before deleting" });

        const name = await page.$eval(".profile-row.active .profile-row-name", (el) => el.textContent);
        await page.click(".profile-row.active .profile-row-actions button:nth-child(1)");
        await page.fill(".text-prompt-input", `  ${name}  `);
        await page.click(".text-prompt-ok");
        await page.waitForSelector(".text-prompt-modal", { state: "detached" });
        assert.equal(calls.of("rename_profile").length, 0);

        await page.fill("#newProfileName", "Zweit");
        await Promise.all([page.waitForEvent("load"), page.click("#createProfileBtn")]);
        await page.waitForSelector("html[data-page-ready]");
        const after = await page.evaluate(() => ({
            profile: document.getElementById("activeProfileName").textContent,
            items: document.querySelectorAll("#libraryList .library-item").length,
            empty: document.querySelector("#libraryList .library-empty")?.textContent ?? null,
            rows: [...document.querySelectorAll(".profile-row")].map((r) => ({
                active: r.classList.contains("active"),
                disabled: r.querySelector(".profile-delete-btn").disabled,
            })),
        }));
        assert.equal(after.profile, "Zweit");
        assert.equal(after.items, 0, "the new profile's library is empty");
        assert.equal(after.empty, "No folders yet — add one with ＋");
        assert.deepEqual(after.rows, [{ active: false, disabled: false }, { active: true, disabled: true }]);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("another profile's folder: an overlap is refused, the exact folder moves after asking", async () => {
        // The previous test left the window in the second profile; "shared" belongs to the first.
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        await host.queueDialog("folder", path.join(root.dir, "shared", "sub"));
        await page.click("#openFolderBtn");
        await page.waitForFunction(() => document.querySelector(".toast-notification.error"));
        const refused = (await toastTexts(page)).join("\n");
        assert.match(refused, /^This folder overlaps with “.*shared” in the “.+” profile\. Parent and child folders cannot be moved automatically between profiles\.$/m);
        assert.equal(calls.of("add_library_folder").length + calls.of("move_library_folder_to_active_profile").length, 0);
        assert.equal(await page.$$eval("#libraryList .library-item", (l) => l.length), 0);

        await host.queueDialog("folder", path.join(root.dir, "shared"));
        await host.queueDialog("confirm", true);
        await page.click("#openFolderBtn");
        await page.waitForSelector("#libraryList .library-item.active");
        assert.ok((await toastTexts(page)).some((t) => /^“shared” was moved from “.+” to “Zweit”\.$/.test(t)));
        const asked = (await host.dialogs()).filter((d) => d.kind === "confirm");
        assert.ok(asked.length >= 1);
        assert.equal(calls.of("move_library_folder_to_active_profile").length, 1);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a bootstrap folder that cannot be opened falls back to the last active one only when allowed", async () => {
        const missing = path.join(root.dir, "not-there");
        // The window is in the second profile now, whose last active folder is "shared".
        for (const [auto, want] of [[true, path.join(root.dir, "shared")], [false, null]]) {
            const page = await host.context.newPage();
            await page.route("**/__ipc/get_window_bootstrap", (route) =>
                route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ label: "main", initialFolder: missing, autoOpenLastActive: auto }) }),
            );
            const calls = recordCalls(page);
            await page.goto(`${host.base}w/main/`);
            await page.waitForSelector("html[data-page-ready]");
            await new Promise((r) => setTimeout(r, 300));
            const opened = calls.of("set_active_library_folder").map((c) => c.args.path);
            assert.deepEqual(opened, want ? [want] : [], `autoOpenLastActive ${auto}`);
            await page.close();
        }
    });

    test("names from disk are shown as text, and a folder opens in a new window of its own", async () => {
        const folder = path.join(root.dir, "<b>bold");
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        await addFolder(host, page, folder);
        await page.click('#folderList .folder-item[data-path="/<i>x &amp;"] .folder-name');
        await page.click(`#libraryList .library-item[data-path="${folder}"] .folder-visibility-button`);
        const seen = await page.evaluate(() => ({
            item: document.querySelector("#libraryList .library-item.active .library-item-name").textContent,
            row: document.querySelector("#folderList .folder-item .folder-name").textContent,
            crumbs: [...document.querySelectorAll("#currentFolder .folder-breadcrumb-segment")].map((e) => e.textContent),
            dialog: document.getElementById("folderVisibilityTitle").textContent,
            path: document.querySelector("#folderVisibilityDialog .folder-visibility-path").textContent,
            // Any element made from a name would show up here.
            markup: document.querySelectorAll("#libraryList b, #folderList i, #currentFolder b, #currentFolder i, #folderVisibilityDialog b").length,
        }));
        assert.deepEqual(seen, { item: "<b>bold", row: "<i>x &amp;", crumbs: ["<b>bold", "<i>x &amp;"], dialog: "<b>bold", path: folder, markup: 0 });
        await page.click("#folderVisibilityDialog .folder-visibility-close");

        const created = page.waitForResponse((r) => r.url().endsWith("/__ipc/create_gallery_window"));
        await page.click(`#libraryList .library-item[data-path="${folder}"] .library-new-window-btn`);
        const label = await (await created).json();
        assert.deepEqual(calls.of("create_gallery_window").map((c) => c.args), [{ initialFolder: folder }]);
        assert.match(label, /^gallery-\d+$/);
        const second = await openPage(host, { label });
        await second.page.waitForFunction((p) => window.KestrovaPage.state.currentLibraryFolder === p && window.KestrovaPage.state.galleryData?.folderStructure, folder);
        assert.deepEqual(errors, []);
        assert.deepEqual(second.errors, []);
        await second.page.close();
        await page.close();
    });
});
