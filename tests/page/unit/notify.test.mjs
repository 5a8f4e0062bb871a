import assert from "node:assert/strict";
import { test } from "node:test";
import { alertMessage, askConfirmation, consentHtml, escapeHtml } from "../../../web/js/notify.js";

test("consent bodies escape every inserted value and keep the template's own markup", () => {
    assert.equal(escapeHtml(`<img src=x onerror="a">&'`), "&lt;img src=x onerror=&quot;a&quot;&gt;&amp;&#39;");
    assert.equal(
        consentHtml("<p>{count} Dateien in <strong>{folder}</strong> ändern? {unknown}</p>", { count: 3, folder: "<b>Urlaub</b>" }),
        "<p>3 Dateien in <strong>&lt;b&gt;Urlaub&lt;/b&gt;</strong> ändern? {unknown}</p>",
    );
});

test("confirmations are awaited whether the hook answers with a promise or at once; failures count as no", async () => {
    const answers = [
        [{ confirm: () => Promise.resolve(true) }, true],
        [{ confirm: () => Promise.resolve(false) }, false],
        [{ confirm: () => true }, true],
        [{ confirm: () => Promise.reject(new Error("dialog failed")) }, false],
        [
            {
                confirm: () => {
                    throw new Error("no dialog");
                },
            },
            false,
        ],
        [{ confirm: () => Promise.resolve("yes") }, false],
    ];
    for (const [win, want] of answers) assert.equal(await askConfirmation("Profil löschen?", win), want);

    let release;
    const order = [];
    const pending = askConfirmation("Wirklich?", { confirm: () => new Promise((r) => (release = r)) }).then((a) => order.push(`answer ${a}`));
    order.push("asked");
    await Promise.resolve();
    assert.deepEqual(order, ["asked"], "nothing happens before the answer");
    release(true);
    await pending;
    assert.deepEqual(order, ["asked", "answer true"]);
});

test("messages do not wait for the dialog and never throw", () => {
    const shown = [];
    const never = new Promise(() => {});
    alertMessage("Fertig", { alert: (m) => (shown.push(m), never) });
    alertMessage("Fehler", { alert: () => Promise.reject(new Error("closed")) });
    alertMessage("Auch", {
        alert: () => {
            throw new Error("gone");
        },
    });
    assert.deepEqual(shown, ["Fertig"]);
});
