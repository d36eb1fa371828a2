// Encodes NMEA 2000 messages with canboatjs, an encoder independent of the daemon's.
// Input (stdin): a JSON array of messages {pgn, prio, src, dst, fields}, field names as canboat's
// camelCase ids; an ISO NAME is given as a decimal string. Output (stdout): one JSON object per
// message, {"pgn", "length": its data bytes, "lines": its frames as `candump -L` lines}; a fast
// packet gives several lines.   Usage: node encode.js [interface] < messages.json
const { pgnToCandump3, toPgn } = require('@canboat/canboatjs')

const bus = process.argv[2] || 'vcan0'
let input = ''
process.stdin.on('data', (chunk) => { input += chunk })
process.stdin.on('end', () => {
  for (const m of JSON.parse(input)) {
    const lines = pgnToCandump3({ ...m, bus, timestamp: '0.000000' })
    console.log(JSON.stringify({ pgn: m.pgn, length: toPgn(m).length, lines }))
  }
})
