// Starts the S3 test server on 127.0.0.1:
//   node --openssl-legacy-provider s3rver.js <port> <directory> [bucket...]
// (its ListObjectsV2 continuation tokens use DES, which OpenSSL 3 keeps in the legacy provider).
// The bucket "photos" always exists; the account's keys are S3RVER / S3RVER.
// With S3RVER_REQUEST_LOG set, one line per answered request is appended to that file:
// method, path as sent, x-amz-security-token (or -), status, separated by tabs.
'use strict'

const fs = require('node:fs')
const path = require('node:path')
const S3rver = require(path.join(__dirname, 'node_modules', '@20minutes', 's3rver'))

const [port, directory, ...extra] = process.argv.slice(2)
if (!port || !directory) {
  console.error('usage: node s3rver.js <port> <directory> [bucket...]')
  process.exit(2)
}

const buckets = ['photos', ...extra].map((name) => ({ name, configs: [] }))
const server = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory,
  silent: true,
  vhostBuckets: false,
  configureBuckets: buckets,
})

const requestLog = process.env.S3RVER_REQUEST_LOG
if (requestLog) {
  // First in the chain, so that every request is seen, whatever answers it.
  server.middleware.unshift(async (ctx, next) => {
    try {
      await next()
    } finally {
      const token = ctx.get('x-amz-security-token') || '-'
      fs.appendFileSync(requestLog, `${ctx.method}\t${ctx.path}\t${token}\t${ctx.status}\n`)
    }
  })
}

server.run().catch((err) => {
  console.error(err)
  process.exit(1)
})

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => process.exit(0))
}
