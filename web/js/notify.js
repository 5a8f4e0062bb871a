// Notifications and the page's own consent dialog.

export function showToast(text, kind = "success", duration = 3000, doc = document) {
    const toast = doc.createElement("div");
    toast.className = `toast-notification ${kind}`;
    toast.textContent = String(text ?? "");
    doc.body.appendChild(toast);
    requestAnimationFrame(() => toast.classList.add("show"));
    setTimeout(() => {
        toast.classList.remove("show");
        setTimeout(() => toast.remove(), 300);
    }, duration);
}

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(value) {
    return String(value ?? "").replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// Builds a consent body from a constant template; every {name} is replaced by its escaped value.
export function consentHtml(template, values = {}) {
    return template.replace(/\{(\w+)\}/g, (whole, name) => (Object.hasOwn(values, name) ? escapeHtml(values[name]) : whole));
}

// `remember(key)` stores the "don't show again" choice (per profile, by the caller).
export function showConsentDialog(
    { title, bodyHtml, confirmLabel, cancelLabel, rememberKey = null, danger = false },
    { remember = () => {}, doc = document } = {},
) {
    const modal = doc.getElementById("consentModal");
    if (!modal) return Promise.resolve(false);
    const confirmBtn = doc.getElementById("consentConfirmBtn");
    const cancelBtn = doc.getElementById("consentCancelBtn");
    const rememberRow = doc.getElementById("consentRememberRow");
    const rememberBox = doc.getElementById("consentRemember");
    doc.getElementById("consentTitle").textContent = title;
    doc.getElementById("consentBody").innerHTML = bodyHtml;
    confirmBtn.textContent = confirmLabel;
    cancelBtn.textContent = cancelLabel;
    confirmBtn.classList.toggle("consent-danger-btn", danger);
    rememberRow.hidden = !rememberKey;
    rememberBox.checked = false;
    modal.classList.add("active");
    confirmBtn.focus({ preventScroll: true });
    return new Promise((resolve) => {
        const finish = (answer) => {
            confirmBtn.removeEventListener("click", onConfirm);
            cancelBtn.removeEventListener("click", onCancel);
            doc.removeEventListener("keydown", onKey, true);
            modal.classList.remove("active");
            resolve(answer);
        };
        const onConfirm = () => {
            if (rememberKey && rememberBox.checked) remember(rememberKey);
            finish(true);
        };
        const onCancel = () => finish(false);
        const onKey = (event) => {
            if (event.key !== "Escape") return;
            event.preventDefault();
            event.stopPropagation();
            finish(false);
        };
        confirmBtn.addEventListener("click", onConfirm);
        cancelBtn.addEventListener("click", onCancel);
        doc.addEventListener("keydown", onKey, true);
    });
}

// Escape for an open dialog or popover, caught before every other key handler so it reaches nothing else.
export function captureEscape(doc, isOpen, onEscape) {
    doc.addEventListener(
        "keydown",
        (event) => {
            if (event.key !== "Escape" || !isOpen()) return;
            event.preventDefault();
            event.stopImmediatePropagation();
            onEscape();
        },
        true,
    );
}

// The shell's dialog hooks make confirm answer with a promise; a plain synchronous confirm works too.
export async function askConfirmation(question, win = window) {
    try {
        return (await win.confirm(String(question))) === true;
    } catch {
        return false;
    }
}

// Not awaited: the page goes on at once while the message shows.
export function alertMessage(message, win = window) {
    try {
        const answer = win.alert(String(message));
        if (answer && typeof answer.catch === "function") answer.catch(() => {});
    } catch {
        // A failed message dialog must not stop the action that reported something.
    }
}
