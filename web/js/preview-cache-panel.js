// The storage tab: the preview cache's usage, limit and cleanup. The native side owns the cache and its jobs;
// the page polls the status (one fetch and one action at a time) and drops its thumbnail addresses whenever
// the cache's revision moves, so deleted previews are asked for again.

export const GB = 1_000_000_000;
export const LIMIT_CHOICES = Object.freeze([1, 2, 5, 10, 20, 50, 100]);
export const POLL_MS = 2000;

// Decimal units in the UI locale; the unit is chosen before rounding, so 999,999 bytes read "1,000 KB".
export function formatBytes(bytes, locale) {
    const n = Number(bytes) || 0;
    const fmt = (value, digits) => value.toLocaleString(locale, { maximumFractionDigits: digits });
    if (n < 1_000_000) return `${fmt(n / 1000, 1)} KB`;
    if (n < GB) return `${fmt(n / 1_000_000, 1)} MB`;
    return `${fmt(n / GB, 2)} GB`;
}

export function limitGigabytes(limitBytes) {
    if (limitBytes === null || limitBytes === undefined) return 0;
    return Math.round((Number(limitBytes) / GB) * 1000) / 1000;
}

export function profileName(id, profiles, tr) {
    const known = (profiles ?? []).find((p) => p.id === id);
    if (known?.name) return known.name;
    if (id === "default") return tr("Standardprofil", "Default profile");
    return id;
}

// The ids the profile selector offers: every known profile, then every profile with a usage entry, each once.
export function offeredProfiles(profiles, usage, tr) {
    const seen = new Set();
    const out = [];
    for (const id of [...(profiles ?? []).map((p) => p.id), ...(usage ?? []).map((u) => u.id)]) {
        if (typeof id !== "string" || seen.has(id)) continue;
        seen.add(id);
        out.push({ id, name: profileName(id, profiles, tr) });
    }
    return out;
}

export const isBusy = (panel) => !panel.status || !panel.status.ready || panel.status.running === true || panel.action !== null;

export function statusLine(panel, { tr, locale, inShell }) {
    if (!inShell) return tr("Die Speicherverwaltung ist in der Kestrova-App verfügbar.", "Storage management is available in the Kestrova app.");
    const s = panel.status;
    const error = panel.actionError ?? panel.fetchError ?? s?.error ?? null;
    if (!s) return error ?? tr("Speicherverwaltung wird geladen…", "Loading storage management…");
    if (error) return `${tr("Speicheraktion fehlgeschlagen", "Storage action failed")}: ${error}`;
    const count = (n) => Number(n || 0).toLocaleString(locale);
    if (s.running) {
        if (s.phase === "clean") return `${tr("Vorschauen werden bereinigt…", "Cleaning previews…")} ${count(s.processed)} ${tr("Dateien", "Files")}`;
        return `${tr("Belegung wird geprüft…", "Checking usage…")} ${count(s.scanned)} ${tr("Dateien", "Files")}`;
    }
    const parts = [s.cancelled ? tr("Gestoppt.", "Stopped.") : tr("Bereit.", "Ready.")];
    if (s.removedFiles > 0) parts.push(`${tr("Freigegeben", "Freed")}: ${formatBytes(s.removedBytes, locale)}.`);
    if (s.skippedFiles > 0) parts.push(`${tr("Übersprungen", "Skipped")}: ${count(s.skippedFiles)}.`);
    if (s.limitBytes !== null && s.limitBytes !== undefined && s.totalBytes > s.limitBytes)
        parts.push(tr("Das Limit wird bei der nächsten Hintergrundprüfung erneut angewendet.", "The limit will be applied again at the next background check."));
    return parts.join(" ");
}

// deps: doc, tr, uiLocale, state, invokeCommand, askConfirmation, onRevision(), closeSettings(), timers
// ({ setInterval, clearInterval }), visible() -> bool
export function createPreviewCachePanel(deps) {
    const { doc, tr } = deps;
    const panel = {
        status: null,
        revision: 0,
        fetching: false,
        fetchError: null,
        action: null,
        actionError: null,
        editingLimit: false,
        // undefined: nothing pending; null: unlimited was just applied.
        pendingLimit: undefined,
        profileKey: "",
        chosenProfile: null,
    };
    const el = (id) => doc.getElementById(id);
    const inShell = () => deps.state.inShell;
    const locale = () => deps.uiLocale();

    async function refreshPreviewCacheStatus() {
        if (!inShell() || panel.fetching) return;
        panel.fetching = true;
        try {
            const status = await deps.invokeCommand("get_preview_cache_status");
            if (status && status.revision !== panel.revision) {
                panel.revision = status.revision;
                deps.onRevision();
            }
            panel.status = status;
            const limit = status?.limitBytes ?? null;
            if (panel.pendingLimit !== undefined && (limit === panel.pendingLimit || !status?.running)) panel.pendingLimit = undefined;
            panel.fetchError = null;
        } catch (error) {
            panel.fetchError = String(error);
        } finally {
            panel.fetching = false;
        }
        renderPreviewCachePanel();
    }
    async function runAction(command, args) {
        if (panel.action !== null || !inShell()) return;
        panel.action = command;
        panel.actionError = null;
        renderPreviewCachePanel();
        try {
            await deps.invokeCommand(command, args);
            if (command === "set_preview_cache_limit") {
                panel.editingLimit = false;
                panel.pendingLimit = args.limitBytes;
            }
            panel.action = null;
            await refreshPreviewCacheStatus();
        } catch (error) {
            panel.actionError = String(error);
        } finally {
            panel.action = null;
            renderPreviewCachePanel();
        }
    }

    const usageOf = (id) => (panel.status?.profiles ?? []).find((p) => p.id === id);

    async function clearChosenProfile() {
        if (panel.action !== null) return;
        const id = el("previewCacheProfile")?.value;
        const usage = usageOf(id);
        if (!usage) return;
        const name = profileName(id, deps.state.profileState?.profiles, tr);
        const question = [
            tr("Vorschau-Cache dieses Profils leeren?", "Clear this profile’s preview cache?"),
            `${name} · ${formatBytes(usage.bytes, locale())}`,
            tr("Originale, Bewertungen und Tags bleiben erhalten. Vorschauen werden bei Bedarf neu erstellt.", "Originals, ratings and tags are preserved. Previews are recreated when needed."),
        ].join("\n\n");
        if (!(await deps.askConfirmation(question))) return;
        await runAction("clean_preview_cache", { mode: "clear", profileId: id });
    }

    function renderLimit() {
        const select = el("previewCacheLimit");
        if (!select || panel.editingLimit) return;
        const bytes = panel.pendingLimit !== undefined ? panel.pendingLimit : (panel.status?.limitBytes ?? null);
        const gb = limitGigabytes(bytes);
        const value = String(gb);
        if (![...select.options].some((o) => o.value === value)) {
            const option = doc.createElement("option");
            option.value = value;
            option.textContent = `${value} GB`;
            select.prepend(option);
        }
        select.value = value;
    }

    function renderLimitOptions() {
        const select = el("previewCacheLimit");
        if (!select) return;
        const value = select.value;
        const options = LIMIT_CHOICES.map((n) => [String(n), `${n} GB`]).concat([["0", tr("Unbegrenzt", "Unlimited")]]);
        select.replaceChildren(
            ...options.map(([v, label]) => {
                const o = doc.createElement("option");
                o.value = v;
                o.textContent = label;
                return o;
            }),
        );
        select.value = value || "5";
    }

    function renderProfiles() {
        const list = el("previewCacheProfiles");
        if (list) {
            list.replaceChildren(
                ...(panel.status?.profiles ?? []).map((usage) => {
                    const row = doc.createElement("div");
                    row.className = "preview-cache-profile";
                    const name = doc.createElement("span");
                    name.className = "preview-cache-profile-name";
                    name.textContent = profileName(usage.id, deps.state.profileState?.profiles, tr);
                    const size = doc.createElement("span");
                    size.className = "preview-cache-profile-size";
                    size.textContent = formatBytes(usage.bytes, locale());
                    row.append(name, size);
                    return row;
                }),
            );
        }
        const select = el("previewCacheProfile");
        if (!select) return;
        const offered = offeredProfiles(deps.state.profileState?.profiles, panel.status?.profiles, tr);
        const key = JSON.stringify(offered);
        if (key === panel.profileKey) return;
        panel.profileKey = key;
        const previous = select.value || panel.chosenProfile || deps.state.currentProfileId;
        select.replaceChildren(
            ...offered.map(({ id, name }) => {
                const o = doc.createElement("option");
                o.value = id;
                o.textContent = name;
                return o;
            }),
        );
        select.value = offered.some((p) => p.id === previous) ? previous : (offered[0]?.id ?? "");
    }

    function renderPreviewCachePanel() {
        const line = el("previewCacheStatus");
        if (!line) return;
        const shell = inShell();
        const s = panel.status;
        const busy = isBusy(panel);
        line.textContent = statusLine(panel, { tr, locale: locale(), inShell: shell });
        line.classList.toggle("is-error", Boolean(panel.actionError ?? panel.fetchError ?? s?.error));
        const disable = (id, off) => {
            const c = el(id);
            if (c) c.disabled = off;
        };
        const cancel = el("previewCacheCancel");
        if (cancel) cancel.hidden = !(s?.running === true);
        if (!shell) {
            for (const id of ["previewCacheInspect", "previewCacheObsolete", "previewCacheProfile", "previewCacheClear", "previewCacheLimit", "previewCacheApplyLimit"]) disable(id, true);
            return;
        }
        const summary = s?.checkedAt;
        el("previewCacheTotal").textContent = summary ? formatBytes(s.totalBytes, locale()) : "—";
        const previews = (s?.profiles ?? []).reduce((sum, p) => sum + (Number(p.previews) || 0), 0);
        el("previewCacheCount").textContent = summary ? tr(`${previews.toLocaleString(locale())} Vorschauen`, `${previews.toLocaleString(locale())} Previews`) : "";
        el("previewCacheChecked").textContent = summary
            ? `${tr("Letzte Messung", "Last measurement")}: ${new Date(s.checkedAt * 1000).toLocaleString(locale())}`
            : "";
        renderProfiles();
        renderLimit();
        const chosen = usageOf(el("previewCacheProfile")?.value);
        const anyObsolete = (s?.profiles ?? []).some((p) => p.obsoleteBytes > 0);
        disable("previewCacheInspect", busy);
        disable("previewCacheObsolete", busy || !anyObsolete);
        disable("previewCacheProfile", busy);
        disable("previewCacheClear", busy || !(chosen && chosen.bytes > 0));
        const limitOff = !s?.ready || panel.action !== null;
        disable("previewCacheLimit", limitOff);
        disable("previewCacheApplyLimit", limitOff);
    }

    function opened() {
        panel.editingLimit = false;
        panel.actionError = null;
        renderPreviewCachePanel();
        refreshPreviewCacheStatus();
    }

    let timer = null;
    function initPreviewCachePanel() {
        renderLimitOptions();
        el("previewCacheInspect")?.addEventListener("click", () => runAction("inspect_preview_cache", {}));
        el("previewCacheApplyLimit")?.addEventListener("click", () => {
            const gb = Number(el("previewCacheLimit")?.value);
            runAction("set_preview_cache_limit", { limitBytes: gb > 0 ? Math.round(gb * GB) : null });
        });
        el("previewCacheObsolete")?.addEventListener("click", () => runAction("clean_preview_cache", { mode: "obsolete", profileId: null }));
        el("previewCacheClear")?.addEventListener("click", () => clearChosenProfile());
        el("previewCacheCancel")?.addEventListener("click", () => runAction("cancel_preview_cache_job", {}));
        el("previewCacheLimit")?.addEventListener("change", () => {
            panel.editingLimit = true;
        });
        el("previewCacheProfile")?.addEventListener("change", () => {
            panel.chosenProfile = el("previewCacheProfile").value;
            renderPreviewCachePanel();
        });
        el("previewCacheClose")?.addEventListener("click", () => deps.closeSettings());
        renderPreviewCachePanel();
        if (!inShell()) return;
        refreshPreviewCacheStatus();
        const tick = () => {
            if (deps.visible()) refreshPreviewCacheStatus();
        };
        timer = deps.timers.setInterval(tick, POLL_MS);
        deps.onFocus?.(() => refreshPreviewCacheStatus());
        deps.onUnload?.(() => deps.timers.clearInterval(timer));
    }

    function refreshTexts() {
        renderLimitOptions();
        panel.profileKey = "";
        renderPreviewCachePanel();
    }

    return { initPreviewCachePanel, refreshPreviewCacheStatus, renderPreviewCachePanel, refreshTexts, opened, panel };
}
