// A page-built modal: the active backdrop and its content box (a form when it collects input).
export function modalFrame(doc, className, contentTag = "div") {
    const backdrop = doc.createElement("div");
    backdrop.className = `modal active ${className}`;
    backdrop.setAttribute("role", "dialog");
    backdrop.setAttribute("aria-modal", "true");
    const box = doc.createElement(contentTag);
    box.className = "modal-content";
    backdrop.append(box);
    return { backdrop, box };
}

// A small in-page text prompt: answers the entered text, or null when dismissed.
export function promptText(question, preset, { tr, doc = document } = {}) {
    return new Promise((resolve) => {
        const { backdrop, box } = modalFrame(doc, "text-prompt-modal", "form");
        box.classList.add("text-prompt");
        const label = doc.createElement("label");
        label.className = "text-prompt-label";
        label.textContent = question;
        const input = doc.createElement("input");
        input.type = "text";
        input.className = "text-prompt-input";
        input.maxLength = 50;
        input.value = preset ?? "";
        label.append(input);
        const actions = doc.createElement("div");
        actions.className = "modal-actions";
        const cancel = doc.createElement("button");
        cancel.type = "button";
        cancel.className = "secondary-btn text-prompt-cancel";
        cancel.textContent = tr("Abbrechen", "Cancel");
        const ok = doc.createElement("button");
        ok.type = "submit";
        ok.className = "primary-btn text-prompt-ok";
        ok.textContent = tr("Übernehmen", "Apply");
        actions.append(cancel, ok);
        box.append(label, actions);
        const finish = (answer) => {
            backdrop.remove();
            resolve(answer);
        };
        box.addEventListener("submit", (event) => {
            event.preventDefault();
            finish(input.value);
        });
        cancel.addEventListener("click", () => finish(null));
        backdrop.addEventListener("keydown", (event) => {
            if (event.key === "Escape") {
                event.stopPropagation();
                finish(null);
            }
        });
        doc.body.append(backdrop);
        input.focus();
        input.select();
    });
}
