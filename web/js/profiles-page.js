// The header's profile switcher, its menu and the profiles dialog.
import { createdProfile, deleteButtonState, profileHue, profileInitial, profileStateFrom, renameTarget } from "./profiles.js";

export function setupProfiles(ctx) {
    const { state, tr, invokeCommand, showToast, askConfirmation, uiLocale } = ctx;
    const $ = (id) => document.getElementById(id);

    const current = () => state.profileState.profiles.find((p) => p.id === state.currentProfileId) ?? null;
    const defaultName = () => tr("Standardprofil", "Default profile");

    function avatar(profile) {
        const el = document.createElement("span");
        el.className = "profile-avatar";
        el.setAttribute("aria-hidden", "true");
        paintAvatar(el, profile);
        return el;
    }

    function paintAvatar(el, profile) {
        el.textContent = profileInitial(profile?.name ?? defaultName(), uiLocale());
        el.style.setProperty("--profile-hue", String(profileHue(profile?.id ?? "")));
    }

    function keep(answer) {
        state.profileState = profileStateFrom(answer);
        state.currentProfileId = state.profileState.activeProfileId;
    }

    function renderSwitcher() {
        const profile = current();
        const name = $("activeProfileName");
        if (name) name.textContent = profile?.name || defaultName();
        const av = $("activeProfileAvatar");
        if (av) paintAvatar(av, profile ?? { id: state.currentProfileId, name: defaultName() });
    }

    function renderMenu() {
        const list = $("profileMenuList");
        if (!list) return;
        list.replaceChildren(
            ...state.profileState.profiles.map((profile) => {
                const active = profile.id === state.currentProfileId;
                const item = document.createElement("button");
                item.type = "button";
                item.className = "profile-menu-item";
                item.setAttribute("role", "menuitemradio");
                item.setAttribute("aria-checked", String(active));
                const name = document.createElement("span");
                name.className = "profile-menu-item-name";
                name.textContent = profile.name;
                item.append(avatar(profile), name);
                if (active) {
                    const check = document.createElement("span");
                    check.className = "profile-menu-item-check";
                    check.setAttribute("aria-hidden", "true");
                    check.textContent = "✓";
                    item.append(check);
                }
                item.addEventListener("click", () => switchProfile(profile.id));
                return item;
            }),
        );
    }

    function actionButton(label, onClick, className = "secondary-btn") {
        const button = document.createElement("button");
        button.type = "button";
        button.className = className;
        button.textContent = label;
        button.addEventListener("click", onClick);
        return button;
    }

    function renderList() {
        const list = $("profilesList");
        if (!list) return;
        const count = state.profileState.profiles.length;
        list.replaceChildren(
            ...state.profileState.profiles.map((profile) => {
                const active = profile.id === state.currentProfileId;
                const row = document.createElement("li");
                row.className = active ? "profile-row active" : "profile-row";
                row.dataset.profileId = profile.id;
                const text = document.createElement("div");
                text.className = "profile-row-text";
                const name = document.createElement("span");
                name.className = "profile-row-name";
                name.textContent = profile.name;
                const status = document.createElement("span");
                status.className = "profile-row-status";
                status.textContent = active ? tr("Aktiver Arbeitsbereich", "Active workspace") : tr("Getrennter lokaler Arbeitsbereich", "Separate local workspace");
                text.append(name, status);
                const actions = document.createElement("div");
                actions.className = "profile-row-actions";
                if (!active) actions.append(actionButton(tr("Wechseln", "Switch"), () => switchProfile(profile.id)));
                actions.append(actionButton(tr("Umbenennen", "Rename"), () => renameProfile(profile)));
                const del = actionButton(tr("Löschen", "Delete"), () => deleteProfile(profile), "secondary-btn profile-delete-btn");
                const gate = deleteButtonState(profile, state.currentProfileId, count);
                del.disabled = gate.disabled;
                if (gate.explainCurrent) del.title = tr("Zum Löschen zuerst zu einem anderen Profil wechseln", "Switch to another profile before deleting");
                actions.append(del);
                row.append(avatar(profile), text, actions);
                return row;
            }),
        );
    }

    function renderProfiles() {
        renderSwitcher();
        renderMenu();
        renderList();
    }

    async function loadProfiles() {
        try {
            keep(await invokeCommand("get_profiles"));
        } catch (error) {
            console.error("❌ Profile konnten nicht geladen werden:", error);
            state.currentProfileId = "default";
            state.profileState = { activeProfileId: "default", profiles: [{ id: "default", name: defaultName() }] };
            showToast(tr("Profile konnten nicht geladen werden.", "Profiles could not be loaded."), "error");
        }
        renderProfiles();
    }

    function setMenu(open) {
        const menu = $("profileMenu");
        if (menu) menu.hidden = !open;
        $("profileSwitcherBtn")?.setAttribute("aria-expanded", String(open));
    }
    const menuOpen = () => $("profileMenu")?.hidden === false;

    async function switchProfile(id) {
        setMenu(false);
        if (!state.inShell || id === state.currentProfileId) return;
        const button = $("profileSwitcherBtn");
        if (button) button.disabled = true;
        ctx.hooks.resetMaps?.();
        try {
            await invokeCommand("switch_profile", { profileId: id });
            ctx.reload();
        } catch (error) {
            console.error("❌ Profilwechsel fehlgeschlagen:", error);
            if (button) button.disabled = false;
            showToast(String(error), "error");
        }
    }

    async function createProfile() {
        const field = $("newProfileName");
        const button = $("createProfileBtn");
        const name = (field?.value ?? "").trim();
        if (name === "") {
            showToast(tr("Bitte einen Profilnamen eingeben.", "Please enter a profile name."), "error");
            field?.focus();
            return;
        }
        const known = state.profileState.profiles.map((p) => p.id);
        if (button) button.disabled = true;
        try {
            const answer = await invokeCommand("create_profile", { name });
            keep(answer);
            const created = createdProfile(known, state.profileState.profiles);
            renderProfiles();
            if (field) field.value = "";
            if (created) await switchProfile(created.id);
        } catch (error) {
            showToast(String(error), "error");
        } finally {
            if (button) button.disabled = false;
        }
    }

    async function renameProfile(profile) {
        const name = renameTarget(await ctx.promptText(tr("Neuer Profilname:", "New profile name:"), profile.name), profile.name);
        if (name === null) return;
        try {
            keep(await invokeCommand("rename_profile", { profileId: profile.id, name }));
            renderProfiles();
        } catch (error) {
            showToast(String(error), "error");
        }
    }

    async function deleteProfile(profile) {
        const yes = await askConfirmation(
            tr(
                `Profil „${profile.name}“ löschen? Originaldateien in den Bibliotheksordnern bleiben unverändert.`,
                `Delete profile “${profile.name}”? Original files in its library folders remain unchanged.`,
            ),
        );
        if (!yes) return;
        try {
            keep(await invokeCommand("delete_profile", { profileId: profile.id }));
            renderProfiles();
            showToast(tr("Profil gelöscht.", "Profile deleted."), "success");
        } catch (error) {
            showToast(String(error), "error");
        }
    }

    function openDialog() {
        setMenu(false);
        renderList();
        $("profilesModal")?.classList.add("active");
        $("newProfileName")?.focus();
    }
    const closeDialog = () => $("profilesModal")?.classList.remove("active");

    function wire() {
        const switcher = $("profileSwitcherBtn");
        const menu = $("profileMenu");
        switcher?.setAttribute("aria-haspopup", "menu");
        switcher?.addEventListener("click", (event) => {
            event.stopPropagation();
            setMenu(!menuOpen());
        });
        menu?.addEventListener("click", (event) => event.stopPropagation());
        document.addEventListener("click", () => {
            if (menuOpen()) setMenu(false);
        });
        $("manageProfilesBtn")?.addEventListener("click", openDialog);
        $("profilesCloseBtn")?.addEventListener("click", closeDialog);
        const modal = $("profilesModal");
        modal?.addEventListener("click", (event) => {
            if (event.target === modal) closeDialog();
        });
        $("createProfileBtn")?.addEventListener("click", createProfile);
        $("newProfileName")?.addEventListener("keydown", (event) => {
            if (event.key === "Enter") {
                event.preventDefault();
                createProfile();
            }
        });
        document.addEventListener("keydown", (event) => {
            if (event.key !== "Escape") return;
            if (menuOpen()) setMenu(false);
            else if (modal?.classList.contains("active")) closeDialog();
        });
    }

    return { loadProfiles, renderProfiles, switchProfile, createProfile, renameProfile, deleteProfile, wire };
}
