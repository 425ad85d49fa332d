// ipx as a plain Node server for bench/proxy.sh, reading sources over HTTP from the upstream
// under the alias /up. Usage: node ipx_proxy.mjs <upstream> <port>
import http from "node:http";
import { createIPX, createIPXNodeHandler, ipxHttpStorage } from "ipx";

const [upstream, port] = process.argv.slice(2);
const ipx = createIPX({
  httpStorage: ipxHttpStorage({ domains: ["127.0.0.1"] }),
  alias: { "/up": upstream.replace(/\/$/, "") },
});
http.createServer(createIPXNodeHandler(ipx)).listen(Number(port), "127.0.0.1");
