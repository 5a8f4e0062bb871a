// Text and icons against what they are drawn on (WCAG AA): 4.5 for text, 3 for large text and icons. The
// background is the first opaque one among the element's ancestors, with translucent layers blended on it;
// an ancestor drawn with an image or a backdrop filter hides the real background, so such text is not judged.
export const contrastFaults = (page) =>
    page.evaluate(async () => {
        // Judge what stays on screen, not a hover badge halfway through its fade.
        await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
        const parse = (c) => {
            const m = /rgba?\(([^)]+)\)/.exec(c);
            if (!m) return null;
            const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
            return { r, g, b, a };
        };
        const over = (top, below) => ({
            r: top.r * top.a + below.r * (1 - top.a),
            g: top.g * top.a + below.g * (1 - top.a),
            b: top.b * top.a + below.b * (1 - top.a),
            a: 1,
        });
        const luminance = ({ r, g, b }) => {
            const lin = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
            return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        };
        const ratio = (a, b) => {
            const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
            return (hi + 0.05) / (lo + 0.05);
        };
        const visible = (el) => {
            const r = el.getBoundingClientRect();
            if (r.width < 2 || r.height < 2 || r.bottom < 0 || r.top > innerHeight) return false;
            for (let e = el; e; e = e.parentElement) {
                const s = getComputedStyle(e);
                if (s.display === "none" || s.visibility === "hidden" || Number(s.opacity) < 0.05) return false;
            }
            return true;
        };
        const opacity = (el) => {
            let o = 1;
            for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
            return o;
        };
        // The colour drawn under `el`, or null where it cannot be known from styles.
        const backdrop = (el) => {
            const layers = [];
            for (let e = el; e; e = e.parentElement) {
                const s = getComputedStyle(e);
                if (s.backgroundImage !== "none" || (s.backdropFilter && s.backdropFilter !== "none")) return null;
                if (e.tagName === "IMG" || e.tagName === "VIDEO" || e.tagName === "CANVAS") return null;
                const c = parse(s.backgroundColor);
                if (c && c.a > 0) {
                    // A fading ancestor fades its own background as well as the text above it.
                    const a = c.a * opacity(e);
                    layers.push({ ...c, a });
                    if (a >= 1) break;
                }
            }
            let base = { r: 255, g: 255, b: 255, a: 1 };
            for (let i = layers.length - 1; i >= 0; i--) base = over(layers[i], base);
            return base;
        };
        const disabled = (el) => el.closest("button:disabled, input:disabled, select:disabled, [aria-disabled=true], .disabled");
        const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${[...el.classList].map((c) => `.${c}`).join("")}`;
        const faults = [];
        const judge = (el, colour, need, what) => {
            const bg = backdrop(el);
            const fg = parse(colour);
            if (!bg || !fg) return;
            const drawn = over({ ...fg, a: fg.a * opacity(el) }, bg);
            const r = ratio(drawn, bg);
            if (r + 0.005 < need) faults.push(`${name(el)} ${what}: ${r.toFixed(2)} < ${need}`);
        };
        const seen = new Set();
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const el = n.parentElement;
            if (!el || seen.has(el) || !n.textContent.trim()) continue;
            seen.add(el);
            if (el.closest("script, style, svg, option, .icon-sprite") || disabled(el) || !visible(el)) continue;
            // Colour emoji bring their own colours.
            if (/^[\p{Emoji_Presentation}\s]+$/u.test(n.textContent)) continue;
            const s = getComputedStyle(el);
            const size = parseFloat(s.fontSize);
            const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
            // A lone symbol (a star, a check mark) is a graphic, held to the icons' 3:1.
            const symbol = !/[\p{L}\p{N}]/u.test(n.textContent);
            judge(el, s.color, large || symbol ? 3 : 4.5, `"${n.textContent.trim().slice(0, 24)}"`);
        }
        for (const svg of document.querySelectorAll("svg.icon")) {
            if (disabled(svg) || !visible(svg)) continue;
            const s = getComputedStyle(svg);
            const paint = s.stroke !== "none" && !s.stroke.startsWith("url") ? s.stroke : s.fill;
            judge(svg, paint, 3, "icon");
        }
        return faults;
    });
