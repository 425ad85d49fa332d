// The reference ThumbHash encoder: node thumbhash.mjs <input> prints, for each input line
// "<width> <height> <RGBA bytes in hex>", the hash in hex on a line of its own.
import fs from 'node:fs'
import { rgbaToThumbHash } from './node_modules/thumbhash/thumbhash.js'

const [input] = process.argv.slice(2)
if (!input) {
  console.error('usage: node thumbhash.mjs <input>')
  process.exit(2)
}
for (const line of fs.readFileSync(input, 'utf8').split('\n')) {
  if (!line.trim()) continue
  const [w, h, hex] = line.trim().split(' ')
  const hash = rgbaToThumbHash(Number(w), Number(h), Buffer.from(hex, 'hex'))
  console.log(Buffer.from(hash).toString('hex'))
}
