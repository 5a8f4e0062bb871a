// Finds the shell's command bridge (bridge.js). Outside the shell (the page opened in a plain browser) there
// is no bridge and the page calls nothing.

function pickInvoke(mod) {
    const candidates = [mod?.invoke, mod?.invokeCommand, mod?.default?.invoke, mod?.default];
    return candidates.find((f) => typeof f === "function") ?? null;
}

// The app scheme and the test host's window routes are the shell's own origins.
export function servedByShell(location) {
    if (location.protocol === "kestrova:") return true;
    return /\/w\/[^/]+\/(?:[^/]*)$/.test(location.pathname) && location.hostname === "127.0.0.1";
}

function pickPresence(mod) {
    for (const name of ["inShell", "available", "isAvailable", "isShell"]) {
        const value = mod?.[name];
        if (typeof value === "boolean") return value;
        if (typeof value === "function") return value() === true;
    }
    return null;
}

export async function connectBridge(win = window, load = () => import("../bridge.js")) {
    let mod;
    try {
        mod = await load();
    } catch {
        return null;
    }
    const invoke = pickInvoke(mod);
    if (!invoke) return null;
    const presence = pickPresence(mod);
    if (presence === false) return null;
    if (presence === null && !servedByShell(win.location)) return null;
    return invoke;
}

// A failed command rejects with its error string, never an error object.
export function makeInvokeCommand(invoke) {
    return async function invokeCommand(command, args) {
        if (!invoke) throw "Kestrova läuft nicht in seiner Desktop-Umgebung.";
        try {
            return args === undefined ? await invoke(command) : await invoke(command, args);
        } catch (error) {
            throw typeof error === "string" ? error : String(error?.message ?? error);
        }
    };
}
