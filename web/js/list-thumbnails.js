// Lazy thumbnails for scrolled lists: the library map's sidebar and the metadata dialog's image list.
// Rows ask for their thumbnail only near the list's visible part, so a 300-photo page does not ask for 300 at
// once; each render number drops the late requests of an older one.
export class ListThumbnails {
    constructor(list, request) {
        this.list = list;
        this.request = request;
        this.render = 0;
        this.observer = typeof IntersectionObserver === "function" ? new IntersectionObserver((entries) => this.seen(entries), { root: list, rootMargin: "600px 0px" }) : null;
    }

    next() {
        this.render += 1;
        this.observer?.disconnect();
        return this.render;
    }

    image(item, render) {
        const img = this.list.ownerDocument.createElement("img");
        img.className = "library-map-thumb";
        img.alt = "";
        img.loading = "lazy";
        img.decoding = "async";
        img.addEventListener("error", () => (img.hidden = true));
        img.kestrovaItem = item;
        img.kestrovaRender = render;
        if (this.observer) this.observer.observe(img);
        else this.request(img, item.image);
        return img;
    }

    seen(entries) {
        for (const entry of entries) {
            if (!entry.isIntersecting) continue;
            const img = entry.target;
            this.observer.unobserve(img);
            if (img.kestrovaRender === this.render) this.request(img, img.kestrovaItem.image);
        }
    }

    stop() {
        this.observer?.disconnect();
    }
}
