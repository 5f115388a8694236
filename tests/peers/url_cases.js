// Parses every input of a URL case table (JSON file given as the argument) with Node's
// WHATWG URL and prints one JSON array of {href, host}, null where parsing fails.
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map((c) => {
  try {
    const u = new URL(c.input);
    return { href: u.href, host: u.hostname };
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
