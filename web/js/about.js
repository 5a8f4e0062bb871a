// The About dialog: product and version, offline documents (privacy, usage, support, licences) and the
// links that only the desktop app may open.

export const DOCUMENTS = Object.freeze({
    privacy: ["Datenschutzerklärung", "Privacy policy"],
    usage: ["Wichtige Hinweise zur Nutzung", "Important usage notes"],
    support: ["Support für Kestrova", "Kestrova support"],
    licenses: ["Open-Source-Lizenzen", "Open-source licences"],
});

// Licence entries as plain records; the DOM is built from them with text nodes only.
export function licenseEntries(list) {
    if (!list || !Array.isArray(list.components) || !Array.isArray(list.texts)) return null;
    return list.components.map((c) => ({
        name: String(c?.name ?? ""),
        version: String(c?.version ?? ""),
        license: String(c?.license ?? ""),
        url: String(c?.url ?? ""),
        authors: Array.isArray(c?.authors) ? c.authors.map(String).filter(Boolean) : [],
        texts: (Array.isArray(c?.texts) ? c.texts : []).filter((i) => Number.isInteger(i) && i >= 0 && i < list.texts.length).map((i) => String(list.texts[i])),
    }));
}

// deps: doc, tr, state, language(), invokeCommand, showToast, versionLine(), startIntroTour(options), fetch
export function createAbout(deps) {
    const { doc, tr, state } = deps;
    const modal = () => doc.getElementById("aboutModal");
    const el = (id) => doc.getElementById(id);
    let shown = null;
    let opener = null;
    let licensesLanguage = null;
    let licensesLoading = false;

    const isOpen = () => modal()?.classList.contains("active") === true;

    function setStatus(text) {
        for (const id of ["aboutStatus", "aboutDocumentStatus"]) {
            const s = el(id);
            if (s) s.textContent = text;
        }
    }

    function showOverview() {
        shown = null;
        for (const part of modal()?.querySelectorAll("[data-about-overview]") ?? []) part.hidden = false;
        for (const part of modal()?.querySelectorAll("[data-about-document-part]") ?? []) part.hidden = true;
        modal()?.setAttribute("aria-labelledby", "aboutTitle");
    }

    function openAbout() {
        const line = el("aboutVersion");
        if (line) line.textContent = deps.versionLine();
        showOverview();
        setStatus("");
        modal()?.classList.add("active");
        el("aboutCloseBtn")?.focus({ preventScroll: true });
    }

    function closeAbout() {
        modal()?.classList.remove("active");
        showOverview();
        opener = null;
    }

    function showDocument(id, button = null) {
        if (!Object.hasOwn(DOCUMENTS, id)) return;
        shown = id;
        opener = button;
        for (const part of modal().querySelectorAll("[data-about-overview]")) part.hidden = true;
        for (const part of modal().querySelectorAll("[data-about-document-part]")) part.hidden = false;
        for (const panel of modal().querySelectorAll("[data-about-document-panel]")) panel.hidden = panel.dataset.aboutDocumentPanel !== id;
        el("aboutDocumentTitle").textContent = tr(...DOCUMENTS[id]);
        el("aboutSupportEmailBtn").hidden = id !== "support";
        el("aboutOnlineBtn").hidden = id === "licenses";
        el("aboutDocumentArea").scrollTop = 0;
        modal().setAttribute("aria-labelledby", "aboutDocumentTitle");
        el("aboutBackBtn").focus({ preventScroll: true });
        if (id === "licenses") loadLicenses();
    }

    function back() {
        const button = opener;
        showOverview();
        opener = null;
        button?.focus({ preventScroll: true });
    }

    async function loadLicenses() {
        const area = el("aboutLicenseList");
        if (!area || licensesLoading || licensesLanguage === deps.language()) return;
        licensesLoading = true;
        let entries = null;
        try {
            const response = await deps.fetch("open-source-licenses.json", { cache: "no-store" });
            if (response.ok) entries = licenseEntries(await response.json());
        } catch (error) {
            console.warn("⚠️ Lizenzliste konnte nicht geladen werden:", error);
        } finally {
            licensesLoading = false;
        }
        if (!entries) {
            const missing = doc.createElement("p");
            missing.className = "settings-hint";
            missing.textContent = tr("Die Lizenzliste ist in diesem Build nicht enthalten.", "The licence list is not included in this build.");
            area.replaceChildren(missing);
            return;
        }
        area.replaceChildren(...entries.map(licenseEntry));
        licensesLanguage = deps.language();
    }

    function licenseEntry(entry) {
        const details = doc.createElement("details");
        details.className = "about-license-entry";
        const summary = doc.createElement("summary");
        const name = doc.createElement("strong");
        name.textContent = entry.version ? `${entry.name} ${entry.version}` : entry.name;
        const license = doc.createElement("span");
        license.className = "about-license-expression";
        license.textContent = entry.license;
        summary.append(name, " ", license);
        details.append(summary);
        const url = doc.createElement("div");
        url.className = "about-license-url";
        url.textContent = entry.url;
        details.append(url);
        if (entry.authors.length) {
            const authors = doc.createElement("div");
            authors.className = "about-license-authors";
            authors.textContent = `© ${entry.authors.join(", ")}`;
            details.append(authors);
        }
        for (const text of entry.texts) {
            const pre = doc.createElement("pre");
            pre.textContent = text;
            details.append(pre);
        }
        return details;
    }

    async function outside(command, args) {
        if (!state.inShell) {
            setStatus(tr("Dieser Verweis kann nur in der Desktop-App geöffnet werden.", "This link can only be opened in the desktop app."));
            return;
        }
        try {
            await deps.invokeCommand(command, args);
        } catch (error) {
            setStatus(String(error));
            deps.showToast(String(error), "error", 7000);
        }
    }

    // Escape returns from a document first; answers whether it was used.
    function onEscape() {
        if (!isOpen()) return false;
        if (shown) back();
        else closeAbout();
        return true;
    }

    function wire() {
        const m = modal();
        if (!m) return;
        el("aboutBtn")?.addEventListener("click", openAbout);
        el("aboutCloseBtn")?.addEventListener("click", closeAbout);
        el("aboutFooterCloseBtn")?.addEventListener("click", closeAbout);
        el("aboutDocumentCloseBtn")?.addEventListener("click", closeAbout);
        el("aboutBackBtn")?.addEventListener("click", back);
        m.addEventListener("click", (event) => {
            if (event.target === m) return closeAbout();
            const button = event.target.closest("[data-about-document]");
            if (button) showDocument(button.dataset.aboutDocument, button);
        });
        el("aboutIntroTourBtn")?.addEventListener("click", () => {
            closeAbout();
            deps.startIntroTour({ force: true });
        });
        el("aboutOnlineBtn")?.addEventListener("click", () => outside("open_kestrova_legal_link", { kind: shown }));
        el("aboutSupportEmailBtn")?.addEventListener("click", () => outside("open_kestrova_support_email", { language: deps.language() }));
    }

    return { wire, openAbout, closeAbout, showDocument, onEscape, isOpen, refreshTexts: () => (licensesLanguage = null) };
}
