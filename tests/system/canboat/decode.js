// Decodes `candump -L` lines with canboatjs into one JSON object per message (fast packets are
// joined across their frames). Fields that hold a "not available" code are left out.
// Usage: node decode.js < lines
const { FromPgn } = require('@canboat/canboatjs')
const readline = require('readline')

const parser = new FromPgn({ returnNulls: false, checkForInvalidFields: true })
parser.on('warning', (pgn, warning) => console.error(`[warning] PGN ${pgn.pgn}: ${warning}`))
parser.on('error', (pgn, error) => console.error(`[error] PGN ${pgn && pgn.pgn}: ${error}`))
const lines = readline.createInterface({ input: process.stdin })
lines.on('line', (line) => {
  const message = parser.parseString(line)
  if (message) console.log(JSON.stringify(message))
})
