// The first start: welcome, the first library folder and a check for local AI servers. Nothing is sent
// anywhere; the dialog ends only through its last button.

export const TOUR_DELAY_MS = 700;

// Dot states and the hint for an `AiAvailability` answer (null when the check failed).
export function aiCheckOutcome(answer, tr) {
    if (!answer) {
        return {
            lmstudio: "unknown",
            ollama: "unknown",
            hint: tr("Prüfung fehlgeschlagen — KI lässt sich später in den Einstellungen einrichten.", "The check failed — AI can be configured later in Settings."),
        };
    }
    const lm = answer.lmstudio === true;
    const compatible = answer.lmstudioCompatible !== false;
    const ollama = answer.ollama === true;
    const out = { lmstudio: lm ? (compatible ? "ok" : "warn") : "unknown", ollama: ollama ? "ok" : "unknown" };
    if (lm && !compatible)
        out.hint = answer.compatibilityError
            ? String(answer.compatibilityError)
            : tr("Pallad / LM Studio ist erreichbar, aber der konfigurierte Modellname passt nicht.", "Pallad / LM Studio is reachable, but the configured model name does not match.");
    else if (lm) out.hint = tr(`Verbunden! Aktives Modell: ${answer.model ?? ""}. Die KI-Funktionen sind einsatzbereit.`, `Connected! Active model: ${answer.model ?? ""}. AI features are ready.`);
    else if (ollama) out.hint = tr("Ollama gefunden — Kestrova nutzt es automatisch für Tags, Beschreibungen und OCR.", "Ollama detected — Kestrova will use it automatically for tags, descriptions and OCR.");
    else
        out.hint = tr(
            "Kein lokaler KI-Dienst gefunden — kein Problem: Galerie, Zeitleiste und Sterne funktionieren ohne. KI später jederzeit über die Einstellungen nachrüsten.",
            "No local AI service found — no problem: gallery, timeline and ratings work without it. Add AI later in Settings.",
        );
    return out;
}

// deps: doc, tr, state, invokeCommand, readAppSetting, writeAppSetting, chooseLibraryFolder(callback),
// startIntroTour(), setTimeout
export function createOnboarding(deps) {
    const { doc, tr, state } = deps;
    const modal = () => doc.getElementById("onboardingModal");
    const folderCount = () => state.libraryState?.folders?.length ?? 0;
    let aiCheck = 0;

    function showStep(n) {
        if (n === 3 && !state.platformCapabilities.localAiBackends) return finishOnboarding();
        for (const step of modal()?.querySelectorAll("[data-step]") ?? []) step.hidden = step.dataset.step !== String(n);
        if (n === 3) runAiCheck();
    }

    async function runAiCheck() {
        const ticket = ++aiCheck;
        const dots = [doc.getElementById("aiStatusLmstudio"), doc.getElementById("aiStatusOllama")];
        for (const dot of dots) if (dot) dot.textContent = "⏳";
        let answer = null;
        try {
            answer = await deps.invokeCommand("check_ai_availability");
        } catch (error) {
            console.warn("⚠️ KI-Prüfung fehlgeschlagen:", error);
        }
        if (ticket !== aiCheck) return;
        const outcome = aiCheckOutcome(answer, tr);
        dots[0]?.setAttribute("data-state", outcome.lmstudio);
        dots[1]?.setAttribute("data-state", outcome.ollama);
        for (const dot of dots) if (dot) dot.textContent = "";
        const hint = doc.getElementById("onboardingAiHint");
        if (hint) hint.textContent = outcome.hint;
    }

    function folderName(path) {
        const folder = (state.libraryState?.folders ?? []).find((f) => f.path === path);
        return folder?.name || path;
    }

    async function pickFolder() {
        const status = doc.getElementById("onboardingFolderStatus");
        let added = null;
        const answer = await deps.chooseLibraryFolder((path) => {
            added = path;
            showAdded(path);
        });
        if (!added && answer) {
            added = answer;
            showAdded(answer);
        }
        if (!added && status)
            status.textContent = tr(
                "Kein Ordner gewählt — du kannst das jederzeit über „Ordner hinzufügen“ nachholen.",
                "No folder selected — you can add one later with “Add folder”.",
            );
    }

    function showAdded(path) {
        const name = folderName(path);
        const status = doc.getElementById("onboardingFolderStatus");
        if (status)
            status.textContent = tr(
                `✅ „${name}“ hinzugefügt — der Scan läuft bereits im Hintergrund.`,
                `✅ “${name}” added — scanning is already running in the background.`,
            );
        const next = doc.getElementById("onboardingFolderNextBtn");
        if (next) next.disabled = false;
    }

    function finishOnboarding() {
        modal()?.classList.remove("active");
        deps.writeAppSetting("onboardingDone", "1");
        if (folderCount() > 0) deps.setTimeout(() => deps.startIntroTour(), TOUR_DELAY_MS);
    }

    // The last step of start-up.
    function checkOnboarding() {
        if (deps.readAppSetting("onboardingDone") === "1") return false;
        if (folderCount() > 0) {
            deps.writeAppSetting("onboardingDone", "1");
            return false;
        }
        modal()?.classList.add("active");
        showStep(1);
        return true;
    }

    function wire() {
        const m = modal();
        if (!m) return;
        m.addEventListener("click", (event) => {
            const go = event.target.closest("[data-goto]");
            if (go && !go.disabled) showStep(Number(go.dataset.goto));
        });
        doc.getElementById("onboardingPickFolderBtn")?.addEventListener("click", () => pickFolder());
        doc.getElementById("onboardingAiRecheckBtn")?.addEventListener("click", () => runAiCheck());
        doc.getElementById("onboardingDoneBtn")?.addEventListener("click", () => finishOnboarding());
    }

    return { wire, checkOnboarding, showStep, finishOnboarding, isOpen: () => modal()?.classList.contains("active") === true };
}
