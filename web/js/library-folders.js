// The library panel: adding, moving, removing and opening library folders, and restoring folder access.
import { confirmedFolder, foldersEn, isOpenable, lastSegment, libraryStateFrom, missingCount, ownerFromError, parentMismatch, startFolder, usableSuggestions, waitingPaths } from "./library.js";

export function setupLibrary(ctx) {
    const { state, tr, invokeCommand, showToast, askConfirmation } = ctx;
    const $ = (id) => document.getElementById(id);
    let openGeneration = 0;
    // The folder of the opening in progress: a click on the shown folder must still win over it.
    let openingPath = null;
    let accessBusy = false;

    // Raised by every state the page keeps, so a slow focus refresh can tell that a newer one arrived.
    let stateVersion = 0;
    let focusAsk = 0;
    const keep = (answer) => {
        stateVersion += 1;
        state.libraryState = libraryStateFrom(answer);
    };
    const currentProfileName = () => state.profileState.profiles.find((p) => p.id === state.currentProfileId)?.name;

    function icon(name) {
        const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
        svg.setAttribute("class", "icon");
        svg.setAttribute("aria-hidden", "true");
        const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
        use.setAttribute("href", `#${name}`);
        svg.append(use);
        return svg;
    }

    function button(className, content, title, onClick) {
        const el = document.createElement("button");
        el.type = "button";
        el.className = className;
        el.append(content);
        if (title) {
            el.title = title;
            el.setAttribute("aria-label", title);
        }
        el.addEventListener("click", (event) => {
            event.stopPropagation();
            onClick(event);
        });
        return el;
    }

    function showGalleryMessage(text) {
        const p = document.createElement("p");
        p.className = "gallery-message";
        p.textContent = `⚠️ ${text}`;
        ctx.tree.fillGallery(p);
        const select = $("selectImagesBtn");
        if (select) select.disabled = true;
    }

    // ---- list ----

    function renderLibraryList() {
        const list = $("libraryList");
        if (!list) return;
        const items = [];
        const waiting = waitingPaths(state.libraryState).length;
        if (waiting > 0) {
            const card = document.createElement("li");
            card.className = "library-access-card";
            const title = document.createElement("strong");
            title.textContent = tr(`${waiting} Ordner benötigen Zugriff`, `${foldersEn(waiting)} need access`);
            const hint = document.createElement("span");
            hint.textContent = tr("Mehrere gemeinsam oder einzeln bestätigen.", "Confirm several together or one at a time.");
            card.append(title, hint, button("secondary-btn", tr("Wiederherstellen…", "Restore…"), null, showLibraryAccessDialog));
            items.push(card);
        }
        if (state.libraryState.folders.length === 0) {
            const empty = document.createElement("li");
            empty.className = "library-empty";
            empty.textContent = tr("Noch keine Ordner — mit ＋ hinzufügen", "No folders yet — add one with ＋");
            items.push(empty);
        }
        for (const folder of state.libraryState.folders) items.push(libraryItem(folder));
        list.replaceChildren(...items);
    }

    function libraryItem(folder) {
        const waiting = folder.authorized === false;
        const missing = folder.exists === false;
        const item = document.createElement("li");
        item.className = "library-item";
        item.classList.toggle("active", folder.path === state.currentLibraryFolder);
        item.classList.toggle("missing", missing);
        item.classList.toggle("unauthorized", waiting);
        item.dataset.path = folder.path;
        item.title = waiting ? `${folder.path}\n${tr("Zugriff muss erneut bestätigt werden", "Access must be confirmed again")}` : folder.path;
        const name = document.createElement("span");
        name.className = "library-item-name";
        name.textContent = folder.name || lastSegment(folder.path);
        item.append(icon(waiting ? "i-lock" : missing ? "i-info" : "i-folder"), name);
        if (isOpenable(folder)) ctx.visibility?.attachFolderActions(item, folder.path, name.textContent);
        const newWindow = button("library-new-window-btn", icon("i-arrow-up-right"), tr("In neuem Fenster öffnen", "Open in new window"), () => {
            if (isOpenable(folder)) openNewWindow(folder.path);
        });
        newWindow.hidden = !state.platformCapabilities.multipleWindows;
        item.append(newWindow, button("library-remove-btn", icon("i-close"), tr("Aus Bibliothek entfernen", "Remove from library"), () => removeLibraryFolder(folder.path)));
        item.addEventListener("click", () => {
            if (waiting) return showLibraryAccessDialog();
            if (missing) return showToast(tr(`Ordner nicht gefunden: ${folder.path}`, `Folder not found: ${folder.path}`), "error");
            const otherOpening = openingPath !== null && openingPath !== folder.path;
            if (folder.path === state.currentLibraryFolder && state.galleryData?.folderStructure && !otherOpening) return;
            openLibraryFolder(folder.path);
        });
        return item;
    }

    async function reloadLibrary() {
        try {
            keep(await invokeCommand("get_library"));
        } catch (error) {
            console.warn("⚠️ Bibliothekszustand konnte nicht neu geladen werden:", error);
        }
        renderLibraryList();
    }

    // ---- choosing ----

    async function chooseLibraryFolder(callback = null, { scan = true } = {}) {
        if (!state.inShell) return null;
        try {
            console.log("📂 Opening folder dialog...");
            const picked = await invokeCommand("open_folder_dialog");
            if (!picked) {
                console.log("❌ No folder selected");
                return null;
            }
            console.log("✅ Selected folder:", picked);
            try {
                const conflict = await invokeCommand("get_library_folder_conflict", { path: picked });
                if (conflict && conflict.relation !== "exact") {
                    showToast(
                        tr(
                            `Dieser Ordner überschneidet sich mit „${conflict.configuredPath}“ im Profil „${conflict.ownerProfileName}“. Eltern- und Unterordner können nicht automatisch zwischen Profilen verschoben werden.`,
                            `This folder overlaps with “${conflict.configuredPath}” in the “${conflict.ownerProfileName}” profile. Parent and child folders cannot be moved automatically between profiles.`,
                        ),
                        "error",
                        9000,
                    );
                    return null;
                }
                if (conflict) {
                    const name = lastSegment(picked);
                    const owner = conflict.ownerProfileName;
                    const target = currentProfileName() || tr("dieses Profil", "this profile");
                    const yes = await askConfirmation(
                        tr(
                            `„${name}“ gehört bereits zum Profil „${owner}“. In „${target}“ verschieben?\n\nDateien und vorhandene Analysedaten bleiben unverändert; nur die Bibliothekszuordnung wechselt.`,
                            `“${name}” already belongs to the “${owner}” profile. Move it to “${target}”?\n\nFiles and existing analysis data remain unchanged; only the library assignment changes.`,
                        ),
                    );
                    if (!yes) return null;
                    keep(await invokeCommand("move_library_folder_to_active_profile", { path: picked }));
                    showToast(tr(`„${name}“ wurde aus „${owner}“ nach „${target}“ verschoben.`, `“${name}” was moved from “${owner}” to “${target}”.`), "success", 5000);
                } else {
                    keep(await invokeCommand("add_library_folder", { path: picked }));
                }
            } catch (error) {
                console.error("❌ Konnte Ordner nicht in Bibliothek speichern:", error);
                await reloadLibrary();
                const owner = ownerFromError(error);
                showToast(
                    owner
                        ? tr(
                              `Dieser Ordner oder ein über-/untergeordneter Ordner gehört bereits zum Profil „${owner}“. Entferne den betreffenden Bibliotheksordner zuerst dort und füge ihn danach diesem Profil hinzu.`,
                              `This folder, or one of its parent/child folders, already belongs to the “${owner}” profile. Remove that library folder there first, then add it to this profile.`,
                          )
                        : tr(`Der Ordner konnte nicht in diesem Profil gespeichert werden: ${error}`, `The folder could not be saved in this profile: ${error}`),
                    "error",
                    9000,
                );
                return null;
            }
            renderLibraryList();
            const path = confirmedFolder(state.libraryState);
            if (!path) {
                console.error("❌ Backend returned no persisted active library folder");
                showToast(tr("Der Ordner wurde nicht als Bibliotheksordner bestätigt.", "The folder was not confirmed as a library folder."), "error", 7000);
                return null;
            }
            if (typeof callback === "function") callback(path);
            if (scan) await openLibraryFolder(path);
            return path;
        } catch (error) {
            console.error("❌ Error opening folder:", error);
            showToast(tr(`Fehler beim Öffnen des Ordners: ${error}`, `Could not open the folder: ${error}`), "error", 7000);
            return null;
        }
    }

    // ---- start-up ----

    async function loadLibrary() {
        if (!state.inShell) return;
        try {
            keep(await invokeCommand("get_library"));
        } catch (error) {
            console.warn("⚠️ Konnte Bibliothek nicht laden:", error);
            return;
        }
        renderLibraryList();
        const path = startFolder(state.libraryState, state.windowBootstrap);
        const missing = missingCount(state.libraryState);
        if (missing > 0) showToast(tr(`⚠️ ${missing} Bibliotheksordner nicht gefunden`, `⚠️ ${missing} library folder(s) not found`), "error");
        if (path) {
            console.log("📚 Auto-loading library folder:", path);
            await openLibraryFolder(path);
        }
    }

    // ---- opening ----

    async function openLibraryFolder(path) {
        if (!state.inShell) return false;
        const generation = ++openGeneration;
        const newest = () => generation === openGeneration;
        openingPath = path;
        try {
            return await openFolderSteps(path, newest);
        } finally {
            if (newest()) openingPath = null;
        }
    }

    async function openFolderSteps(path, newest) {
        ctx.tree.cancelScan();
        ctx.tree.stopFolderWatcher();
        ctx.hooks.stopBackgroundJobs?.();
        await Promise.all([
            invokeCommand("cancel_thumbnail_preparation").catch((e) => console.warn("⚠️ Alte Thumbnail-Vorbereitung konnte nicht abgebrochen werden:", e)),
            invokeCommand("cancel_exif_indexing").catch((e) => console.warn("⚠️ Alte EXIF-Indexierung konnte nicht abgebrochen werden:", e)),
        ]);
        if (!newest()) return false;
        try {
            await invokeCommand("set_active_library_folder", { path });
        } catch (error) {
            if (!newest()) return false;
            console.warn("⚠️ Bibliothekszugriff ist nicht aktiv:", error);
            showToast(tr("Der Ordnerzugriff ist nicht mehr gültig. Bitte wähle den Bibliotheksordner erneut aus.", "Folder access is no longer valid. Please select the library folder again."), "error", 8000);
            renderLibraryList();
            return false;
        }
        if (!newest()) return false;
        state.libraryState.lastActive = path;
        ctx.hooks.resetMaps?.();
        state.currentLibraryFolder = path;
        invokeCommand("set_gallery_window_title", { folder: path }).catch((e) => console.warn("⚠️ Fenstertitel konnte nicht aktualisiert werden:", e));
        ctx.hooks.clearFolderCaches?.();
        renderLibraryList();
        const scanned = await ctx.tree.scanFolder(path);
        if (scanned && newest() && state.currentLibraryFolder === path) ctx.tree.startFolderWatcher(path);
        return scanned;
    }

    async function removeLibraryFolder(path) {
        try {
            keep(await invokeCommand("remove_library_folder", { path }));
            renderLibraryList();
            showToast(tr("Ordner aus Bibliothek entfernt", "Folder removed from library"), "success");
        } catch (error) {
            console.error("❌ Konnte Ordner nicht entfernen:", error);
            showToast(tr("Fehler beim Entfernen aus der Bibliothek", "Could not remove folder from library"), "error");
        }
    }

    async function openNewWindow(folder = state.currentLibraryFolder || null) {
        if (!state.platformCapabilities.multipleWindows) return;
        try {
            await invokeCommand("create_gallery_window", { initialFolder: folder || null });
        } catch (error) {
            console.error("❌ Neues Fenster konnte nicht geöffnet werden:", error);
            showToast(tr("Neues Fenster konnte nicht geöffnet werden.", "Could not open a new window."), "error", 7000);
        }
    }

    // ---- access dialog ----

    const modal = () => $("libraryAccessModal");
    const accessOpen = () => modal()?.classList.contains("active") === true;

    function showLibraryAccessDialog() {
        if (waitingPaths(state.libraryState).length === 0) return;
        renderAccessDialog();
        modal()?.classList.add("active");
        const first = document.querySelector("#libraryAccessSuggestions button");
        (first ?? $("libraryAccessCollectiveBtn"))?.focus();
    }

    function closeAccessDialog() {
        modal()?.classList.remove("active");
    }

    function accessRow(className, title, path, detail, label, onClick) {
        const row = document.createElement("li");
        row.className = className;
        const text = document.createElement("div");
        text.className = "library-access-text";
        const name = document.createElement("strong");
        name.textContent = title;
        const where = document.createElement("span");
        where.className = "library-access-path";
        where.textContent = path;
        text.append(name, where);
        if (detail) {
            const more = document.createElement("span");
            more.textContent = detail;
            text.append(more);
        }
        const action = button("secondary-btn", label, null, onClick);
        action.disabled = accessBusy;
        row.append(text, action);
        return row;
    }

    function renderAccessDialog() {
        const waiting = waitingPaths(state.libraryState);
        if (waiting.length === 0) {
            closeAccessDialog();
            return;
        }
        const progress = $("libraryAccessProgress");
        if (progress) progress.textContent = tr(`${waiting.length} Ordner warten auf Bestätigung`, `${foldersEn(waiting.length)} awaiting confirmation`);
        const collective = $("libraryAccessCollectiveBtn");
        const many = $("libraryAccessSelectManyBtn");
        if (collective) collective.disabled = accessBusy;
        if (many) many.disabled = accessBusy;
        const suggestions = usableSuggestions(state.libraryState);
        if (collective) collective.hidden = suggestions.length > 0;
        $("libraryAccessSuggestions")?.replaceChildren(
            ...suggestions.map((s) =>
                accessRow(
                    "library-access-item library-access-suggestion",
                    lastSegment(s.path),
                    s.path,
                    tr(`${s.folders.length} Bibliotheksordner mit einer Bestätigung`, `${s.folders.length} library folders with one approval`),
                    tr("Gemeinsam freigeben…", "Approve together…"),
                    () => approveFoldersTogether(s.folders),
                ),
            ),
        );
        const individual = $("libraryAccessIndividual");
        const has = String(suggestions.length > 0);
        if (individual && individual.dataset.hasSuggestions !== has) {
            individual.dataset.hasSuggestions = has;
            individual.open = suggestions.length === 0;
        }
        $("libraryAccessList")?.replaceChildren(
            ...state.libraryState.folders
                .filter((f) => f.authorized === false)
                .map((f) => accessRow("library-access-item", f.name || lastSegment(f.path), f.path, null, tr("Auswählen…", "Select…"), () => approveFoldersIndividually([f.path]))),
        );
    }

    function afterAccessChange() {
        renderLibraryList();
        renderAccessDialog();
    }

    async function approveFoldersIndividually(paths) {
        if (accessBusy || !paths?.length) return;
        accessBusy = true;
        renderAccessDialog();
        try {
            const chosen = await invokeCommand("open_library_reauthorization_dialog", {
                expectedPaths: paths,
                title: tr("Bibliothekszugriff wiederherstellen", "Restore Library Access"),
            });
            if (!Array.isArray(chosen) || chosen.length === 0) return;
            const result = await invokeCommand("reauthorize_library_folders", { paths: chosen });
            keep(result.state);
            renderLibraryList();
            const restored = result.restoredPaths?.length ?? 0;
            const unmatched = result.unmatchedPaths?.length ?? 0;
            const failed = result.failedPaths?.length ?? 0;
            if (restored) showToast(tr(`✅ Zugriff für ${restored} Ordner wiederhergestellt`, `✅ Access restored for ${foldersEn(restored)}`), "success", 5000);
            if (unmatched)
                showToast(
                    tr(`${unmatched} ausgewählte Ordner gehören nicht zu den wartenden Bibliotheksordnern.`, `${foldersEn(unmatched)} selected; none matched the library folders awaiting confirmation.`),
                    "error",
                    8000,
                );
            if (failed) {
                console.warn("⚠️ Ordnerzugriff konnte teilweise nicht wiederhergestellt werden:", result.failedPaths);
                showToast(tr(`Bei ${failed} Ordnern konnte der Zugriff nicht gespeichert werden.`, `Access could not be saved for ${foldersEn(failed)}.`), "error", 8000);
            }
        } catch (error) {
            console.error("❌ Bibliothekszugriff konnte nicht wiederhergestellt werden:", error);
            showToast(tr(`Der Ordnerzugriff konnte nicht wiederhergestellt werden: ${error}`, `Folder access could not be restored: ${error}`), "error", 9000);
        } finally {
            accessBusy = false;
            afterAccessChange();
        }
    }

    async function approveFoldersTogether(paths = null) {
        const waiting = waitingPaths(state.libraryState);
        if (accessBusy || waiting.length === 0) return;
        accessBusy = true;
        renderAccessDialog();
        try {
            const parent = await invokeCommand("open_library_collective_access_dialog", {
                expectedPaths: paths ?? waiting,
                title: tr("Gemeinsamen Oberordner auswählen", "Choose a Shared Parent Folder"),
            });
            if (!parent) return;
            const result = await invokeCommand("authorize_library_parent", { path: parent });
            keep(result.state);
            renderLibraryList();
            const n = result.restoredPaths?.length ?? 0;
            showToast(tr(`✅ ${n} Ordner mit einer Freigabe wiederhergestellt`, `✅ ${foldersEn(n)} restored with one approval`), "success", 6000);
        } catch (error) {
            console.warn("⚠️ Sammelfreigabe konnte nicht eingerichtet werden:", error);
            showToast(
                parentMismatch(error)
                    ? tr("Dieser Oberordner passt nicht zu den wartenden Bibliotheksordnern. Wähle bei einem einzelnen Ordner dessen direkten Oberordner.", "This parent does not match the folders awaiting access. For a single folder, choose its direct parent.")
                    : tr(`Die Sammelfreigabe konnte nicht gespeichert werden: ${error}`, `The shared approval could not be saved: ${error}`),
                "error",
                9000,
            );
        } finally {
            accessBusy = false;
            afterAccessChange();
        }
    }

    async function refreshOnFocus() {
        const before = waitingPaths(state.libraryState).length;
        if (!state.inShell || before === 0 || accessBusy) return;
        const ask = ++focusAsk;
        const version = stateVersion;
        let answer;
        try {
            answer = await invokeCommand("get_library");
        } catch (error) {
            console.warn("⚠️ Bibliotheksfreigaben konnten beim Fensterfokus nicht aktualisiert werden:", error);
            return;
        }
        // Only the latest focus acts, and not over a state an approval or an added folder brought meanwhile.
        if (ask !== focusAsk || version !== stateVersion || accessBusy) return;
        keep(answer);
        if (waitingPaths(state.libraryState).length === before) return;
        renderLibraryList();
        if (accessOpen()) renderAccessDialog();
    }

    function wire() {
        $("openFolderBtn")?.addEventListener("click", () => chooseLibraryFolder());
        $("addLibraryFolderBtn")?.addEventListener("click", () => chooseLibraryFolder());
        $("newWindowBtn")?.addEventListener("click", () => openNewWindow());
        $("libraryAccessCloseBtn")?.addEventListener("click", closeAccessDialog);
        $("libraryAccessLaterBtn")?.addEventListener("click", closeAccessDialog);
        $("libraryAccessSelectManyBtn")?.addEventListener("click", () => approveFoldersIndividually(waitingPaths(state.libraryState)));
        $("libraryAccessCollectiveBtn")?.addEventListener("click", () => approveFoldersTogether());
        modal()?.addEventListener("click", (event) => {
            if (event.target === modal()) closeAccessDialog();
        });
        document.addEventListener("keydown", (event) => {
            if (event.key === "Escape" && accessOpen() && !accessBusy) closeAccessDialog();
        });
        window.addEventListener("focus", refreshOnFocus);
    }

    return {
        chooseLibraryFolder,
        loadLibrary,
        openLibraryFolder,
        renderLibraryList,
        removeLibraryFolder,
        openNewWindow,
        showLibraryAccessDialog,
        approveFoldersIndividually,
        approveFoldersTogether,
        showGalleryMessage,
        refreshOnFocus,
        wire,
    };
}
