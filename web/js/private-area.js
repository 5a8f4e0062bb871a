// The private area buttons, the folder actions ("⋯"), the visibility dialogs and the obscured window.
import { modalFrame } from "./text-prompt.js";
import { privateRuleFor, visibilityMessage, visibilityStateFrom } from "./visibility.js";

export function setupPrivateArea(ctx) {
    const { state, tr, invokeCommand, showToast } = ctx;
    const $ = (id) => document.getElementById(id);
    let loaded = false;
    let busy = false;
    const vis = () => state.folderVisibility;

    const translated = (error) => {
        const pair = visibilityMessage(error);
        return tr(pair.de, pair.en);
    };

    function updatePrivateAreaButtons() {
        const priv = vis().privateView;
        const area = $("privateAreaBtn");
        if (area) {
            area.textContent = priv ? tr("Sperren · normale Galerie", "Lock · normal gallery") : tr("Privatbereich", "Private area");
            area.disabled = !loaded || busy || !vis().authenticationAvailable;
            // No Touch ID here: the owner unlocks with the login password.
            area.title = vis().authenticationAvailable
                ? tr("Mit dem Anmeldepasswort entsperren", "Unlock with your login password")
                : tr("Der Privatbereich benötigt die Anmeldung des Benutzers.", "The private area requires the user's login.");
        }
        const hidden = $("hiddenFoldersBtn");
        if (hidden) {
            hidden.textContent = priv ? tr("Ordner verwalten…", "Manage folders…") : tr("Ausgeblendete Ordner…", "Hidden folders…");
            hidden.disabled = !loaded || busy;
        }
        // A visibility change wipes the document before the native reload; a late answer finds no body.
        document.body?.classList.toggle("private-area-active", priv);
        for (const b of document.querySelectorAll(".folder-visibility-button")) b.disabled = !loaded;
    }

    function dialogButtons() {
        return [...document.querySelectorAll("#folderVisibilityDialog .folder-visibility-action")];
    }

    async function runVisibilityCommand(command, args = {}) {
        if (busy) return;
        busy = true;
        updatePrivateAreaButtons();
        for (const b of dialogButtons()) b.disabled = true;
        try {
            await invokeCommand(command, { ...args, language: ctx.language() });
        } catch (error) {
            showToast(translated(error), "error");
        } finally {
            busy = false;
            updatePrivateAreaButtons();
            for (const b of dialogButtons()) b.disabled = b.dataset.requiresAuthentication === "true" && !vis().authenticationAvailable;
        }
    }

    async function loadFolderVisibility() {
        if (state.inShell) {
            try {
                state.folderVisibility = visibilityStateFrom(await invokeCommand("get_folder_visibility"));
                loaded = true;
            } catch (error) {
                showToast(translated(error), "error");
            }
        }
        $("privateAreaBtn")?.addEventListener("click", () => runVisibilityCommand(vis().privateView ? "lock_private_area" : "unlock_private_area"));
        $("hiddenFoldersBtn")?.addEventListener("click", showHiddenFoldersDialog);
        window.addEventListener("blur", () => {
            if (vis().privateView) document.documentElement.classList.add("private-area-obscured");
        });
        window.addEventListener("focus", () => document.documentElement.classList.remove("private-area-obscured"));
        updatePrivateAreaButtons();
    }

    function attachFolderActions(element, path, name) {
        element.classList.add("has-folder-actions");
        const button = document.createElement("button");
        button.type = "button";
        button.className = "folder-visibility-button";
        const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
        svg.setAttribute("class", "icon");
        svg.setAttribute("aria-hidden", "true");
        const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
        use.setAttribute("href", "#i-more");
        svg.append(use);
        button.append(svg);
        const title = tr("Ordner ausblenden oder schützen", "Hide or protect folder");
        button.title = title;
        button.setAttribute("aria-label", `${title}: ${name}`);
        button.disabled = !loaded;
        button.addEventListener("click", (event) => {
            event.stopPropagation();
            showFolderVisibilityDialog(path, name);
        });
        element.append(button);
        element.addEventListener("contextmenu", (event) => {
            if (!loaded) return;
            event.preventDefault();
            event.stopPropagation();
            showFolderVisibilityDialog(path, name);
        });
        element.addEventListener("keydown", (event) => {
            if (!loaded || !(event.key === "F10" && event.shiftKey)) return;
            event.preventDefault();
            showFolderVisibilityDialog(path, name);
        });
    }

    function closeDialog() {
        $("folderVisibilityDialog")?.remove();
    }

    function frame(title, build) {
        closeDialog();
        const { backdrop, box } = modalFrame(document, "folder-visibility-modal");
        backdrop.id = "folderVisibilityDialog";
        backdrop.setAttribute("aria-labelledby", "folderVisibilityTitle");
        const heading = document.createElement("h2");
        heading.id = "folderVisibilityTitle";
        heading.className = "modal-title";
        heading.textContent = title;
        const body = document.createElement("div");
        body.className = "folder-visibility-body";
        build(body);
        const note = document.createElement("p");
        note.className = "folder-visibility-note";
        note.textContent = tr(
            "Gilt für diesen Ordner und alle Unterordner in allen Profilen. Originale bleiben unverändert und im Dateimanager zugänglich. Der Privatbereich sperrt beim Verlassen der App, beim Profilwechsel und beim Schließen des letzten Fensters.",
            "Applies to this folder and its subfolders across all profiles. Originals remain unchanged and accessible in the file manager. The private area locks when leaving the app, switching profiles or closing the last window.",
        );
        const close = document.createElement("button");
        close.type = "button";
        close.className = "secondary-btn folder-visibility-close";
        close.textContent = tr("Schließen", "Close");
        close.addEventListener("click", closeDialog);
        box.append(heading, body, note, close);
        backdrop.addEventListener("click", (event) => {
            if (event.target === backdrop) closeDialog();
        });
        backdrop.addEventListener("keydown", (event) => {
            if (event.key === "Escape") closeDialog();
        });
        document.body.append(backdrop);
        close.focus();
    }

    function action(path, mode, title, description) {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "folder-visibility-action";
        button.dataset.action = "true";
        if (mode === "private") button.dataset.requiresAuthentication = "true";
        const strong = document.createElement("strong");
        strong.textContent = title;
        const span = document.createElement("span");
        span.textContent = description;
        button.append(strong, span);
        button.disabled = busy || (mode === "private" && !vis().authenticationAvailable);
        button.addEventListener("click", () => runVisibilityCommand("set_folder_visibility", { path, mode }));
        return button;
    }

    function pathLine(path) {
        const p = document.createElement("p");
        p.className = "folder-visibility-path";
        p.textContent = path;
        return p;
    }

    function showFolderVisibilityDialog(path, name) {
        frame(name, (body) => {
            body.append(pathLine(path));
            if (privateRuleFor(vis(), path)) {
                body.append(action(path, null, tr("Zur normalen Galerie", "Return to normal gallery"), tr("Den Schutz für diesen Ordner aufheben.", "Remove protection for this folder.")));
                return;
            }
            body.append(
                action(path, "session", tr("Für diese Sitzung ausblenden", "Hide for this session"), tr("Bis Kestrova vollständig beendet wird.", "Until Kestrova is fully quit.")),
                action(path, "hidden", tr("Dauerhaft ausblenden", "Hide permanently"), tr("Über „Ausgeblendete Ordner“ jederzeit wieder einblenden.", "Restore at any time via Hidden folders.")),
                action(path, "private", tr("In Privatbereich legen", "Move to private area"), tr("Zugriff nur nach Entsperren mit dem Anmeldepasswort.", "Access requires your login password.")),
            );
        });
    }

    function showHiddenFoldersDialog() {
        const title = vis().privateView ? tr("Ordner verwalten", "Manage folders") : tr("Ausgeblendete Ordner", "Hidden folders");
        frame(title, (body) => {
            if (vis().rules.length === 0) {
                const p = document.createElement("p");
                p.className = "folder-visibility-empty";
                p.textContent = tr("Keine ausgeblendeten Ordner.", "No hidden folders.");
                body.append(p);
                return;
            }
            for (const rule of vis().rules) {
                const block = document.createElement("div");
                block.className = "folder-visibility-rule";
                block.dataset.mode = rule.mode;
                const kind =
                    rule.mode === "session" ? tr("Für diese Sitzung", "For this session") : rule.mode === "private" ? tr("Privatbereich", "Private area") : tr("Dauerhaft ausgeblendet", "Permanently hidden");
                const label = rule.mode === "private" ? tr("Zur normalen Galerie", "Return to normal gallery") : tr("Wieder einblenden", "Show again");
                block.append(pathLine(rule.path), action(rule.path, null, label, kind));
                body.append(block);
            }
        });
    }

    return { loadFolderVisibility, runVisibilityCommand, attachFolderActions, showFolderVisibilityDialog, showHiddenFoldersDialog, updatePrivateAreaButtons, isLoaded: () => loaded };
}
