// Finds the shell's command bridge (bridge.js, a plain script loaded before the page's own scripts).
// It installs itself on any http(s) page too, so it counts only where the shell itself serves the page:
// a plain browser sees the page but calls nothing.

// The app scheme and the test host's window routes (http://127.0.0.1:PORT/TOKEN/w/LABEL/).
export function servedByShell(location) {
    if (location.protocol === "kestrova:") return true;
    return location.hostname === "127.0.0.1" && /\/w\/[^/]+\/[^/]*$/.test(location.pathname);
}

export function findBridge(win = window) {
    const bridge = win.KestrovaBridge;
    if (!bridge || typeof bridge.invoke !== "function") return null;
    return servedByShell(win.location) ? bridge : null;
}

// A failed command rejects with its error string, never an error object.
export function makeInvokeCommand(bridge) {
    return async function invokeCommand(command, args) {
        if (!bridge) throw "Kestrova läuft nicht in seiner Desktop-Umgebung.";
        try {
            return args === undefined ? await bridge.invoke(command) : await bridge.invoke(command, args);
        } catch (error) {
            throw typeof error === "string" ? error : String(error?.message ?? error);
        }
    };
}
