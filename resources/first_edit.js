// Tells the shell once that an editable field of the document took the focus, which is when the
// spelling dictionaries are loaded (not at start). It runs in the bridge's private world of the
// main window's top frame, whose message handler no page script and no frame can reach: the
// page can only cause the message by focusing a field, and all it does then is load the
// dictionaries a user's first click in a field would load.
(() => {
    "use strict";

    const handler = window.webkit?.messageHandlers?.tessaluneFirstEdit;
    if (handler === undefined || handler === null) {
        return; // already told, in an earlier document
    }
    const textInputs = new Set(["text", "search", "email", "url", "tel", ""]);
    const editable = (node) =>
        node instanceof HTMLTextAreaElement ||
        (node instanceof HTMLInputElement && textInputs.has(node.type)) ||
        (node instanceof HTMLElement && node.isContentEditable);
    const focused = (event) => {
        if (!editable(event.target)) {
            return;
        }
        window.removeEventListener("focusin", focused, true);
        handler.postMessage(null);
    };
    window.addEventListener("focusin", focused, true);
})();
