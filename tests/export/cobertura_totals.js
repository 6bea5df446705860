// Reads a Cobertura document with an independent parser and compares its
// line totals with the database's: node cobertura_totals.js FILE "COVERED TOTAL"
"use strict";
const parse = require("cobertura-parse");
const [file, expected] = process.argv.slice(2);
parse.parseFile(file, (err, classes) => {
  if (err) {
    console.error("cobertura-parse failed:", err);
    process.exit(1);
  }
  let found = 0;
  let hit = 0;
  for (const c of classes) {
    found += c.lines.found;
    hit += c.lines.hit;
  }
  console.log(`cobertura-parse: ${classes.length} classes, ${hit} of ${found} lines`);
  if (`${hit} ${found}` !== expected) {
    console.error(`FAIL: parser reads ${hit} of ${found} lines, database ${expected}`);
    process.exit(1);
  }
});
