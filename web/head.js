// Runs before the page is drawn. The platform comes from the native side later, never from the user agent;
// this only gives the document its stored language early so the first paint announces the right one.
(function () {
    try {
        var stored = window.localStorage.getItem("appLanguage");
        if (stored === "de" || stored === "en" || stored === "ja") document.documentElement.lang = stored;
    } catch (e) {
        // Storage may be blocked; the main script picks the language again.
    }
})();
