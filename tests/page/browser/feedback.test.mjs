import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, test } from "node:test";
import { openPage, suiteHost } from "./page-session.mjs";
import { recordCalls, tempRoot, toastTexts } from "./sidebar-fixture.mjs";

describe("feedback and diagnostics", () => {
    const host = suiteHost();

    test("a blank message sends nothing; a send carries the form and the aggregate context", async () => {
        const { page, errors } = await openPage(host, { storage: { settingsActiveTab: "feedback", appTheme: "marblelight" } });
        const calls = recordCalls(page);
        await page.click("#settingsBtn");
        await page.click("#settingsTabAppearance");
        await page.click('[data-app-theme="moosholz"]');
        await page.click("#settingsTabFeedback");
        await page.click("#sendBetaFeedbackBtn");
        assert.equal(await page.evaluate(() => document.body.getAttribute("data-theme")), "marblelight", "the settings close as if cancelled");
        assert.equal(await page.evaluate(() => document.activeElement.id), "betaFeedbackMessage");
        await page.fill("#betaFeedbackMessage", "   \n  ");
        await page.click("#betaFeedbackSendBtn");
        await page.waitForFunction(() => [...document.querySelectorAll(".toast-notification")].some((t) => t.textContent === "Please briefly describe your feedback."));
        assert.equal(calls.of("open_beta_feedback_email").length, 0);

        await host.setWorkspaceAccepting(false);
        await page.selectOption("#betaFeedbackCategory", "idea");
        await page.fill("#betaFeedbackMessage", "  More stars  ");
        await page.fill("#betaFeedbackExpected", " six ");
        await page.click("#betaFeedbackSendBtn");
        await page.waitForFunction(() => !document.getElementById("betaFeedbackSendBtn").disabled && document.querySelectorAll(".toast-notification.error").length >= 2);
        const [sent] = calls.of("open_beta_feedback_email");
        assert.deepEqual(
            { ...sent.args.request, context: Object.keys(sent.args.request.context).sort() },
            {
                category: "idea",
                message: "More stars",
                expectedOutcome: "six",
                includeDiagnostics: true,
                context: ["appBuildNumber", "appVersion", "buildFlavor", "currentViewItemCount", "gitDirty", "gitRevision", "language", "libraryFolderCount", "profileCount", "theme", "timelineGranularity", "totalIndexedItemCount", "viewMode"],
            },
        );
        // A desktop without a mail program: the native refusal is shown unchanged and the dialog stays.
        assert.equal(await page.evaluate(() => document.getElementById("betaFeedbackModal").classList.contains("active")), true);
        assert.deepEqual(await host.opened(), []);

        // With one, the mail goes to the desktop as a mailto: link carrying the form, and the dialog closes.
        await host.setWorkspaceAccepting(true);
        await page.click("#betaFeedbackSendBtn");
        await page.waitForFunction(() => !document.getElementById("betaFeedbackModal").classList.contains("active"));
        const [mail] = await host.opened();
        assert.equal(mail.action, "open");
        const url = new URL(mail.uri);
        assert.equal(url.protocol + url.pathname, "mailto:support@kestrova.app");
        const body = decodeURIComponent(url.search.split("&body=")[1]);
        assert.ok(body.startsWith("Kategorie: idea\n\nFeedback:\nMore stars\n\nErwartetes Ergebnis:\nsix"), body);
        assert.ok(body.includes('"appVersion"'));
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the diagnostics report is written where the save dialog says; a cancelled dialog clears the status", async () => {
        const root = await tempRoot();
        try {
            const { page } = await openPage(host, { storage: { settingsActiveTab: "feedback" } });
            await page.click("#settingsBtn");
            const target = `${root.dir}/report.json`;
            await host.queueDialog("save", target);
            await page.click("#exportBetaDiagnosticsBtn");
            await page.waitForFunction(() => document.getElementById("betaSupportStatus").textContent === "Diagnostic report was saved locally.");
            assert.ok((await toastTexts(page)).includes("✅ Diagnostic report was saved locally."));
            const report = await readFile(target, "utf8");
            assert.ok(report.includes("appVersion"));
            assert.ok(!report.includes(root.dir), "no paths in the report");
            await host.queueDialog("save", null);
            await page.click("#exportBetaDiagnosticsBtn");
            await page.waitForFunction(() => document.getElementById("betaSupportStatus").textContent === "" && !document.getElementById("exportBetaDiagnosticsBtn").disabled);
            await page.close();
        } finally {
            await root.remove();
        }
    });
});
