// A minimal image proxy on sharp, for bench/proxy.sh: GET /<path>?_act=w_N fetches
// <upstream>/<path>?<query>, turns it upright, scales it so the stored width becomes N (as the
// service does) and answers JPEG at quality 75 (PNG for a PNG), or, as the service does with
// proxy_formats = webp,avif, AVIF when the Accept names image/avif, else WebP when it names
// image/webp, at the service's default settings (or those given).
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
