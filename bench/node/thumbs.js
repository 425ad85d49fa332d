// The reference pipeline of bench/thumbs.sh: sharp, with its own libvips, doing what our
// thumbnail pipeline does to one picture: decode (shrink-on-load as it sees fit), Lanczos-3
// resize to the same size, turn upright by EXIF orientation, encode (JPEG quality 75, 4:2:0,
// baseline, standard Huffman tables; PNG compression 6 without row filters, the libvips 8.14
// default ours uses), no metadata.
//
//   node thumbs.js PICTURE JOBS SECONDS
//
// Runs JOBS pictures at a time for at least SECONDS and prints one JSON line: pictures done,
// wall and process CPU seconds, and the thumbnail's size. When the file ours-<PICTURE> lies
// beside the picture (our pipeline's thumbnail of it), the sizes must match.
'use strict'

const fs = require('node:fs')
const path = require('node:path')
const sharp = require('sharp')

// One libvips worker per pipeline and no operation cache: jobs run side by side on libuv's
// threads, as ours run one image thread each.
sharp.concurrency(1)
sharp.cache(false)

const [file, jobsArg, secondsArg] = process.argv.slice(2)
if (!file || !jobsArg || !secondsArg) {
  console.error('usage: node thumbs.js PICTURE JOBS SECONDS')
  process.exit(2)
}
const jobs = Number(jobsArg)
const seconds = Number(secondsArg)
const input = fs.readFileSync(file)
const png = file.toLowerCase().endsWith('.png')
const box = { width: 200, height: 200 }

// Our sizing rule: landscape as stored scales to the box's height, the rest to its width; the
// other side is the integer part of (side / factor + 0.7). Turned sides swap afterwards.
function targetSize (width, height, orientation) {
  let size
  if (height < width) {
    size = { width: Math.floor(width / (height / box.height) + 0.7), height: box.height }
  } else {
    size = { width: box.width, height: Math.floor(height / (width / box.width) + 0.7) }
  }
  return orientation >= 5 ? { width: size.height, height: size.width } : size
}

function thumbnail (target) {
  const pipeline = sharp(input, { failOn: 'error' })
    .rotate()
    .resize(target.width, target.height, { fit: 'fill', kernel: 'lanczos3' })
  return png
    ? pipeline.png({ compressionLevel: 6, adaptiveFiltering: false, palette: false }).toBuffer()
    : pipeline.jpeg({
      quality: 75,
      chromaSubsampling: '4:2:0',
      optimiseCoding: false,
      progressive: false,
      mozjpeg: false
    }).toBuffer()
}

async function main () {
  const meta = await sharp(input).metadata()
  const target = targetSize(meta.width, meta.height, meta.orientation || 1)
  const sample = await thumbnail(target)
  const made = await sharp(sample).metadata()
  const ours = path.join(path.dirname(file), 'ours-' + path.basename(file))
  let oursSize = null
  if (fs.existsSync(ours)) {
    const m = await sharp(fs.readFileSync(ours)).metadata()
    oursSize = { width: m.width, height: m.height, bytes: fs.statSync(ours).size, channels: m.channels }
    if (m.width !== made.width || m.height !== made.height) {
      throw new Error(`sizes differ: ours ${m.width}x${m.height}, sharp ${made.width}x${made.height}`)
    }
  }
  // Warm-up: the first pictures load codecs and fill libvips's buffers.
  await Promise.all(Array.from({ length: jobs }, () => thumbnail(target)))

  let pictures = 0
  const startCpu = process.cpuUsage()
  const start = process.hrtime.bigint()
  const deadline = start + BigInt(Math.round(seconds * 1e9))
  async function worker () {
    while (process.hrtime.bigint() < deadline) {
      await thumbnail(target)
      pictures++
    }
  }
  await Promise.all(Array.from({ length: jobs }, worker))
  const wall = Number(process.hrtime.bigint() - start) / 1e9
  const cpu = process.cpuUsage(startCpu)
  console.log(JSON.stringify({
    pictures,
    wall_s: wall,
    cpu_s: (cpu.user + cpu.system) / 1e6,
    thumbnail: { width: made.width, height: made.height, bytes: sample.length, channels: made.channels },
    ours: oursSize,
    libvips: sharp.versions.vips
  }))
}

main().catch((err) => {
  console.error(err.message || err)
  process.exit(1)
})
