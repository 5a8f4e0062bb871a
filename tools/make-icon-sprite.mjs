// Writes the page's SVG icon sprite (16 by 16 line icons) between the icon markers of web/index.html.
// Run: node tools/make-icon-sprite.mjs
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
export const ICONS = {
    library: "M2 3h3v10H2zM6.5 3h3v10h-3zM11 3.5l2.6-.7 2 9.7-2.6.7z",
    folder: "M1.5 4.5v8h13v-7H7.5L6 3.5H1.5z",
    "folder-open": "M1.5 12.5v-9H6l1.5 1.5h5v2M1.5 12.5l2-5.5h11l-2 5.5z",
    tag: "M1.5 2.5v5l7 7 5-5-7-7zM5 5h.01",
    calendar: "M2 3.5h12v10H2zM2 6.5h12M5 2v3M11 2v3",
    search: "M7 2.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9zM10.3 10.3l3.7 3.7",
    settings: "M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5zM8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4",
    info: "M8 1.5a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13zM8 7v4.5M8 4.5h.01",
    plus: "M8 2.5v11M2.5 8h11",
    check: "M2.5 8.5l3.5 3.5 7.5-8",
    close: "M3.5 3.5l9 9M12.5 3.5l-9 9",
    chevron: "M4 6l4 4 4-4",
    updown: "M5 6l3-3 3 3M5 10l3 3 3-3",
    list: "M5 4h9M5 8h9M5 12h9M2 4h.01M2 8h.01M2 12h.01",
    grid: "M2 2h5v5H2zM9 2h5v5H9zM2 9h5v5H2zM9 9h5v5H9z",
    sliders: "M2 4h7M12 4h2M2 12h3M8 12h6M10.5 2.5v3M6.5 10.5v3",
    sort: "M4 2.5v11M1.5 11l2.5 2.5L6.5 11M9 4h5M9 8h4M9 12h3",
    star: "M8 1.8l1.9 4 4.3.5-3.2 3 .9 4.3L8 11.4l-3.9 2.2.9-4.3-3.2-3 4.3-.5z",
    refresh: "M13.5 8A5.5 5.5 0 1 1 12 4.2M13.5 2v3h-3",
    "rotate-right": "M12.5 4.5A5.5 5.5 0 1 0 13.5 9M13 1.5v3h-3",
    "rotate-left": "M3.5 4.5A5.5 5.5 0 1 1 2.5 9M3 1.5v3h3",
    user: "M8 2a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM2.5 14c.5-3 2.8-4.5 5.5-4.5s5 1.5 5.5 4.5",
    users: "M6 2.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5zM1.5 13.5c.4-2.6 2.2-4 4.5-4s4.1 1.4 4.5 4M11 3a2.2 2.2 0 0 1 0 4.3M12.5 9.8c1.2.6 1.8 1.9 2 3.7",
    image: "M2 2.5h12v11H2zM2 11l3.5-3.5 3 3 2-2L14 12M10.5 5.5h.01",
    lock: "M3.5 7h9v7h-9zM5.5 7V5a2.5 2.5 0 0 1 5 0v2",
    link: "M6.5 9.5l3-3M7 4.5l1.2-1.2a2.8 2.8 0 0 1 4 4L11 8.5M9 11.5l-1.2 1.2a2.8 2.8 0 0 1-4-4L5 7.5",
    trash: "M2.5 4h11M6 4V2.5h4V4M3.5 4l1 9.5h7l1-9.5M6.5 6.5v5M9.5 6.5v5",
    pencil: "M10.5 2.5l3 3-8 8h-3v-3zM9 4l3 3",
    save: "M2.5 2.5h9l2 2v9h-11zM5 2.5v3.5h5V2.5M5 13.5V9.5h6v4",
    "arrow-left": "M13.5 8h-11M6.5 4l-4 4 4 4",
    "arrow-right": "M2.5 8h11M9.5 4l4 4-4 4",
    "arrow-up-right": "M4.5 11.5l7-7M5.5 4.5h6v6",
    external: "M9.5 2.5h4v4M13.5 2.5L7.5 8.5M12 9.5v4H2.5V4h4",
    sparkle: "M8 1.5l1.5 5 5 1.5-5 1.5-1.5 5-1.5-5-5-1.5 5-1.5z",
    eye: "M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8zM8 6a2 2 0 1 0 0 4 2 2 0 0 0 0-4z",
    lightbulb: "M6 12.5h4M6.5 14.5h3M8 1.5a4.5 4.5 0 0 0-2.5 8.2V11h5V9.7A4.5 4.5 0 0 0 8 1.5z",
    translate: "M1.5 3.5h7M5 2v1.5c0 3-1.5 5.5-3.5 6.5M3.5 6c.8 1.6 2.2 2.9 4 3.5M8.5 14l3-7 3 7M9.5 11.7h4",
    play: "M4.5 2.5v11l9-5.5z",
    bot: "M3 5.5h10v8H3zM8 2v3.5M6 9h.01M10 9h.01M6 11.5h4M1.5 8.5v2M14.5 8.5v2",
    memo: "M3.5 1.5h6l3 3v10h-9zM9.5 1.5v3h3M5.5 8h5M5.5 10.5h5M5.5 5.5h2",
    window: "M1.5 2.5h13v11h-13zM1.5 5.5h13M3.5 4h.01M5.5 4h.01",
    database: "M2.5 3.5c0-1.1 2.5-2 5.5-2s5.5.9 5.5 2-2.5 2-5.5 2-5.5-.9-5.5-2zM2.5 3.5v9c0 1.1 2.5 2 5.5 2s5.5-.9 5.5-2v-9M2.5 8c0 1.1 2.5 2 5.5 2s5.5-.9 5.5-2",
    cpu: "M4 4h8v8H4zM6.5 6.5h3v3h-3zM6 1.5V4M10 1.5V4M6 12v2.5M10 12v2.5M1.5 6H4M1.5 10H4M12 6h2.5M12 10h2.5",
};

export function spriteMarkup() {
    const symbols = Object.entries(ICONS)
        .map(([name, d]) => `    <symbol id="i-${name}" viewBox="0 0 16 16"><path d="${d}"/></symbol>`)
        .join("\n");
    return (
        `<svg class="icon-sprite" xmlns="http://www.w3.org/2000/svg" aria-hidden="true" focusable="false" ` +
        `fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">\n` +
        `${symbols}\n</svg>`
    );
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const page = fileURLToPath(new URL("../web/index.html", import.meta.url));
    const html = readFileSync(page, "utf8");
    const next = html.replace(/<!-- icons -->[\s\S]*?<!-- \/icons -->/, `<!-- icons -->\n${spriteMarkup()}\n<!-- /icons -->`);
    writeFileSync(page, next);
}
