// The metadata dialog's frame: opening and closing, the undo of the last original write. Whoever opens it
// (the review of a selection) fills the list and says what its copy and expert buttons do.

// deps: { doc, undoLastMetadataWrite }
export function createMetadataDialog(deps) {
    const doc = deps.doc ?? document;
    const $ = (id) => doc.getElementById(id);
    let actions = {};

    const isOpen = () => $("metadataModal")?.classList.contains("active") === true;

    // actions: { copies(), originals() }; a button without its action stays disabled.
    function open(given = {}) {
        actions = given;
        $("metadataSaveAllBtn").disabled = typeof actions.copies !== "function";
        $("metadataExpertWriteBtn").disabled = typeof actions.originals !== "function";
        $("metadataModal").classList.add("active");
    }

    function close() {
        $("metadataModal")?.classList.remove("active");
    }

    function wire() {
        if (!$("metadataModal")) return;
        $("metadataCloseBtn").addEventListener("click", close);
        $("metadataCancelBtn").addEventListener("click", close);
        $("metadataUndoBtn").addEventListener("click", () => deps.undoLastMetadataWrite());
        $("metadataSaveAllBtn").addEventListener("click", () => actions.copies?.());
        $("metadataExpertWriteBtn").addEventListener("click", () => actions.originals?.());
    }

    return { wire, open, close, isOpen };
}
