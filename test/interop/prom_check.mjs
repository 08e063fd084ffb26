// Parses a Prometheus text export with an independent parser and prints what it read as JSON.
//   node prom_check.mjs <file>
// Output: {"families": <the parser's families>, "samples": <every sample line with its labels>}.
// "samples" comes from a second parse with the TYPE lines removed, because the parser folds the
// series of a histogram into one and drops their labels; untyped, each line keeps its labels.
// Exits 1 with the parser's message when the text is not valid exposition format.
import fs from 'node:fs';
import parse from 'parse-prometheus-text-format';

const text = fs.readFileSync(process.argv[2], 'utf8');
try {
  const families = parse(text);
  const untyped = text.split('\n').filter((l) => !l.startsWith('# TYPE ')).join('\n');
  const samples = [];
  for (const fam of parse(untyped)) {
    for (const m of fam.metrics) samples.push({ name: fam.name, labels: m.labels ?? {}, value: m.value });
  }
  process.stdout.write(JSON.stringify({ families, samples }));
} catch (e) {
  process.stderr.write(`prom_check: ${e.message}\n`);
  process.exit(1);
}
