// Language selects: the native select stays on top (invisible) for keyboard and screen readers; a custom
// menu draws the flags the native menu cannot.
import { LANGUAGES } from "./i18n.js";

const OPEN_KEYS = new Set(["ArrowDown", "ArrowUp", "Home", "End", " ", "Enter"]);

function flag(doc, code) {
    const el = doc.createElement("span");
    el.className = "language-flag";
    el.dataset.lang = code;
    el.setAttribute("aria-hidden", "true");
    return el;
}

function fillOptions(select) {
    select.replaceChildren();
    for (const lang of LANGUAGES) {
        const option = select.ownerDocument.createElement("option");
        option.value = lang.code;
        option.lang = lang.code;
        option.textContent = lang.name;
        select.appendChild(option);
    }
}

function buildMenu(select, box, choose) {
    const doc = select.ownerDocument;
    const menu = doc.createElement("div");
    menu.className = "language-menu";
    menu.setAttribute("role", "listbox");
    menu.hidden = true;
    for (const lang of LANGUAGES) {
        const item = doc.createElement("button");
        item.type = "button";
        item.className = "language-option";
        item.setAttribute("role", "option");
        item.dataset.lang = lang.code;
        const name = doc.createElement("span");
        name.className = "language-option-name";
        name.textContent = lang.name;
        const check = doc.createElementNS("http://www.w3.org/2000/svg", "svg");
        check.setAttribute("class", "icon language-check");
        check.setAttribute("aria-hidden", "true");
        const use = doc.createElementNS("http://www.w3.org/2000/svg", "use");
        use.setAttribute("href", "#i-check");
        check.appendChild(use);
        item.append(flag(doc, lang.code), name, check);
        item.addEventListener("click", () => {
            setOpen(false);
            choose(lang.code);
            select.focus({ preventScroll: true });
        });
        menu.appendChild(item);
    }
    box.appendChild(menu);

    function setOpen(open) {
        menu.hidden = !open;
        box.classList.toggle("language-picker-open", open);
        select.setAttribute("aria-expanded", String(open));
    }
    select.addEventListener("pointerdown", (event) => {
        event.preventDefault();
        setOpen(menu.hidden);
    });
    select.addEventListener("mousedown", (event) => event.preventDefault());
    select.addEventListener("keydown", (event) => {
        if (event.key === "Escape" && !menu.hidden) {
            event.preventDefault();
            event.stopPropagation();
            setOpen(false);
        } else if (OPEN_KEYS.has(event.key)) {
            event.preventDefault();
            setOpen(true);
        }
    });
    doc.addEventListener("pointerdown", (event) => {
        if (!box.contains(event.target)) setOpen(false);
    });
    setOpen(false);
    return menu;
}

// `choose(code, select)` switches the language; the caller decides whether it is stored.
export function setupLanguageSelects(doc, choose) {
    for (const select of doc.querySelectorAll("select[data-app-language]")) {
        fillOptions(select);
        const box = select.closest(".language-picker");
        if (box) buildMenu(select, box, (code) => choose(code, select));
        else select.addEventListener("change", () => choose(select.value, select));
    }
}

export function renderLanguageSelects(doc, code, tr) {
    const lang = LANGUAGES.find((l) => l.code === code) ?? LANGUAGES[0];
    for (const select of doc.querySelectorAll("select[data-app-language]")) {
        select.value = lang.code;
        select.title = `${tr("Sprache", "Language")}: ${lang.name}`;
        const box = select.closest(".language-picker");
        if (!box) continue;
        const display = box.querySelector(".language-display");
        display?.querySelector(".language-flag")?.setAttribute("data-lang", lang.code);
        const codeEl = display?.querySelector(".language-code");
        if (codeEl) codeEl.textContent = lang.code.toUpperCase();
        const menu = box.querySelector(".language-menu");
        menu?.setAttribute("aria-label", tr("Sprache", "Language"));
        for (const item of menu?.querySelectorAll(".language-option") ?? []) {
            const active = item.dataset.lang === lang.code;
            item.classList.toggle("is-active", active);
            item.setAttribute("aria-selected", String(active));
        }
    }
}
