// The picture addresses the page writes into image elements, as window.pictureWrites: { img, url, warm,
// connected }, warm when the image was outside every element at that moment (a warm image is made so),
// connected when it was in the page.
export const notePictureWrites = (page) =>
    page.evaluate(() => {
        window.pictureWrites = [];
        const source = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
        Object.defineProperty(HTMLImageElement.prototype, "src", {
            configurable: true,
            get() {
                return source.get.call(this);
            },
            set(value) {
                if (String(value).includes("/__file/")) window.pictureWrites.push({ img: this, url: String(value), warm: this.parentElement === null, connected: this.isConnected });
                source.set.call(this, value);
            },
        });
    });
