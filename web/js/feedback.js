// The feedback dialog and the diagnostics export. Both only prepare: the mail opens in the user's mail
// program, the report is written where the user saves it.

export const MESSAGE_MAX = 8000;
export const EXPECTED_MAX = 2000;
export const CATEGORIES = Object.freeze(["bug", "usability", "performance", "idea", "other"]);

// Aggregates only: no paths, names, tags or texts.
export function collectDiagnosticContext({ buildInfo, language, theme, viewMode, timelineGranularity, libraryFolders, profiles, currentItems, indexedItems }) {
    const count = (n) => (Number.isFinite(n) && n >= 0 ? Math.floor(n) : 0);
    return {
        appVersion: String(buildInfo?.version ?? ""),
        appBuildNumber: String(buildInfo?.buildNumber ?? ""),
        buildFlavor: String(buildInfo?.flavor ?? ""),
        gitRevision: String(buildInfo?.gitRevision ?? ""),
        gitDirty: buildInfo?.gitDirty === true,
        language: String(language ?? ""),
        theme: String(theme ?? ""),
        viewMode: String(viewMode ?? "folders"),
        timelineGranularity: String(timelineGranularity ?? "month"),
        libraryFolderCount: count(libraryFolders),
        profileCount: count(profiles),
        currentViewItemCount: count(currentItems),
        totalIndexedItemCount: count(indexedItems),
    };
}

// deps: doc, tr, state, invokeCommand, showToast, context() -> DiagnosticContext, closeSettings()
export function createFeedback(deps) {
    const { doc, tr, state, showToast } = deps;
    const modal = () => doc.getElementById("betaFeedbackModal");
    const el = (id) => doc.getElementById(id);
    const isOpen = () => modal()?.classList.contains("active") === true;

    function openFeedback() {
        deps.closeSettings();
        modal()?.classList.add("active");
        el("betaFeedbackMessage")?.focus({ preventScroll: true });
    }

    function closeFeedback() {
        modal()?.classList.remove("active");
    }

    async function sendFeedback() {
        if (!state.inShell) {
            showToast(tr("Feedback kann nur aus der Desktop-App vorbereitet werden.", "Feedback can only be prepared from the desktop app."), "error");
            return;
        }
        const message = el("betaFeedbackMessage");
        const text = String(message?.value ?? "").trim();
        if (!text) {
            message?.focus();
            showToast(tr("Bitte beschreibe kurz dein Feedback.", "Please briefly describe your feedback."), "error");
            return;
        }
        const send = el("betaFeedbackSendBtn");
        send.disabled = true;
        try {
            const category = el("betaFeedbackCategory")?.value;
            await deps.invokeCommand("open_beta_feedback_email", {
                request: {
                    category: CATEGORIES.includes(category) ? category : "other",
                    message: text.slice(0, MESSAGE_MAX),
                    expectedOutcome: String(el("betaFeedbackExpected")?.value ?? "").trim().slice(0, EXPECTED_MAX),
                    includeDiagnostics: el("betaFeedbackIncludeDiagnostics")?.checked === true,
                    context: deps.context(),
                },
            });
            closeFeedback();
            el("betaFeedbackForm")?.reset();
            showToast(tr("✅ E-Mail vorbereitet – bitte vor dem Senden prüfen.", "✅ Email prepared — please review it before sending."), "success");
        } catch (error) {
            showToast(String(error), "error", 7000);
        } finally {
            send.disabled = false;
        }
    }

    async function exportDiagnostics() {
        if (!state.inShell) {
            showToast(tr("Der Diagnoseexport ist nur in der Desktop-App verfügbar.", "Diagnostic export is only available in the desktop app."), "error");
            return;
        }
        const button = el("exportBetaDiagnosticsBtn");
        const status = el("betaSupportStatus");
        button.disabled = true;
        status.textContent = tr("Speicherort auswählen…", "Choose where to save…");
        try {
            const path = await deps.invokeCommand("export_beta_diagnostics", { context: deps.context() });
            if (path === null || path === undefined) status.textContent = "";
            else {
                status.textContent = tr("Diagnosebericht wurde lokal gespeichert.", "Diagnostic report was saved locally.");
                showToast(`✅ ${status.textContent}`, "success");
            }
        } catch (error) {
            status.textContent = String(error);
            showToast(String(error), "error", 7000);
        } finally {
            button.disabled = false;
        }
    }

    function wire() {
        el("sendBetaFeedbackBtn")?.addEventListener("click", openFeedback);
        el("exportBetaDiagnosticsBtn")?.addEventListener("click", () => exportDiagnostics());
        el("betaFeedbackSendBtn")?.addEventListener("click", () => sendFeedback());
        el("betaFeedbackCloseBtn")?.addEventListener("click", closeFeedback);
        el("betaFeedbackCancelBtn")?.addEventListener("click", closeFeedback);
        const m = modal();
        m?.addEventListener("click", (event) => {
            if (event.target === m) closeFeedback();
        });
    }

    return { wire, openFeedback, closeFeedback, sendFeedback, exportDiagnostics, isOpen };
}
