// URLs of the shell's local file route for library files and thumbnails.

function relativeInside(absolute, folder) {
    if (!folder) return null;
    const prefix = folder.endsWith("/") ? folder : `${folder}/`;
    return absolute.startsWith(prefix) ? absolute.slice(prefix.length) : null;
}

// Without the shell's own conversion: the file route relative to the page's base.
function defaultFileUrl(absolute) {
    return `__file/${encodeURIComponent(absolute)}`;
}

// Only a leading "/" makes a path absolute: "12:30 Sunset.jpg" is a legal relative file name on Linux.
// The URL is relative to the page's base, so it works under the app scheme and the test host alike.
export function localFileUrl(path, { libraryFolder = "", modifiedTimes = null, toUrl = defaultFileUrl } = {}) {
    if (typeof path !== "string" || path === "") return "";
    let absolute;
    let relative;
    if (path.startsWith("/")) {
        absolute = path;
        relative = relativeInside(path, libraryFolder);
    } else {
        if (!libraryFolder) return "";
        absolute = libraryFolder.endsWith("/") ? libraryFolder + path : `${libraryFolder}/${path}`;
        relative = path;
    }
    let url = toUrl(absolute);
    const mtime = relative !== null ? modifiedTimes?.get(relative) : undefined;
    if (mtime !== undefined && mtime !== null) url += `${url.includes("?") ? "&" : "?"}mtime=${encodeURIComponent(String(mtime))}`;
    return url;
}
