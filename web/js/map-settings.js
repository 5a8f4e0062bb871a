// The profile's map settings: loaded from and saved to the native side, which guards them with a token that
// every map command and the next save must present. A request counter keeps only the newest answer.

export const ONLINE_PROVIDERS = Object.freeze(["osm-standard", "apple"]);

const OFFLINE = Object.freeze({ onlineAllowed: false, autoLibrary: false, autoPhoto: false, token: null });

export function settingsFrom(answer, fallback) {
    const a = answer && typeof answer === "object" ? answer : {};
    return {
        onlineAllowed: a.onlineAllowed === true,
        provider: ONLINE_PROVIDERS.includes(a.provider) ? a.provider : fallback.provider,
        autoLibrary: a.autoLibrary === true,
        autoPhoto: a.autoPhoto === true,
        token: typeof a.token === "string" ? a.token : null,
    };
}

export function shownProvider(settings, platform) {
    return platform === "macos" && settings.provider === "apple" ? "apple" : "osm-standard";
}

// Map views come and go with their own module; each hook is optional.
//   views: { suspend(), reset(), captureViewport() -> viewport|null, restoreViewport(viewport) }
export function createMapSettings({ invokeCommand, profileId, platform, views = {}, onChanged = () => {}, warn = () => {} }) {
    let settings = { ...OFFLINE, provider: "osm-standard" };
    let counter = 0;
    let consent = false;
    const call = (name, ...args) => {
        const fn = views[name];
        return typeof fn === "function" ? fn(...args) : undefined;
    };
    const current = (profile, ticket) => profile === profileId() && ticket === counter;

    async function load() {
        const profile = profileId();
        const ticket = ++counter;
        settings = { ...settings, ...OFFLINE };
        call("suspend");
        let answer;
        try {
            answer = await invokeCommand("get_map_settings", { profileId: profile });
        } catch (error) {
            warn("⚠️ Karteneinstellungen konnten nicht geladen werden:", error);
            return false;
        }
        if (!current(profile, ticket)) return false;
        settings = settingsFrom(answer, settings);
        if (settings.onlineAllowed) consent = true;
        call("reset");
        onChanged(settings);
        return true;
    }

    // Failures go to the caller; a late answer of an older request is dropped.
    async function save(values) {
        const profile = profileId();
        const ticket = ++counter;
        const answer = await invokeCommand("set_map_settings", {
            profileId: profile,
            expectedToken: settings.token,
            settings: {
                onlineAllowed: values.onlineAllowed === true,
                provider: values.provider,
                autoLibrary: values.autoLibrary === true,
                autoPhoto: values.autoPhoto === true,
            },
        });
        if (!current(profile, ticket)) return false;
        settings = settingsFrom(answer, settings);
        consent = settings.onlineAllowed;
        call("reset");
        return true;
    }

    // Answers "consent" when the user must first allow online maps in the dialog.
    async function switchProvider(provider) {
        const online = ONLINE_PROVIDERS.includes(provider);
        if (!online && provider !== "offline") return "ignored";
        if (online && !consent) return "consent";
        let viewport = null;
        try {
            viewport = call("captureViewport") ?? null;
        } catch {
            viewport = null;
        }
        const profile = profileId();
        const ticket = ++counter;
        const answer = await invokeCommand("set_map_settings", {
            profileId: profile,
            expectedToken: settings.token,
            settings: {
                onlineAllowed: online,
                provider: online ? provider : settings.provider,
                autoLibrary: online,
                autoPhoto: settings.autoPhoto,
            },
        });
        if (!current(profile, ticket)) return "stale";
        settings = settingsFrom(answer, settings);
        call("reset");
        if (viewport) call("restoreViewport", viewport);
        return "switched";
    }

    return {
        load,
        save,
        switchProvider,
        invoke: (command, args = {}) => invokeCommand(command, { ...args, accessToken: settings.token }),
        shownProvider: () => shownProvider(settings, platform()),
        settings: () => ({ ...settings }),
        consent: () => consent,
    };
}

// ---- the form on the dialog's Maps tab ----

export function fillMapForm(doc, settings, platform) {
    const online = doc.getElementById("mapOnlineAllowed");
    const provider = doc.getElementById("mapProvider");
    if (!online || !provider) return;
    const apple = provider.querySelector('option[value="apple"]');
    if (apple) apple.disabled = platform !== "macos";
    provider.value = shownProvider(settings, platform);
    online.checked = settings.onlineAllowed;
    doc.getElementById("mapAutoLoadLibrary").checked = settings.autoLibrary;
    doc.getElementById("mapAutoLoadPhoto").checked = settings.autoPhoto;
    applyMapFormDependencies(doc);
}

export function applyMapFormDependencies(doc, { resetAuto = false } = {}) {
    const allowed = doc.getElementById("mapOnlineAllowed")?.checked === true;
    const boxes = [doc.getElementById("mapAutoLoadLibrary"), doc.getElementById("mapAutoLoadPhoto")];
    for (const box of boxes) {
        if (!box) continue;
        if (!allowed || resetAuto) box.checked = false;
        box.disabled = !allowed;
    }
    const provider = doc.getElementById("mapProvider");
    if (provider) provider.disabled = !allowed;
}

export function mapFormValues(doc) {
    return {
        onlineAllowed: doc.getElementById("mapOnlineAllowed")?.checked === true,
        provider: doc.getElementById("mapProvider")?.value || "osm-standard",
        autoLibrary: doc.getElementById("mapAutoLoadLibrary")?.checked === true,
        autoPhoto: doc.getElementById("mapAutoLoadPhoto")?.checked === true,
    };
}

export function wireMapForm(doc) {
    const reset = () => applyMapFormDependencies(doc, { resetAuto: true });
    doc.getElementById("mapOnlineAllowed")?.addEventListener("change", reset);
    doc.getElementById("mapProvider")?.addEventListener("change", reset);
}

export function setMapFormProvider(doc, provider) {
    const select = doc.getElementById("mapProvider");
    if (select && [...select.options].some((o) => o.value === provider)) select.value = provider;
}
