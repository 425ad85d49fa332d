// A minimal image proxy on sharp, for bench/proxy.sh: GET /<path>?_act=w_N fetches
// <upstream>/<path>?<query>, turns it upright, scales it so the stored width becomes N (as the
// service does) and answers JPEG at quality 75 (PNG for a PNG), or, as the service does with
// proxy_formats = webp,avif, AVIF when the Accept names image/avif, else WebP when it names
// image/webp, at the service's default settings (or those given). Two transformation cases as
// the service reads them with proxy_transforms: "c_fill,g_auto,w_N,h_M" (cover, cut where the
// picture draws the eye: the attention strategy) and "w_N" of an animated GIF (every frame
// scaled, an animated GIF out).
// Usage: node sharp_proxy.mjs <upstream/> <port> [webp quality] [avif quality] [avif effort]
import http from "node:http";
import sharp from "sharp";

const [upstream, port, webpQuality = "80", avifQuality = "50", avifEffort = "4"] =
  process.argv.slice(2);
// Named with a quality above 0 (wildcards do not count), like the service's reading.
function names(accept, type) {
  const entries = (accept || "").split(",").map((e) => e.split(";").map((p) => p.trim()));
  const mine = entries.filter((e) => e[0].toLowerCase() === type);
  return mine.length > 0 && mine.every((e) => !e.slice(1).some((p) => /^q=0(\.0*)?$/i.test(p)));
}
const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });

function fetchUpstream(path) {
  return new Promise((resolve, reject) => {
    http
      .get(upstream + path, { agent }, (res) => {
        const chunks = [];
        res.on("data", (chunk) => chunks.push(chunk));
        res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
        res.on("error", reject);
      })
      .on("error", reject);
  });
}

http
  .createServer(async (req, res) => {
    try {
      const action = new URL(req.url, "http://local").searchParams.get("_act") || "";
      const match = /^w_(\d+)$/.exec(action);
      const up = await fetchUpstream(req.url.slice(1));
      const params = Object.fromEntries(
        action.split(",").map((p) => [p.slice(0, p.indexOf("_")), p.slice(p.indexOf("_") + 1)]),
      );
      if (up.status === 200 && params.c === "fill") {
        const out = await sharp(up.body)
          .rotate()
          .resize({
            width: Number(params.w),
            height: Number(params.h),
            fit: "cover",
            position: params.g === "auto" ? "attention" : "centre",
          })
          .jpeg({ quality: 75 })
          .toBuffer();
        res.writeHead(200, { "Content-Type": "image/jpeg" });
        res.end(out);
        return;
      }
      if (up.status === 200 && match && up.body.subarray(0, 3).toString() === "GIF") {
        const out = await sharp(up.body, { animated: true })
          .resize({ width: Number(match[1]) })
          .gif()
          .toBuffer();
        res.writeHead(200, { "Content-Type": "image/gif" });
        res.end(out);
        return;
      }
      if (up.status !== 200 || !match) {
        res.writeHead(up.status === 200 ? 200 : 500);
        res.end(up.body);
        return;
      }
      const width = Number(match[1]);
      const image = sharp(up.body);
      const { orientation = 1, width: stored, format } = await image.metadata();
      if (width >= stored) {
        res.end(up.body);
        return;
      }
      // The asked width is the stored one: for a picture lying on its side that is the height.
      const size = orientation >= 5 ? { height: width } : { width };
      // PNG stays PNG at zlib level 6, as the service writes it.
      const png = format === "png";
      const resized = image.rotate().resize(size);
      let encoder = png ? resized.png({ compressionLevel: 6 }) : resized.jpeg({ quality: 75 });
      let type = png ? "image/png" : "image/jpeg";
      if (names(req.headers.accept, "image/avif")) {
        encoder = resized.avif({
          quality: Number(avifQuality),
          effort: Number(avifEffort),
          chromaSubsampling: "4:2:0",
        });
        type = "image/avif";
      } else if (names(req.headers.accept, "image/webp")) {
        encoder = resized.webp({ quality: Number(webpQuality), effort: 4 });
        type = "image/webp";
      }
      const out = await encoder.toBuffer();
      res.writeHead(200, { "Content-Type": type, Vary: "Accept" });
      res.end(out);
    } catch (error) {
      res.writeHead(500);
      res.end(String(error));
    }
  })
  .listen(Number(port), "127.0.0.1");
