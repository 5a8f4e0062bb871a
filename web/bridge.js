// The page's one road to the native side. Loaded as a plain script before the page's own scripts; works
// unchanged in the application (kestrova://localhost/) and in the test host (http://127.0.0.1:PORT/TOKEN/w/LABEL/).
//
//   KestrovaBridge.invoke(command, args)  -> Promise: the JSON value (null included), an ArrayBuffer for byte
//                                            answers; rejects with the command's error string unchanged
//   KestrovaBridge.fileUrl(absolutePath)  -> URL of a library or thumbnail file under the page's origin
//   KestrovaBridge.mediaUrl(absolutePath) -> Promise of the URL a <video> can play (loopback media endpoint)
//   KestrovaBridge.onEvent(name, fn)      -> the native side's event (e.g. "analysis-progress"); fn(payload)
//   window.alert(text)                    -> the native message dialog, not awaited
//   window.confirm(text)                  -> Promise of true or false from the native confirmation dialog
(function () {
    'use strict';
    if (window.KestrovaBridge || !/^(kestrova|https?):$/.test(location.protocol)) return;

    // Everything is addressed relative to the folder this script was served from: the page root.
    const script = document.currentScript;
    const root = new URL('.', script && script.src ? script.src : location.href);
    const listeners = new Map();

    async function post(route, args) {
        const response = await fetch(new URL(route, root), {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(args === undefined ? {} : args),
            cache: 'no-store',
        });
        const type = response.headers.get('Content-Type') || '';
        if (!response.ok) throw await response.text();
        if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
        return JSON.parse(await response.text());
    }

    function invoke(command, args) {
        return post('__ipc/' + encodeURIComponent(command), args);
    }

    function fileUrl(path) {
        if (!path) return '';
        return new URL('__file/' + encodeURIComponent(path), root).href;
    }

    let config = null;
    async function mediaUrl(path) {
        if (!path) return '';
        if (!config) {
            const response = await fetch(new URL('__shell/config', root), { cache: 'no-store' });
            config = await response.json();
        }
        if (!config.mediaBase) return fileUrl(path);
        return config.mediaBase + encodeURIComponent(path);
    }

    function onEvent(name, fn) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(fn);
    }

    // The fixed native-to-page scripts, by name, for hosts that deliver them as messages.
    const scripts = {
        CompanionOpen: () => window.handleKestrovaCompanionOpen?.(),
        MapSettingsChanged: () => window.refreshKestrovaMapSettings?.(),
        WipeAndReload: () => {
            document.documentElement.replaceChildren();
            window.location.reload();
        },
        NativeMapEscape: () =>
            window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true })),
    };

    function deliver(message) {
        if (message.script && scripts[message.script]) return scripts[message.script]();
        if (message.event) for (const fn of listeners.get(message.event) || []) fn(message.payload);
    }

    const bridge = Object.freeze({ invoke, fileUrl, mediaUrl, onEvent, deliver });
    Object.defineProperty(window, 'KestrovaBridge', { value: bridge, writable: false, configurable: false });

    window.alert = function (text) {
        post('__shell/dialog', { kind: 'message', text: String(text ?? '') }).catch((e) =>
            console.warn('⚠️ Meldung konnte nicht angezeigt werden:', e));
    };
    window.confirm = function (text) {
        return post('__shell/dialog', { kind: 'confirm', text: String(text ?? '') }).then(
            (answer) => answer === true,
            () => false);
    };

    // Over http the test host hands this window its scripts and events; the application evaluates them itself.
    if (location.protocol !== 'kestrova:') {
        let next = null;
        const poll = async () => {
            try {
                const query = next === null ? '' : '?after=' + next;
                const response = await fetch(new URL('__events' + query, root), { cache: 'no-store' });
                if (response.ok) {
                    const batch = await response.json();
                    next = batch.next;
                    for (const message of batch.messages) deliver(message);
                }
            } catch {
                // the host went away; keep trying quietly
            }
            setTimeout(poll, 200);
        };
        poll();
    }
})();
