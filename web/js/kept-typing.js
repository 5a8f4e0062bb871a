// The text field being typed in when a redraw replaces what holds it. It is found again by its class, its
// edit key (what its text was made from) and, in a list, its row's group; caret and scroll go with it, so
// the next keys land where the last ones did. A field made from other text is not resumed.
export function typingIn(container, row = null) {
    const active = container.ownerDocument.activeElement;
    if (!active?.dataset?.editKey || !container.contains(active)) return null;
    return {
        group: row ? (active.closest(row)?.dataset.group ?? null) : null,
        field: active.className,
        key: active.dataset.editKey,
        start: active.selectionStart,
        end: active.selectionEnd,
        direction: active.selectionDirection,
        scroll: active.scrollTop,
    };
}

export function resumeTyping(container, typing, row = null) {
    if (!typing) return;
    const places = row ? [...container.querySelectorAll(row)].filter((el) => el.dataset.group === typing.group) : [container];
    for (const place of places) {
        for (const field of place.querySelectorAll("[data-edit-key]")) {
            if (field.className !== typing.field || field.dataset.editKey !== typing.key || field.closest("[hidden]")) continue;
            field.focus({ preventScroll: true });
            field.setSelectionRange(typing.start, typing.end, typing.direction);
            field.scrollTop = typing.scroll;
            return;
        }
    }
}
